/*
 * Mirrors the HID interfaces of imported devices as gadget functions. AddFunctions enumerates each
 * model, reads every interface's report descriptor, works out the input report size and protocol
 * from it and from libusb, and registers a function with the controller. It records pairs of
 * device path and /dev/hidgN path, from which EnableFunctions later, once the gadget is bound,
 * creates and starts the HidFunction objects. ClearFunctions stops them and restarts the
 * numbering, so it has to run before each new build.
 */
#include "usb/HidDevice.h"

#include "usb/hidapi_backend.h"
#include "usb/libusb_backend.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <cstdint>
#include <cstdio>

namespace {

const char* LOGGER = "qrl.usbhiddevice";

} // namespace

HidDevice::HidDevice(GadgetController& controller)
    : m_Controller(controller), m_Logger(log4cpp::Category::getInstance(LOGGER))
{
}

HidDevice::~HidDevice()
{
    ClearFunctions();
}

bool HidDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    // ClearFunctions leaves the path pairs in place, so old ones are dropped here before new ones
    // are collected.
    m_Paths.clear();
    for (const UsbDeviceId_t& id : ids)
        if (!BuildFunctions(id))
            return false;
    return true;
}

bool HidDevice::BuildFunctions(const UsbDeviceId_t& id)
{
    hid_device_info* list = HidBackend::Enumerate(id.vendorId, id.productId);
    // A model with no HID interface present is not a failure; it merely adds nothing.
    if (!list)
        return true;
    int count = 0;
    bool ok = true;
    for (hid_device_info* info = list; info; info = info->next) {
        ++count;
        unsigned char descriptor[DESCRIPTOR_BUFFER_SIZE];
        const int length = GetReportDescriptorFromPath(info->path, descriptor, sizeof descriptor);
        // The length is never negative, as a failed read yields 0, so the cast is sound. Length 0
        // also gives size 0, and the interface is skipped below.
        const int size = GetReportSize(descriptor, static_cast<size_t>(length), HID_REPORT_INPUT);
        m_Logger.debug("devPath:[%s] descriptorSize:[%d] RecordSize:[%d]", info->path, length, size);
        if (length <= 0 || size == 0)
            continue;
        unsigned protocol = 0;
        if (GetProtocol(*info, protocol) != 0) {
            m_Logger.error("get hid protocol fail");
            continue;
        }
        char functionPath[32];
        std::snprintf(functionPath, sizeof functionPath, "/dev/hidg%d", m_FunctionNumber);
        usbg_f_hid_attrs attrs{};
        attrs.dev = 0;
        attrs.protocol = protocol;
        // The record only points at the stack buffer, which therefore has to live until
        // AddFunction returns, as it does within this loop pass.
        attrs.report_desc.desc = reinterpret_cast<char*>(descriptor);
        attrs.report_desc.len = static_cast<unsigned>(length);
        attrs.report_length = static_cast<unsigned>(size);
        attrs.subclass = 0;
        std::string name;
        // Protocol 2 is the HID boot protocol for a mouse; any other value, 0 included, counts as
        // a keyboard. The type affects only the product id, while the function gets the protocol
        // itself.
        const UsbDeviceType_e type = protocol == 2 ? USB_DEVICE_TYPE_MOUSE : USB_DEVICE_TYPE_KEYBOARD;
        if (m_Controller.AddFunction(&attrs, USBG_F_HID, id, name, type) < 0) {
            m_Logger.error("add hid function failed");
            // Leaves the loop by break and not by return, so that the enumeration is still freed
            // below.
            ok = false;
            break;
        }
        m_Paths.push_back({info->path, functionPath});
        // Advances only for functions really added, so skipped interfaces leave no gap. This
        // relies on the kernel numbering its hidg nodes from 0 in order of creation.
        ++m_FunctionNumber;
    }
    HidBackend::FreeEnumeration(list);
    if (ok)
        m_Logger.debug("hidCount:[%d] funcSize:[%d]", count, m_FunctionNumber);
    return ok;
}

bool HidDevice::EnableFunctions()
{
    for (const UsbFunctionPath_t& path : m_Paths) {
        auto function = std::make_shared<HidFunction>(path.functionPath, path.devicePath);
        // Stored before Enable is tried, so that ClearFunctions also disables one whose start
        // failed.
        m_Functions.push_back(function);
        if (!function->Enable())
            return false;
    }
    return true;
}

void HidDevice::ClearFunctions()
{
    for (const auto& function : m_Functions)
        function->Disable();
    m_Functions.clear();
    // The next build starts at /dev/hidg0 again, matching the nodes of a newly made gadget.
    m_FunctionNumber = 0;
}

int HidDevice::GetReportDescriptorFromPath(const char* path, unsigned char* buffer, size_t size)
{
    hid_device* device = HidBackend::OpenPath(path);
    if (!device) {
        m_Logger.error(" unopen device by path: %s", path);
        return 0;
    }
    m_Logger.debug(" open device by path: %s", path);
    int length = 0;
    // Up to three reads, with 100 ms after each failed one. Any result from 0 up ends the loop;
    // after three failures length is still 0, which the caller treats as no descriptor.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int r = HidBackend::GetReportDescriptor(device, buffer, size);
        if (r >= 0) {
            length = r;
            break;
        }
        char error[256];
        std::snprintf(error, sizeof error, "%ls", HidBackend::Error(device));
        m_Logger.error("error getting: %s", error);
        ZQ::CThread::Sleep(100);
    }
    HidBackend::Close(device);
    return length;
}

int HidDevice::GetReportSize(const unsigned char* descriptor, size_t length, HidReportType_e type)
{
    // Keeps the index into bits within the array. The walk also needs the three report kinds to be
    // nonzero, since kind 0 stands for an item that is no report field.
    if (type < HID_REPORT_INPUT || type > HID_REPORT_FEATURE)
        return 0;
    uint64_t bits[4] = {0, 0, 0, 0};
    // Size and count stay in force until the descriptor changes them, so they are not cleared
    // after a field. They are 64 bits wide so that the product of two 32-bit values cannot
    // overflow.
    uint64_t reportSize = 0, reportCount = 0;
    bool idPending = false;
    unsigned idWidth = 0;
    size_t at = 0;
    while (at < length) {
        const unsigned char prefix = descriptor[at++];
        // The low two bits of the prefix code the data length: 0, 1 and 2 mean themselves, 3 means
        // four bytes.
        const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // An item whose data would run past the end ends the walk.
        if (dataSize > length - at)
            break;
        uint32_t data = 0;
        // Item data is little-endian: bytes 01 02 give 0x0201, or 513.
        for (size_t i = 0; i < dataSize; ++i)
            data |= static_cast<uint32_t>(descriptor[at + i]) << (8 * i);
        at += dataSize;
        int kind = 0;
        // The mask drops the length bits, so one case covers each width of an item: 0x75 and 0x76
        // both arrive as 0x74.
        switch (prefix & 0xFC) {
        case 0x84:
            idPending = true;
            if (dataSize)
                idWidth = static_cast<unsigned>(dataSize);
            break;
        case 0x74: reportSize = data; break;
        case 0x94: reportCount = data; break;
        case 0x80: kind = HID_REPORT_INPUT; break;
        case 0x90: kind = HID_REPORT_OUTPUT; break;
        case 0xB0: kind = HID_REPORT_FEATURE; break;
        default: break;
        }
        if (!kind)
            continue;
        // Bytes 75 08 95 03 81 02 set size 8 and count 3, and the input item then adds 24 bits,
        // giving 3 bytes.
        bits[kind] += reportSize * reportCount;
        // A report id travels in front of the data, so its width is added once, to the first field
        // after it. With 85 01 ahead of the example above, 24 + 8 = 32 bits give 4 bytes.
        if (idPending) {
            bits[kind] += idWidth * 8u;
            log4cpp::Category::getInstance(LOGGER).debug(" reportType:[%d] reportIdByteSize:[%u]", kind, idWidth);
            idPending = false;
        }
    }
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2.
    const uint64_t bytes = (bits[type] + 7) / 8;
    // Huge sizes in a descriptor are capped so that the result cannot turn negative in the int.
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
}

int HidDevice::GetProtocol(const hid_device_info& info, unsigned& protocol)
{
    libusb_context* context = nullptr;
    if (UsbBackend::Init(&context) != LIBUSB_SUCCESS) {
        m_Logger.error("open device %04x:%04x failed", info.vendor_id, info.product_id);
        return -1;
    }
    // Stays -1 unless the protocol was read. The output argument is written only on success, so
    // callers must check the result first.
    int result = -1;
    libusb_device_handle* handle = UsbBackend::OpenDeviceWithVidPid(context, info.vendor_id, info.product_id);
    if (!handle) {
        m_Logger.error("open device %04x:%04x failed", info.vendor_id, info.product_id);
    } else {
        libusb_config_descriptor* config = nullptr;
        if (UsbBackend::GetConfigDescriptor(UsbBackend::GetDevice(handle), 0, &config) != LIBUSB_SUCCESS) {
            m_Logger.error("get config failed");
        } else {
            // Both counts are checked before the arrays are indexed, since either may be empty.
            if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
                m_Logger.error("no interfaces or altsettings");
            } else {
                protocol = config->interface[0].altsetting[0].bInterfaceProtocol;
                m_Logger.debug("get protocol:[%d]", protocol);
                result = 0;
            }
            // The value was copied out above, so the descriptor can go. Descriptor, handle and
            // context are released in reverse order of acquisition, and each branch frees just
            // what it obtained.
            UsbBackend::FreeConfigDescriptor(config);
        }
        UsbBackend::Close(handle);
    }
    UsbBackend::Exit(context);
    return result;
}
