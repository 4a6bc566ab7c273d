/*
 * Provides HID device access through hidapi or, on the simulated board, through libusb calls that
 * fill hidapi's own structures. Opening a path records the handle in a shared map with that path
 * and a last error text. The report descriptor request uses the path to find the device again over
 * a separate libusb context, while reads go through the handle itself. Lists and handles must be
 * released by the functions here while the same board mode is in force, because that mode decides
 * how they were made.
 */
#include "usb/hidapi_backend.h"

#include "sys/Backend.h"
#include "usb/libusb_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace HidBackend {

namespace {

constexpr uint8_t kHidClass = 0x03;
constexpr unsigned kControlTimeoutMs = 1000;

// Every open handle: its path (for the report descriptor) and the text of
// the last failure of our own calls on it.
struct Entry {
    std::string path;
    std::wstring error;
};

// Guards g_Open. It is held for map work only, not during a USB transfer, so a slow device does
// not hold up calls on other handles.
std::mutex g_Lock;
std::map<hid_device*, Entry> g_Open;

void Remember(hid_device* device, const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    // Assigning replaces an entry that may exist at this address, so the new handle starts without
    // an old error text.
    g_Open[device] = {path, {}};
}

void SetError(hid_device* device, const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(g_Lock);
    // An unknown handle is ignored rather than added, so a late error cannot bring back an entry
    // that Close has removed.
    if (auto it = g_Open.find(device); it != g_Open.end()) it->second.error = text;
}

// Turns each byte into one wchar_t without decoding, which is exact for ASCII text.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

wchar_t* NewWide(const std::string& text)
{
    const std::wstring wide = Widen(text);
    // The extra zeroed element is the terminator. The memory comes from calloc because
    // SimFreeEnumeration releases it with free; the result is null when memory runs out.
    auto* out = static_cast<wchar_t*>(std::calloc(wide.size() + 1, sizeof(wchar_t)));
    if (out) std::wmemcpy(out, wide.c_str(), wide.size());
    return out;
}

// "1-1.2:1.0" -> bus id "1-1.2", interface 0.
bool SplitPath(const std::string& path, std::string* busId, int* interfaceNumber)
{
    const size_t colon = path.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The search starts at the colon because the bus id can contain dots itself. In "1-1.2:1.0"
    // the colon is at 5, the dot found is at 7, and the number is parsed from 8.
    const size_t dot = path.find('.', colon);
    if (dot == std::string::npos || dot + 1 >= path.size()) return false;
    char* end = nullptr;
    const long number = std::strtol(path.c_str() + dot + 1, &end, 10);
    // Rejects text after the number, and numbers that do not fit the one-byte interface number of
    // USB. The outputs are written only after this last check.
    if (*end || number < 0 || number > 255) return false;
    *busId = path.substr(0, colon);
    *interfaceNumber = static_cast<int>(number);
    return true;
}

// Runs `use` on an open libusb handle of the device at the bus id, on a
// libusb context of its own; LIBUSB_ERROR_NO_DEVICE when none is there.
template <typename Use>
int WithDevice(const std::string& busId, Use use)
{
    libusb_context* context = nullptr;
    int result = UsbBackend::Init(&context);
    if (result != LIBUSB_SUCCESS) return result;
    // Keeps this value when no device has the bus id; otherwise it takes the result of opening the
    // device or of `use`.
    int used = LIBUSB_ERROR_NO_DEVICE;
    result = UsbBackend::ForEachDevice(context, [&](libusb_device* device) {
        if (UsbBackend::GetBusId(device) != busId) return false;
        libusb_device_handle* handle = nullptr;
        used = UsbBackend::Open(device, &handle);
        if (used == LIBUSB_SUCCESS) {
            used = use(handle);
            // The handle is closed before the context it belongs to is released below, as libusb
            // requires.
            UsbBackend::Close(handle);
        }
        return true;
    });
    UsbBackend::Exit(context);
    // A failed device walk takes precedence over the result of `use`.
    return result < 0 ? result : used;
}

// The simulated board's object behind hid_device: the open libusb handle of
// the device and the interrupt IN endpoint of the interface.
struct SimHid {
    libusb_device_handle* usb = nullptr;
    libusb_context* context = nullptr;
    uint8_t endpoint = 0;
};

// Valid only for handles made by SimOpenPath; a real hidapi handle points to a different
// structure.
SimHid* AsSim(hid_device* device) { return reinterpret_cast<SimHid*>(device); }

std::string Text(libusb_device_handle* handle, uint8_t index)
{
    unsigned char text[256] = {};
    // Index 0 means in USB that the device has no such string, so no request is sent. A failed
    // request gives an empty text as well.
    if (!index || UsbBackend::GetStringDescriptorAscii(handle, index, text, sizeof text) < 0) return {};
    return reinterpret_cast<char*>(text);
}

hid_device_info* SimEnumerate(unsigned short vendor, unsigned short product)
{
    libusb_context* context = nullptr;
    if (UsbBackend::Init(&context) != LIBUSB_SUCCESS) return nullptr;
    hid_device_info* first = nullptr;
    // Points to the link that the next entry goes into, first the head and then the last entry's
    // next field, so the list keeps the order of discovery.
    hid_device_info** next = &first;
    UsbBackend::ForEachDevice(context, [&](libusb_device* device) {
        libusb_device_descriptor desc{};
        if (UsbBackend::GetDeviceDescriptor(device, &desc) != LIBUSB_SUCCESS) return false;
        // Zero is a wildcard for either number: vendor 0x1234 with product 0 accepts all products
        // of that vendor.
        if ((vendor && desc.idVendor != vendor) || (product && desc.idProduct != product)) return false;
        libusb_config_descriptor* config = nullptr;
        if (UsbBackend::GetActiveConfigDescriptor(device, &config) != LIBUSB_SUCCESS || !config) return false;
        libusb_device_handle* handle = nullptr;
        // A device that cannot be opened is still listed, with empty strings, since the handle is
        // needed for the texts only.
        if (UsbBackend::Open(device, &handle) != LIBUSB_SUCCESS) handle = nullptr;
        const std::string busId = UsbBackend::GetBusId(device);
        for (int n = 0; n < config->bNumInterfaces; ++n) {
            const libusb_interface& intf = config->interface[n];
            if (intf.num_altsetting < 1 || intf.altsetting[0].bInterfaceClass != kHidClass) continue;
            auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
            if (!info) break;
            const int number = intf.altsetting[0].bInterfaceNumber;
            // SplitPath takes this form apart again when the path is opened, so the two have to
            // agree: bus id "1-1.2", configuration 1 and interface 0 give "1-1.2:1.0".
            info->path = strdup((busId + ":" + std::to_string(config->bConfigurationValue) + "." +
                                 std::to_string(number)).c_str());
            info->vendor_id = desc.idVendor;
            info->product_id = desc.idProduct;
            info->release_number = desc.bcdDevice;
            info->serial_number = NewWide(handle ? Text(handle, desc.iSerialNumber) : "");
            info->manufacturer_string = NewWide(handle ? Text(handle, desc.iManufacturer) : "");
            info->product_string = NewWide(handle ? Text(handle, desc.iProduct) : "");
            info->interface_number = number;
            info->bus_type = HID_API_BUS_USB;
            *next = info;
            next = &info->next;
        }
        if (handle) UsbBackend::Close(handle);
        UsbBackend::FreeConfigDescriptor(config);
        // False after a match too, unlike in the lookups of one bus id, because further devices
        // may belong in the list.
        return false;
    });
    UsbBackend::Exit(context);
    return first;
}

void SimFreeEnumeration(hid_device_info* list)
{
    while (list) {
        // Saved first because the entry holding the link is freed below.
        hid_device_info* next = list->next;
        std::free(list->path);
        std::free(list->serial_number);
        std::free(list->manufacturer_string);
        std::free(list->product_string);
        std::free(list);
        list = next;
    }
}

hid_device* SimOpenPath(const std::string& path)
{
    std::string busId;
    int number = 0;
    if (!SplitPath(path, &busId, &number)) return nullptr;
    // The unique_ptr frees the object on the failure returns; the libusb context inside it is not
    // covered and needs its own Exit.
    auto sim = std::make_unique<SimHid>();
    if (UsbBackend::Init(&sim->context) != LIBUSB_SUCCESS) return nullptr;
    UsbBackend::ForEachDevice(sim->context, [&](libusb_device* device) {
        if (UsbBackend::GetBusId(device) != busId) return false;
        libusb_config_descriptor* config = nullptr;
        // The device with this bus id has been found, so the answer is true even though it is
        // unusable; the missing handle then makes the open fail below.
        if (UsbBackend::GetActiveConfigDescriptor(device, &config) != LIBUSB_SUCCESS || !config) return true;
        // Endpoint 0 means none found yet. An IN address has bit 7 set, so a found one cannot be
        // 0, and it ends the loop.
        for (int n = 0; n < config->bNumInterfaces && !sim->endpoint; ++n) {
            const libusb_interface& intf = config->interface[n];
            if (intf.num_altsetting < 1) continue;
            const libusb_interface_descriptor& alt = intf.altsetting[0];
            if (alt.bInterfaceNumber != number || alt.bInterfaceClass != kHidClass) continue;
            // Takes the first endpoint that is both IN and interrupt: address 0x81 with attributes
            // 0x03 qualifies, address 0x01 does not.
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                if ((alt.endpoint[e].bEndpointAddress & LIBUSB_ENDPOINT_IN) &&
                    (alt.endpoint[e].bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
                    sim->endpoint = alt.endpoint[e].bEndpointAddress;
                    break;
                }
        }
        UsbBackend::FreeConfigDescriptor(config);
        if (sim->endpoint && UsbBackend::Open(device, &sim->usb) != LIBUSB_SUCCESS) sim->usb = nullptr;
        return true;
    });
    // Covers a missing device, an interface without a fitting endpoint and a failed open alike.
    if (!sim->usb) {
        UsbBackend::Exit(sim->context);
        return nullptr;
    }
    // Ownership passes to the caller as an opaque pointer, and Close deletes the object.
    return reinterpret_cast<hid_device*>(sim.release());
}

} // namespace

hid_device_info* Enumerate(unsigned short vendor, unsigned short product)
{
    return Sys::IsSimulated() ? SimEnumerate(vendor, product) : hid_enumerate(vendor, product);
}

void FreeEnumeration(hid_device_info* list)
{
    if (Sys::IsSimulated())
        SimFreeEnumeration(list);
    else
        hid_free_enumeration(list);
}

hid_device* OpenPath(const char* path)
{
    if (!path) return nullptr;
    hid_device* device = Sys::IsSimulated() ? SimOpenPath(path) : hid_open_path(path);
    // Recorded for real hidapi handles too, since GetReportDescriptor needs the path in both
    // modes.
    if (device) Remember(device, path);
    return device;
}

int GetReportDescriptor(hid_device* device, unsigned char* buffer, size_t size)
{
    std::string path;
    {
        // The path is copied and the lock released at the end of this block, because SetError
        // locks the same non-recursive mutex and the USB request may take up to a second.
        std::lock_guard<std::mutex> lock(g_Lock);
        auto it = g_Open.find(device);
        if (it == g_Open.end()) return -1;
        path = it->second.path;
    }
    std::string busId;
    int number = 0;
    if (!buffer || !SplitPath(path, &busId, &number)) {
        SetError(device, L"not a USB interface path");
        return -1;
    }
    // The length field of a control request has 16 bits, so a larger buffer is used up to 65535
    // bytes.
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(size, 0xFFFF));
    const int result = WithDevice(busId, [&](libusb_device_handle* handle) {
        // A standard GET_DESCRIPTOR request addressed to the interface: the descriptor type goes
        // in the high byte of the value, 0x22 << 8 = 0x2200, and the interface number in the
        // index.
        return UsbBackend::ControlTransfer(handle, LIBUSB_ENDPOINT_IN | LIBUSB_RECIPIENT_INTERFACE,
                                           LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_REPORT << 8,
                                           static_cast<uint16_t>(number), buffer, length, kControlTimeoutMs);
    });
    if (result < 0) {
        SetError(device, L"report descriptor: " + Widen(UsbBackend::ErrorName(result)));
        return -1;
    }
    // Clears an earlier failure so that Error does not report it after this success.
    SetError(device, {});
    return result;
}

int SetNonblocking(hid_device* device, int nonblock)
{
    // Reads with a time-out do not look at the mode.
    return Sys::IsSimulated() ? 0 : hid_set_nonblocking(device, nonblock);
}

int ReadTimeout(hid_device* device, unsigned char* data, size_t length, int milliseconds)
{
    if (!Sys::IsSimulated()) return hid_read_timeout(device, data, length, milliseconds);
    SimHid* sim = AsSim(device);
    int transferred = 0;
    // libusb waits without limit for 0; hidapi's 0 is a look without waiting.
    const unsigned timeout = milliseconds < 0 ? 0u : milliseconds == 0 ? 1u : static_cast<unsigned>(milliseconds);
    const int result = UsbBackend::InterruptTransfer(sim->usb, sim->endpoint, data,
                                                     static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF)),
                                                     &transferred, timeout);
    // As in hidapi, no report in time is 0 and not an error.
    if (result == LIBUSB_ERROR_TIMEOUT) return 0;
    // An overflow does not count as a failure either; the caller gets the transferred count as
    // libusb reported it.
    if (result < 0 && result != LIBUSB_ERROR_OVERFLOW) {
        SetError(device, L"hid_read_timeout: " + Widen(UsbBackend::ErrorName(result)));
        return -1;
    }
    return transferred;
}

const wchar_t* Error(hid_device* device)
{
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        auto it = g_Open.find(device);
        // The text belongs to the map entry, so the pointer holds only until the next SetError or
        // Close on this handle.
        if (it != g_Open.end() && !it->second.error.empty()) return it->second.error.c_str();
    }
    return Sys::IsSimulated() ? L"Success" : hid_error(device);
}

void Close(hid_device* device)
{
    if (!device) return;
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        // Removed before the handle is closed: afterwards a new handle could get the same address,
        // and its fresh entry would be erased instead.
        g_Open.erase(device);
    }
    if (!Sys::IsSimulated()) return hid_close(device);
    SimHid* sim = AsSim(device);
    // Same order as in WithDevice, the handle before its context.
    UsbBackend::Close(sim->usb);
    UsbBackend::Exit(sim->context);
    delete sim;
}

} // namespace HidBackend
