// The entry object: owns libusb's default context and its event thread, or
// uses a caller's context; lists the audio devices.

#include "uac_impl.h"
#include "uac_log.h"

#include "usb/libusb_backend.h"

#include <sys/time.h>

namespace uac {

std::shared_ptr<uac_context> uac_context::create() { return std::make_shared<uac_context_impl>(nullptr); }

std::shared_ptr<uac_context> uac_context::create(libusb_context* context)
{
    return std::make_shared<uac_context_impl>(context);
}

uac_context_impl::uac_context_impl(libusb_context* context) : m_context(context), m_owned(context == nullptr)
{
    UAC_LOG("create context with usb context: %p", static_cast<void*>(context));
    if (!m_owned) return;
    // A failed initialisation (no USB on the machine) leaves a context
    // without devices and without an event thread.
    const int rc = UsbBackend::Init(nullptr);
    if (rc != LIBUSB_SUCCESS) {
        UAC_ERR("libusb_init() failed: %s", UsbBackend::ErrorName(rc));
        m_initialised = false;
        return;
    }
    m_running = true;
    m_thread = std::thread([this] { event_loop(); });
}

uac_context_impl::~uac_context_impl()
{
    UAC_LOG("destroy context with usb context: %p", static_cast<void*>(m_context));
    if (!m_owned || !m_initialised) return;
    m_running = false;
    // The event thread's wait ends at once.
    UsbBackend::InterruptEventHandler(m_context);
    UAC_LOG("JOIN THREAD");
    if (m_thread.joinable()) m_thread.join();
    UsbBackend::Exit(nullptr);
}

void uac_context_impl::event_loop()
{
    UAC_LOG("THREAD START %p", static_cast<void*>(m_context));
    while (m_running) {
        timeval timeout{1, 0};
        UsbBackend::HandleEventsTimeout(m_context, &timeout);
    }
    UAC_LOG("THREAD STOP");
}

std::vector<std::shared_ptr<uac_device>> uac_context_impl::get_devices()
{
    std::vector<std::shared_ptr<uac_device>> devices;
    if (!m_initialised) return devices;
    libusb_device** list = nullptr;
    const ssize_t count = UsbBackend::GetDeviceList(m_context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        try {
            devices.push_back(std::make_shared<uac_device_impl>(shared_from_this(), list[i]));
        } catch (const std::exception&) {
            // Not an audio device, or one that cannot be used.
        }
    }
    if (count >= 0) UsbBackend::FreeDeviceList(list, 1);
    return devices;
}

std::shared_ptr<uac_device_handle> uac_context_impl::wrap_sys_device(intptr_t fd)
{
    libusb_device_handle* handle = nullptr;
    const int rc = UsbBackend::WrapSysDevice(m_context, fd, &handle);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_wrap_sys_device()", rc);
    try {
        auto device = std::make_shared<uac_device_impl>(shared_from_this(), UsbBackend::GetDevice(handle));
        return device->wrapHandle(handle);
    } catch (const std::exception&) {
        UsbBackend::Close(handle);
        throw;
    }
}

} // namespace uac
