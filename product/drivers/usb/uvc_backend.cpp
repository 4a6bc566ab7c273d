/*
 * Finds a USB camera and turns the video streaming part of its configuration descriptor into a
 * list of formats, each with its frames. On the board libuvc finds the device; in the simulation
 * the same search runs over UsbBackend, with small structs cast to libuvc's opaque pointer types.
 * Both ways then meet in ReadFormats, ParseFormats and ParseVideoStreaming, so the parsing is the
 * same on both sides. A context comes from Init, a device from FindDevice, and each must go back
 * through UnrefDevice or Exit under the same Sys::IsSimulated() answer.
 */
#include "usb/uvc_backend.h"

#include "sys/Backend.h"
#include "usb/libusb_backend.h"

#include <cstring>

namespace UvcBackend {

namespace {

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoStreaming = 0x02;

// Assembles the value byte by byte, so neither the alignment of the descriptor nor the host's byte
// order matters: 0x80 0x02 gives 640.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p)
{
    // Each byte is widened before its shift; as a plain int, a high p[3] would be shifted into the
    // sign bit. 0x15 0x16 0x05 0x00 gives 333333, which is 30 frames a second in units of 100 ns.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The frame subtype that belongs to a format subtype.
uint8_t FrameSubtypeOf(uint8_t formatSubtype)
{
    return static_cast<uint8_t>(formatSubtype + 1); // 0x04 -> 0x05, 0x06 -> 0x07, 0x10 -> 0x11
}

// The caller has checked that d holds `length` bytes and at least three. A false result leaves the
// format untouched, as the length is tested before the first write.
bool ParseFormat(const unsigned char* d, uint8_t length, FormatDesc* format)
{
    const uint8_t subtype = d[2];
    if (subtype == 0x06) { // MJPEG
        // The last byte read is d[10], hence 11.
        if (length < 11) return false;
        format->bitsPerPixelOrFlags = d[5];
        format->defaultFrameIndex = d[6];
        format->aspectRatioX = d[7];
        format->aspectRatioY = d[8];
        format->interlaceFlags = d[9];
        format->copyProtect = d[10];
    } else { // uncompressed (27 bytes), frame based (28)
        // The 16 bytes of the GUID, d[5] to d[20], push the fields shared with MJPEG back by 15 or
        // 16 bytes. d[26] is the last one read, so 27 bytes are enough for both kinds.
        if (length < 27) return false;
        std::memcpy(format->guid.data(), d + 5, 16);
        format->bitsPerPixelOrFlags = d[21];
        format->defaultFrameIndex = d[22];
        format->aspectRatioX = d[23];
        format->aspectRatioY = d[24];
        format->interlaceFlags = d[25];
        format->copyProtect = d[26];
    }
    format->subtype = subtype;
    format->formatIndex = d[3];
    format->numFrameDescriptors = d[4];
    return true;
}

bool ParseFrame(const unsigned char* d, uint8_t length, FrameDesc* frame)
{
    // Both layouts have 26 fixed bytes, though they order the last nine differently; the intervals
    // start at offset 26 either way.
    if (length < 26) return false;
    frame->subtype = d[2];
    frame->frameIndex = d[3];
    frame->capabilities = d[4];
    frame->width = Le16(d + 5);
    frame->height = Le16(d + 7);
    frame->minBitRate = Le32(d + 9);
    frame->maxBitRate = Le32(d + 13);
    size_t at;
    if (frame->subtype == 0x11) { // frame based: no buffer size, bytes per line after the interval type
        frame->defaultFrameInterval = Le32(d + 17);
        frame->frameIntervalType = d[21];
        frame->bytesPerLine = Le32(d + 22);
        at = 26;
    } else {
        frame->maxVideoFrameBufferSize = Le32(d + 17);
        frame->defaultFrameInterval = Le32(d + 21);
        frame->frameIntervalType = d[25];
        at = 26;
    }
    // Type 0 means a continuous range, given as minimum, maximum and step: 12 more bytes, so at
    // least 38 in all. Another value is the number of single intervals that follow.
    if (frame->frameIntervalType == 0) {
        if (length < at + 12) return false;
        frame->minFrameInterval = Le32(d + at);
        frame->maxFrameInterval = Le32(d + at + 4);
        frame->frameIntervalStep = Le32(d + at + 8);
        return true;
    }
    // Only the intervals the descriptor really holds.
    for (size_t i = 0; i < frame->frameIntervalType && at + 4 * i + 4 <= length; ++i)
        frame->intervals.push_back(Le32(d + at + 4 * i));
    // A list cut short is still accepted: with a count of 3 and a length of 34 only two intervals
    // fit, so intervals.size() can be below frameIntervalType.
    return true;
}

uvc_error_t ReadFormats(libusb_device* device, std::vector<FormatDesc>* formats)
{
    libusb_config_descriptor* config = nullptr;
    // Takes the first configuration by index, so the device need not be configured. On failure the
    // caller's list keeps its content.
    if (UsbBackend::GetConfigDescriptor(device, 0, &config) != LIBUSB_SUCCESS || !config) return UVC_ERROR_IO;
    *formats = ParseFormats(config);
    // The formats hold copies of the descriptor's values, so the descriptor can go now.
    UsbBackend::FreeConfigDescriptor(config);
    return UVC_SUCCESS;
}

bool HasVideoStreaming(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (UsbBackend::GetConfigDescriptor(device, 0, &config) != LIBUSB_SUCCESS || !config) return false;
    bool found = false;
    // `found` ends both loops instead of a return, so that the descriptor is still freed below.
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting && !found; ++a)
            found = intf.altsetting[a].bInterfaceClass == kVideoClass &&
                    intf.altsetting[a].bInterfaceSubClass == kVideoStreaming;
    }
    UsbBackend::FreeConfigDescriptor(config);
    return found;
}

// The simulated board's objects behind uvc_context_t and uvc_device_t.
struct SimContext {
    libusb_context* usb = nullptr;
};
struct SimDevice {
    // Carries the reference that FindDevice took; UnrefDevice gives it back.
    libusb_device* usb = nullptr;
};

} // namespace

std::vector<FormatDesc> ParseVideoStreaming(const unsigned char* bytes, int length)
{
    std::vector<FormatDesc> formats;
    // A negative length counts as empty; converted directly it would become a huge size.
    const size_t end = length > 0 ? static_cast<size_t>(length) : 0;
    for (size_t at = 0; bytes && at + 3 <= end;) {
        const unsigned char* d = bytes + at;
        const uint8_t descLength = d[0];
        // A length below 3 has no subtype byte, and 0 would keep the loop in place forever. One
        // beyond the remaining bytes would read past the end. Formats collected so far are still
        // returned.
        if (descLength < 3 || descLength > end - at) break;
        // Steps on before any `continue`, so a skipped descriptor cannot be visited again.
        at += descLength;
        if (d[1] != kCsInterface) continue;
        const uint8_t subtype = d[2];
        if (subtype == 0x04 || subtype == 0x06 || subtype == 0x10) {
            FormatDesc format;
            // Stops instead of skipping: later frames of the same kind would otherwise be attached
            // to the format before this one.
            if (!ParseFormat(d, descLength, &format)) break;
            formats.push_back(format);
        } else if (subtype == 0x05 || subtype == 0x07 || subtype == 0x11) {
            // Frames belong to the latest format: after an MJPEG format (0x06) only 0x07 is taken,
            // and a 0x05 is passed over.
            if (formats.empty() || FrameSubtypeOf(formats.back().subtype) != subtype) continue; // no format of its kind
            FrameDesc frame;
            if (!ParseFrame(d, descLength, &frame)) break;
            formats.back().frames.push_back(frame);
        }
    }
    return formats;
}

std::vector<FormatDesc> ParseFormats(const libusb_config_descriptor* config)
{
    std::vector<FormatDesc> formats;
    for (int i = 0; config && i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        if (intf.num_altsetting < 1) continue;
        // The class-specific descriptors hang on alternate setting 0; the other settings serve to
        // choose bandwidth. libusb leaves these bytes unparsed in `extra`.
        const libusb_interface_descriptor& alt = intf.altsetting[0];
        if (alt.bInterfaceClass != kVideoClass || alt.bInterfaceSubClass != kVideoStreaming) continue;
        std::vector<FormatDesc> found = ParseVideoStreaming(alt.extra, alt.extra_length);
        // Several streaming interfaces end up in one list, in interface order. formatIndex is
        // copied from the descriptors, so two interfaces may supply the same number.
        formats.insert(formats.end(), found.begin(), found.end());
    }
    return formats;
}

uvc_error_t Init(uvc_context_t** context)
{
    // With a null second argument libuvc creates and owns its libusb context.
    if (!Sys::IsSimulated()) return uvc_init(context, nullptr);
    auto* sim = new SimContext;
    if (UsbBackend::Init(&sim->usb) != LIBUSB_SUCCESS) {
        delete sim;
        return UVC_ERROR_IO;
    }
    *context = reinterpret_cast<uvc_context_t*>(sim);
    return UVC_SUCCESS;
}

void Exit(uvc_context_t* context)
{
    if (!context) return;
    if (!Sys::IsSimulated()) return uvc_exit(context);
    auto* sim = reinterpret_cast<SimContext*>(context);
    // The USB context has to be closed before its wrapper goes, as the wrapper holds the only
    // pointer to it here.
    UsbBackend::Exit(sim->usb);
    delete sim;
}

uvc_error_t FindDevice(uvc_context_t* context, int vendor, int product, const char* serial, uvc_device_t** device)
{
    if (!Sys::IsSimulated()) return uvc_find_device(context, device, vendor, product, serial);
    auto* sim = reinterpret_cast<SimContext*>(context);
    libusb_device* found = nullptr;
    const int listed = UsbBackend::ForEachDevice(sim->usb, [&](libusb_device* candidate) {
        libusb_device_descriptor desc{};
        if (UsbBackend::GetDeviceDescriptor(candidate, &desc) != LIBUSB_SUCCESS) return false;
        // An id of 0 matches any device.
        if ((vendor && desc.idVendor != vendor) || (product && desc.idProduct != product)) return false;
        if (serial && *serial) {
            libusb_device_handle* handle = nullptr;
            unsigned char text[256] = {};
            bool same = false;
            // A serial index of 0 means the device has no such string, so it is not opened at all.
            // One that cannot be opened or read counts as no match, and the search goes on.
            if (desc.iSerialNumber && UsbBackend::Open(candidate, &handle) == LIBUSB_SUCCESS) {
                same = UsbBackend::GetStringDescriptorAscii(handle, desc.iSerialNumber, text, sizeof text) > 0 &&
                       std::strcmp(reinterpret_cast<char*>(text), serial) == 0;
                UsbBackend::Close(handle);
            }
            if (!same) return false;
        }
        // ForEachDevice drops the list's references when it ends, so the match needs one of its
        // own. A device with the right ids but no streaming interface is passed over.
        if (HasVideoStreaming(candidate)) found = UsbBackend::RefDevice(candidate);
        return found != nullptr;
    });
    // The cast holds because libuvc numbers these errors as libusb does, for example -4 for no
    // device.
    if (listed < 0) return static_cast<uvc_error_t>(listed);
    if (!found) return UVC_ERROR_NO_DEVICE;
    *device = reinterpret_cast<uvc_device_t*>(new SimDevice{found});
    return UVC_SUCCESS;
}

void UnrefDevice(uvc_device_t* device)
{
    if (!device) return;
    if (!Sys::IsSimulated()) return uvc_unref_device(device);
    auto* sim = reinterpret_cast<SimDevice*>(device);
    UsbBackend::UnrefDevice(sim->usb);
    delete sim;
}

uvc_error_t GetFormatDescs(uvc_device_t* device, std::vector<FormatDesc>* formats)
{
    // Cleared first, so that after any failure the list is empty and not left from an earlier
    // call.
    formats->clear();
    if (Sys::IsSimulated()) return ReadFormats(reinterpret_cast<SimDevice*>(device)->usb, formats);
    // libuvc keeps its libusb device to itself: the same device on a context of our own.
    const uint8_t bus = uvc_get_bus_number(device);
    const uint8_t address = uvc_get_device_address(device);
    libusb_context* usb = nullptr;
    if (UsbBackend::Init(&usb) != LIBUSB_SUCCESS) return UVC_ERROR_IO;
    uvc_error_t result = UVC_ERROR_NO_DEVICE;
    UsbBackend::ForEachDevice(usb, [&](libusb_device* candidate) {
        // Bus number and address together name one attached device, which lets it be recognised
        // across two separate contexts.
        if (UsbBackend::GetBusNumber(candidate) != bus || UsbBackend::GetDeviceAddress(candidate) != address)
            return false;
        // The walk ends here even if reading fails, since no other device can match; the error
        // stays in `result`.
        result = ReadFormats(candidate, formats);
        return true;
    });
    // The list and its device references are already released by ForEachDevice, so the context can
    // be closed.
    UsbBackend::Exit(usb);
    return result;
}

const char* StrError(uvc_error_t error) { return uvc_strerror(error); }

} // namespace UvcBackend
