/*
 * Turns libusb hot-plug callbacks into messages for subscribers and reads a device's manufacturer
 * and product texts on request. The constructor sets up one libusb context, which the
 * registrations, the event thread and the text reader share. Starting registers the callbacks
 * before the thread runs; the thread then does nothing but handle libusb events, from which the
 * callbacks are called. Each callback gets the monitor back through its user data, builds a
 * message and passes it to the delegate. Shutdown goes the other way: registrations, thread, then
 * context.
 */
#include "usb/UsbDeviceMonitor.h"

#include "usb/libusb_backend.h"

#include <log4cpp/Category.hh>

#include <sys/time.h>

namespace {

// How long one pass of the monitor thread waits for libusb events (as long
// as libusb_handle_events does): a stopping monitor wakes it at once.
constexpr long kEventWaitS = 60;

// Where the device sits: what both arrivals and departures carry.
UsbDeviceNotifyMsg_t Located(libusb_device* device, bool attached)
{
    // The id and type keep their defaults, 0000:0000 and OTHER, until the arrival callback fills
    // them; a departure is sent with these defaults.
    UsbDeviceNotifyMsg_t msg;
    msg.busNumber = UsbBackend::GetBusNumber(device);
    msg.deviceAddress = UsbBackend::GetDeviceAddress(device);
    msg.busId = UsbBackend::GetBusId(device);
    msg.attached = attached;
    return msg;
}

} // namespace

UsbDeviceMonitor::UsbDeviceMonitor()
    : m_Logger(log4cpp::Category::getInstance("qrl.usbdevmonitor"))
    , m_Thread("QRL-UsbDevMonitor", ZQ::CThread::Body(this, &UsbDeviceMonitor::ProcessMonitorThread),
               ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
{
    // After a failed init the object stays usable but idle: m_Initialised remains false, so
    // registration, the thread and the text reader each stop before touching the null context.
    if (UsbBackend::Init(&m_Context) != LIBUSB_SUCCESS) {
        m_Logger.error("init libusb failed");
        m_Context = nullptr;
        return;
    }
    m_Initialised = true;
    // A pause or a stop ends the thread's wait for events at once.
    libusb_context* context = m_Context;
    // Without this waker a pause or cancel could have to sit out the rest of a 60 second wait. The
    // lambda holds its own copy of the context pointer, so the thread has to be finished before
    // the context is released.
    m_Thread.SetWaker(ZQ::CFunctor<void()>([context] { UsbBackend::InterruptEventHandler(context); }));
    if (!UsbBackend::HasHotplug())
        m_Logger.error("hotplug capabilities are not supported on this platform");
}

UsbDeviceMonitor::~UsbDeviceMonitor()
{
    // The registrations go first.
    DeregisterCallback();
    // The thread handles events on m_Context, so it ends before Exit releases that context. The
    // subscribers are dropped last, when no callback can reach them any more.
    m_Thread.Cancel();
    if (m_Initialised) UsbBackend::Exit(m_Context);
    m_Notify.Clear();
}

// Registration comes first, so the devices already connected are reported before the event thread
// starts.
void UsbDeviceMonitor::StartMonitor()
{
    m_Logger.debug("start usb device monitor");
    RegisterCallback();
    // Without a libusb context there is nothing to wait on.
    if (m_Initialised) m_Thread.Run();
}

void UsbDeviceMonitor::StopMonitor()
{
    m_Logger.debug("stop usb device monitor");
    DeregisterCallback();
    m_Thread.Cancel();
}

// Stores one handle for each direction, overwriting what was there, so an earlier registration has
// to be removed with DeregisterCallback first. If the arrival callback cannot be registered,
// departures are not registered either; if just the departure one fails, arrivals are still
// reported.
void UsbDeviceMonitor::RegisterCallback()
{
    if (!m_Initialised) return;
    const int any = LIBUSB_HOTPLUG_MATCH_ANY;
    if (UsbBackend::HotplugRegister(m_Context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE, any, any,
                                    any, &UsbDeviceMonitor::HotplugCallbackAttach, this,
                                    &m_AttachHandle) != LIBUSB_SUCCESS) {
        m_AttachHandle = -1;
        m_Logger.error("register usb hotplug attach callback failed");
        return;
    }
    if (UsbBackend::HotplugRegister(m_Context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE, any, any,
                                    any, &UsbDeviceMonitor::HotplugCallbackDetach, this,
                                    &m_DetachHandle) != LIBUSB_SUCCESS) {
        m_DetachHandle = -1;
        m_Logger.error("register usb hotplug detach callback failed");
    }
}

// Can be called repeatedly, as happens when the destructor follows StopMonitor: a handle of -1
// means not registered and is skipped. Those handles also stay -1 when libusb failed to start,
// which keeps the null context out of the deregister calls.
void UsbDeviceMonitor::DeregisterCallback()
{
    if (m_AttachHandle != -1) UsbBackend::HotplugDeregister(m_Context, m_AttachHandle);
    if (m_DetachHandle != -1) UsbBackend::HotplugDeregister(m_Context, m_DetachHandle);
    m_Thread.Pause();
    m_AttachHandle = -1;
    m_DetachHandle = -1;
}

void UsbDeviceMonitor::SubscribeNotifyMsg(const NotifyFunctor& functor) { m_Notify.Subscribe(functor); }

void UsbDeviceMonitor::UnsubscribeNotifyMsg(const NotifyFunctor& functor) { m_Notify.Unsubscribe(functor); }

void UsbDeviceMonitor::PutNotifyMsg(const UsbDeviceNotifyMsg_t& msg) { m_Notify(msg); }

// One pass of the thread: callbacks run inside the event call, on this thread. After the call
// returns, by event, interrupt or timeout, true asks for another pass.
bool UsbDeviceMonitor::ProcessMonitorThread()
{
    if (!m_Initialised) return false;
    timeval wait{kEventWaitS, 0};
    UsbBackend::HandleEventsTimeout(m_Context, &wait);
    return true;
}

// Reads the device and configuration descriptors without opening the device. When any of them is
// unusable the arrival is logged and dropped, so subscribers may later see a departure with no
// arrival before it. Zero is returned on every path because libusb removes a hot-plug callback
// that returns nonzero.
int UsbDeviceMonitor::HotplugCallbackAttach(libusb_context*, libusb_device* device, libusb_hotplug_event, void* userData)
{
    auto* self = static_cast<UsbDeviceMonitor*>(userData);
    libusb_device_descriptor desc{};
    if (UsbBackend::GetDeviceDescriptor(device, &desc) != LIBUSB_SUCCESS) {
        self->m_Logger.error("get desc failed");
        return 0;
    }
    if (desc.bNumConfigurations == 0) {
        self->m_Logger.error("no config in desc");
        return 0;
    }
    libusb_config_descriptor* config = nullptr;
    if (UsbBackend::GetConfigDescriptor(device, 0, &config) != LIBUSB_SUCCESS || !config) {
        self->m_Logger.error("get config failed");
        return 0;
    }
    // The first altsetting of the first interface is read below, so both arrays must have an
    // entry. The descriptor is already allocated here and has to be freed on this exit too.
    if (config->bNumInterfaces == 0 || !config->interface || config->interface[0].num_altsetting < 1) {
        self->m_Logger.error("no interfaces or altsettings");
        UsbBackend::FreeConfigDescriptor(config);
        return 0;
    }
    // This reference points into config, so the type is worked out before the descriptor is freed.
    // A device with a keyboard interface first and an audio interface second is classified by the
    // keyboard interface alone.
    const libusb_interface_descriptor& first = config->interface[0].altsetting[0];
    UsbDeviceNotifyMsg_t msg = Located(device, true);
    msg.id = {desc.idVendor, desc.idProduct};
    msg.type = GetUsbDeviceType(first.bInterfaceClass, first.bInterfaceProtocol);
    UsbBackend::FreeConfigDescriptor(config);
    self->m_Logger.debug("dev %s attached", msg.busId.c_str());
    self->PutNotifyMsg(msg);
    return 0;
}

// Reads no descriptors, since the device is already gone; bus number, address and bus id are
// enough for receivers to find it.
int UsbDeviceMonitor::HotplugCallbackDetach(libusb_context*, libusb_device* device, libusb_hotplug_event, void* userData)
{
    auto* self = static_cast<UsbDeviceMonitor*>(userData);
    const UsbDeviceNotifyMsg_t msg = Located(device, false);
    self->m_Logger.debug("dev %s detached", msg.busId.c_str());
    self->PutNotifyMsg(msg);
    return 0;
}

int UsbDeviceMonitor::GetStringDescriptors(const UsbDeviceId_t& id, std::string& manufacturer, std::string& product)
{
    // The open handle is owned here, and every exit below has to close it.
    libusb_device_handle* handle =
        m_Initialised ? UsbBackend::OpenDeviceWithVidPid(m_Context, id.vendorId, id.productId) : nullptr;
    if (!handle) {
        m_Logger.error("open device %04x:%04x failed", id.vendorId, id.productId);
        return -1;
    }
    libusb_device_descriptor desc{};
    if (UsbBackend::GetDeviceDescriptor(UsbBackend::GetDevice(handle), &desc) != LIBUSB_SUCCESS) {
        m_Logger.error("get device descriptor failed\n");
        UsbBackend::Close(handle);
        return -1;
    }
    // Each entry binds a reference to the caller's string, so the loop writes straight into the
    // output parameters. The manufacturer comes first and is already replaced if reading the
    // product then fails.
    const struct {
        uint8_t index;
        std::string& text;
        const char* failure;
    } strings[] = {{desc.iManufacturer, manufacturer, "libusb get manufacturer ret %d"},
                   {desc.iProduct, product, "libusb get product ret %d"}};
    for (const auto& s : strings) {
        // Index 0 means by the USB standard that the device has no such string.
        if (s.index == 0) continue;
        unsigned char buffer[256] = {};
        const int ret = UsbBackend::GetStringDescriptorAscii(handle, s.index, buffer, sizeof buffer);
        if (ret < 1) {
            m_Logger.warn(s.failure, ret);
            UsbBackend::Close(handle);
            return ret;
        }
        // The return value is the number of characters read, so the length comes from it and not
        // from a search for the terminator.
        s.text.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(ret));
    }
    UsbBackend::Close(handle);
    return 0;
}
