// The device object (a parsed UAC device) and the open device handle.

#include "uac_impl.h"
#include "uac_log.h"

#include "usb/libusb_backend.h"

#include <cstdio>
#include <stdexcept>

namespace uac {

// The scan comes before RefDevice() because uac_scan_device() throws for a device it cannot use.
// The destructor does not run for an object whose constructor threw, so a reference taken earlier
// would not be given back. The quirks edit the parsed description and so must follow the scan.
uac_device_impl::uac_device_impl(std::shared_ptr<uac_context_impl> context, libusb_device* device)
    : m_device(device), m_context(std::move(context))
{
    const libusb_device_descriptor d = descriptor();
    UAC_LOG("try to scan device: %04x:%04x", d.idVendor, d.idProduct);
    m_control = uac_scan_device(device);
    fix_device_quirks();
    UsbBackend::RefDevice(m_device);
}

// Gives back the reference taken at the end of the constructor. Members are destroyed after this
// body, so m_context is still held while the device is released.
uac_device_impl::~uac_device_impl() { UsbBackend::UnrefDevice(m_device); }

// Asks the backend on each call; nothing is cached, so vendor_id() and product_id() each fetch the
// descriptor again.
libusb_device_descriptor uac_device_impl::descriptor() const
{
    libusb_device_descriptor d{};
    UsbBackend::GetDeviceDescriptor(m_device, &d);
    return d;
}

uint16_t uac_device_impl::vendor_id() const { return descriptor().idVendor; }

uint16_t uac_device_impl::product_id() const { return descriptor().idProduct; }

// Corrects the parsed description in place, so find_format(), dump() and the streams see the real
// format instead of the announced one. It runs once, from the constructor, before anyone else can
// hold the object.
void uac_device_impl::fix_device_quirks()
{
    // This capture device sends 16-bit stereo at 48 kHz while its
    // descriptors announce mono, and its stream starts one sample off.
    const libusb_device_descriptor d = descriptor();
    if (d.idVendor != 0x534d || (d.idProduct != 0x2109 && d.idProduct != 0x0021)) return;
    UAC_LOG("Apply device quirks!!");
    // Set before the early return below, so swaps_channels() is true for these devices even when
    // there is no altsetting to correct.
    m_quirk = true;
    // Only the first altsetting of the last stream is corrected. Its format pointer can be
    // followed because the parser stores no altsetting without a format.
    if (m_control->streams.empty() || m_control->streams.back().altsettings.empty()) return;
    uac_format_type_info& format = *m_control->streams.back().altsettings.front().format;
    format.bNrChannels = 2;
    // Replaces the first listed frequency, which is also what default_frequency() returns; further
    // entries stay as they are. With bSamFreqType 0 the device gives a range and the list is
    // empty, so there is nothing to replace.
    if (format.bSamFreqType != 0 && !format.tSamFreq.empty()) format.tSamFreq.front() = 48000;
}

// The raw handle belongs to this method until wrapHandle() returns; from then on the returned
// object closes it.
std::shared_ptr<uac_device_handle> uac_device_impl::open()
{
    libusb_device_handle* handle = nullptr;
    const int rc = UsbBackend::Open(m_device, &handle);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_open()", rc);
    try {
        return wrapHandle(handle);
    } catch (...) {
        // wrapHandle() leaves the handle open when it throws, so it is closed here before the
        // exception goes on to the caller.
        UsbBackend::Close(handle);
        throw;
    }
}

// Takes ownership of the handle only on success. With auto-detach on, libusb detaches a kernel
// driver when an interface is claimed and attaches it again on release, so this has to be set
// before start_streaming() claims anything. shared_from_this() requires that the device is already
// owned by a shared_ptr.
std::shared_ptr<uac_device_handle> uac_device_impl::wrapHandle(libusb_device_handle* handle)
{
    const int rc = UsbBackend::SetAutoDetachKernelDriver(handle, 1);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("wrapHandle()", rc);
    return std::make_shared<uac_device_handle_impl>(handle, shared_from_this());
}

// Keeps the routes whose output terminal matches sink_type and which have an input terminal
// matching source_type somewhere in their tree. Both types follow uac_terminal_type_matches(), so
// a whole family can be asked for. The result keeps the order of the output terminals and is empty
// when nothing fits.
std::vector<uac_audio_route> uac_device_impl::find_routes(uint16_t source_type, uint16_t sink_type) const
{
    std::vector<uac_audio_route> routes;
    for (const uac_audio_route& route : m_control->routes) {
        const uac_route_node& root = route.root();
        if (!root.output || !uac_terminal_type_matches(root.output->wTerminalType, sink_type)) continue;
        // Any input terminal of the tree of the source type.
        std::vector<const uac_route_node*> stack{&root};
        bool found = false;
        // Depth-first search with an explicit stack; it stops at the first matching input, so a
        // route with several of them is still added once.
        while (!stack.empty() && !found) {
            const uac_route_node* node = stack.back();
            stack.pop_back();
            found = node->input && uac_terminal_type_matches(node->input->wTerminalType, source_type);
            for (const auto& child : node->children) stack.push_back(child.get());
        }
        if (found) routes.push_back(route);
    }
    return routes;
}

// An altsetting names the terminal it carries in bTerminalLink, so the stream is found by
// comparing that with the ID of the route's output terminal: a route ending in terminal 3 gets the
// first stream with an altsetting linked to 3. The reference points into the device's description
// and must not outlive the device.
const uac_streaming_interface& uac_device_impl::find_stream_interface(const uac_audio_route& route) const
{
    const uint8_t terminal = route.root().output ? route.root().output->bTerminalID : 0;
    for (const uac_streaming_interface& stream : m_control->streams)
        for (const uac_altsetting& alt : stream.altsettings)
            if (alt.bTerminalLink == terminal) return stream;
    throw std::out_of_range("missing stream interface for a given route");
}

// Takes over the open handle and shares the device, which keeps the description valid for as long
// as the handle object exists.
uac_device_handle_impl::uac_device_handle_impl(libusb_device_handle* handle, std::shared_ptr<uac_device_impl> device)
    : m_handle(handle), m_device(std::move(device))
{
}

uac_device_handle_impl::~uac_device_handle_impl() { close(); }

// Can be called repeatedly: m_handle is null afterwards, so a later call, such as the
// destructor's, returns at the first test. The interface is released before the handle is closed.
void uac_device_handle_impl::close()
{
    UAC_LOG_BEGIN();
    if (!m_handle) return;
    detach();
    if (!m_handle) return;
    UsbBackend::Close(m_handle);
    m_handle = nullptr;
}

std::shared_ptr<uac_device> uac_device_handle_impl::get_device() const { return m_device; }

// Releases the AudioControl interface that start_streaming() claims, but leaves the handle open
// for further use. Results other than a vanished device are ignored, so calling it with nothing
// claimed does no harm.
void uac_device_handle_impl::detach()
{
    UAC_LOG_BEGIN();
    if (!m_handle) return;
    const uint8_t intf = m_device->description().bInterfaceNumber;
    UAC_LOG("release AC intf(%d)", intf);
    // Once the device is gone the handle is dropped; from then on getString() returns an empty
    // string, while read_feature() and start_streaming() throw LIBUSB_ERROR_NO_DEVICE.
    if (UsbBackend::ReleaseInterface(m_handle, intf) == LIBUSB_ERROR_NO_DEVICE) m_handle = nullptr;
}

std::shared_ptr<uac_stream_handle> uac_device_handle_impl::start_streaming(const uac_streaming_interface& stream,
                                                                           const uac_audio_data_format& format,
                                                                           uac_stream_callback callback)
{
    return start_streaming(stream, format, std::move(callback), 1);
}

// Checks the burst, the format and the handle before claiming, so a wrong argument leaves the USB
// state untouched. The format must come from the same stream, since its alt_setting is looked up
// among that stream's altsettings.
std::shared_ptr<uac_stream_handle> uac_device_handle_impl::start_streaming(const uac_streaming_interface& stream,
                                                                           const uac_audio_data_format& format,
                                                                           uac_stream_callback callback, int burst)
{
    if (burst <= 0) throw std::invalid_argument("invalid burst value");
    const uac_altsetting* alt = nullptr;
    for (const uac_altsetting& a : stream.altsettings)
        if (a.bAlternateSetting == format.alt_setting) alt = &a;
    if (!alt) throw std::invalid_argument("invalid format");
    if (!m_handle) throw usb_exception_impl("libusb_claim_interface()", LIBUSB_ERROR_NO_DEVICE);
    // This claims the AudioControl interface, not the streaming one; the number of the latter goes
    // to the stream handle below.
    const uint8_t intf = m_device->description().bInterfaceNumber;
    UAC_LOG("claim AC intf(%d)", intf);
    const int rc = UsbBackend::ClaimInterface(m_handle, intf);
    if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_claim_interface()", rc);
    // The stream handle shares ownership of this object, so the USB handle is not closed by the
    // destructor while a stream still exists. The sampling frequency is selected before start(),
    // so that streaming begins at the requested rate.
    auto handle = std::make_shared<uac_stream_handle_impl>(shared_from_this(), stream.interface_number, *alt);
    handle->select_sampling_freq(format.sampling_freq);
    handle->start(std::move(callback), burst);
    return handle;
}

// Index 0 means "no string" in USB descriptors, so it is answered without a transfer. A failed
// read is logged and also gives an empty string, so callers need no exception handling for a
// missing name.
std::string uac_device_handle_impl::getString(uint8_t index)
{
    if (index == 0 || !m_handle) return {};
    unsigned char text[256];
    const int rc = UsbBackend::GetStringDescriptorAscii(m_handle, index, text, sizeof text);
    if (rc < 0) {
        UAC_ERR("Failed to read string descriptor");
        return {};
    }
    // rc is the number of characters read and sets the length, so the text is not searched for a
    // terminator.
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(rc));
}

std::string uac_device_handle_impl::get_name() { return getString(m_device->description().iInterface); }

// Looks only at the unit directly before the output terminal. If that is not a feature unit, for
// example a mixer, the call throws, even when a feature unit sits further up the route. Returns
// the number of bytes received.
int uac_device_handle_impl::read_feature(const uac_audio_route& route, uint8_t selector, uint8_t* data,
                                         uint16_t length, const char* operation)
{
    const uac_route_node& root = route.root();
    const uac_unit* unit = root.children.empty() ? nullptr : root.children.front()->unit.get();
    if (!unit || unit->unit_type != UAC_FEATURE_UNIT)
        throw uac_exception("no feature unit feeds output terminal %d",
                            root.output ? root.output->bTerminalID : 0);
    if (!m_handle) throw usb_exception_impl(operation, LIBUSB_ERROR_NO_DEVICE);
    // wIndex carries the unit in its high byte and the interface in its low byte: unit 5 on
    // interface 1 gives 0x0501.
    const uint16_t index = static_cast<uint16_t>((unit->bUnitID << 8) | m_device->description().bInterfaceNumber);
    // 0xA1 is a class request to an interface, from device to host, and 0x81 is GET_CUR. The
    // selector goes into the high byte of wValue and the low byte stays 0 for the master channel,
    // so selector 0x02 is sent as 0x0200.
    const int rc = UsbBackend::ControlTransfer(m_handle, 0xA1, 0x81, static_cast<uint16_t>(selector << 8), index,
                                               data, length, UAC_TRANSFER_TIMEOUT_MS);
    if (rc < 0) throw usb_exception_impl(operation, rc);
    return rc;
}

bool uac_device_handle_impl::is_master_muted(const uac_audio_route& route)
{
    uint8_t data[1] = {0};
    read_feature(route, 0x01, data, 1, "is_master_muted()");
    return data[0] != 0;
}

int16_t uac_device_handle_impl::get_feature_master_volume(const uac_audio_route& route)
{
    uint8_t data[2] = {0, 0};
    read_feature(route, 0x02, data, 2, "get_feature_master_volume");
    // The volume is a signed little-endian value in steps of 1/256 dB: the bytes 0x00 0xFF give
    // 0xFF00, which is -256 or -1 dB.
    return static_cast<int16_t>(data[0] | (data[1] << 8));
}

// Prints the description held in memory, that is after fix_device_quirks(). The interface name is
// the only part read from the device. A null stream means stderr.
void uac_device_handle_impl::dump(FILE* out)
{
    if (!out) out = stderr;
    const uac_audio_control& ac = m_device->description();
    std::fprintf(out, "--- USB AUDIO DEVICE CONFIGURATION ---\n");
    std::fprintf(out, "Audio Control:\n");
    std::fprintf(out, "bcdADC: 0x%04x\n", ac.bcdADC);
    std::fprintf(out, "bInterfaceNumber: %d\n", ac.bInterfaceNumber);
    if (ac.iInterface)
        std::fprintf(out, "iInterface: %s\n", get_name().c_str());
    else
        std::fprintf(out, "iInterface: 0\n");
    std::fprintf(out, "Input Terminals:\n");
    for (const auto& t : ac.input_terminals) {
        std::fprintf(out, "- bTerminalID: %d\n", t->bTerminalID);
        std::fprintf(out, "\twTerminalType: 0x%04x\n", t->wTerminalType);
        std::fprintf(out, "\tbAssocTerminal: %d\n", t->bAssocTerminal);
        std::fprintf(out, "\tbNrChannels: %d\n", t->bNrChannels);
        std::fprintf(out, "\twChannelConfig: 0x%04x\n", t->wChannelConfig);
        std::fprintf(out, "\tiTerminal: %d\n", t->iTerminal);
    }
    std::fprintf(out, "Units:\n");
    for (const auto& u : ac.units) {
        std::fprintf(out, "- bUnitID: %d\n", u->bUnitID);
        std::fprintf(out, "\tunitType: 0x%02x\n", u->unit_type);
    }
    std::fprintf(out, "Output Terminals:\n");
    for (const auto& t : ac.output_terminals) {
        std::fprintf(out, "- bTerminalID: %d\n", t->bTerminalID);
        std::fprintf(out, "\twTerminalType: 0x%04x\n", t->wTerminalType);
        std::fprintf(out, "\tbAssocTerminal: %d\n", t->bAssocTerminal);
        std::fprintf(out, "\tbSourceID: %d\n", t->bSourceID);
        std::fprintf(out, "\tiTerminal: %d\n", t->iTerminal);
    }
    std::fprintf(out, "Audio Streams:\n");
    for (const auto& stream : ac.streams) {
        std::fprintf(out, "- bInterfaceNr: %d\n", stream.interface_number);
        for (const auto& alt : stream.altsettings) {
            std::fprintf(out, "\tbAlternateSetting: %d\n", alt.bAlternateSetting);
            std::fprintf(out, "\t  bTerminalLink: %d\n", alt.bTerminalLink);
            std::fprintf(out, "\t  wFormatTag: 0x%04x\n", alt.wFormatTag);
            std::fprintf(out, "\t  bDelay: %d\n", alt.bDelay);
            const uac_format_type_info& f = *alt.format;
            std::fprintf(out, "\t  bFormatType: 0x%02x\n", f.bFormatType);
            if (f.is_type_1_3()) {
                std::fprintf(out, "\t  bNrChannels: %d\n", f.bNrChannels);
                std::fprintf(out, "\t  bSubframeSize: %d\n", f.bSubframeSize);
                std::fprintf(out, "\t  bBitResolution: %d\n", f.bBitResolution);
                std::fprintf(out, "\t  bSamFreqType: %d\n", f.bSamFreqType);
                if (f.bSamFreqType == 0) {
                    std::fprintf(out, "\t  tLowerSamFreq: %d\n", static_cast<int>(f.tLowerSamFreq));
                    std::fprintf(out, "\t  tUpperSamFreq: %d\n", static_cast<int>(f.tUpperSamFreq));
                } else {
                    // Goes by the size of the list and not by bSamFreqType, since the parser
                    // stores fewer entries when the descriptor is too short for the announced
                    // count.
                    for (size_t i = 0; i < f.tSamFreq.size(); ++i)
                        std::fprintf(out, "\t  tSamFreq[%d]: %d\n", static_cast<int>(i), static_cast<int>(f.tSamFreq[i]));
                }
            }
            std::fprintf(out, "\t  wMaxPacketSize: %d\n", alt.wMaxPacketSize);
        }
    }
}

} // namespace uac
