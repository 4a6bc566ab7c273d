// The descriptor parser: a device's configuration into the AudioControl
// description, its routes and its AudioStreaming interfaces. Every field is
// read only when the descriptor's length and the bytes left hold it;
// descriptors come from imported devices, that is from the network.

#include "uac/uac_descriptors.h"
#include "uac/uac_exception.h"
#include "uac_log.h"

#include "usb/libusb_backend.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

namespace uac {

// Sole owner of a route's tree. Each node owns its children, so the raw parent pointers and the
// reference from root() stay valid as long as this object. The root must not be null.
class uac_audio_route_impl {
public:
    explicit uac_audio_route_impl(std::unique_ptr<uac_route_node> root) : m_root(std::move(root))
    {
        UAC_LOG("construct uac_audio_route_impl %p", static_cast<void*>(this));
    }
    const uac_route_node& root() const { return *m_root; }

private:
    std::unique_ptr<uac_route_node> m_root;
};

namespace {

// Subtypes of class-specific descriptors, compared with the third byte, d[2].
constexpr uint8_t AC_HEADER = 1, AC_INPUT_TERMINAL = 2, AC_OUTPUT_TERMINAL = 3, AC_MIXER_UNIT = 4,
                  AC_FEATURE_UNIT = 6;
// These overlap with the AC_ values: 1 is a header in an AudioControl block, but AS_GENERAL in a
// streaming block and EP_GENERAL behind an endpoint. A subtype therefore has a meaning only
// together with the block being walked.
constexpr uint8_t AS_GENERAL = 1, AS_FORMAT_TYPE = 2, AS_FORMAT_SPECIFIC = 3, EP_GENERAL = 1;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Sampling frequencies are stored in three little-endian bytes: 0x80 0xBB 0x00 gives 0x00BB80,
// which is 48000.
uint32_t le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)); }

// False (with the walk-ending message) when a descriptor of `length` bytes
// is too short for fields up to `needed` bytes.
bool holds(int length, int needed)
{
    if (length >= needed) return true;
    UAC_ERR("Bad descriptor size, exceeds remaining bytes %d < %d", length, needed);
    return false;
}

// Walks the descriptors of a block, stepping by each length, while more than
// 2 bytes remain; a length of 0 or one that overruns the block ends the
// walk. visit returns false to end it too.
template <typename Visit>
void walk(const uint8_t* data, int length, Visit visit)
{
    int at = 0;
    // At least 3 bytes are left whenever visit runs, so it may read d[0] to d[2] whatever the size
    // says; anything beyond needs holds(). In a block of 20 bytes with two descriptors of 9, the
    // walk ends at offset 18 with 2 bytes left.
    while (data && length - at > 2) {
        const int size = data[at];
        // A size of 0 would leave the position unchanged and loop forever.
        if (size == 0) break;
        if (size > length - at) {
            UAC_ERR("Bad descriptor size, exceeds remaining bytes %d < %d", length - at, size);
            break;
        }
        if (!visit(data + at, size)) break;
        at += size;
    }
}

// Needs 12 bytes because d[11] is the last one read. Returning false ends the whole walk, so
// descriptors after a short one are not read, while those already stored remain.
bool parse_input_terminal(uac_audio_control& ac, const uint8_t* d, int size)
{
    if (!holds(size, 12)) return false;
    auto t = std::make_shared<uac_input_terminal>();
    t->bTerminalID = d[3];
    t->wTerminalType = le16(d + 4);
    t->bAssocTerminal = d[6];
    t->bNrChannels = d[7];
    t->wChannelConfig = le16(d + 8);
    t->iChannelNames = d[10];
    t->iTerminal = d[11];
    UAC_LOG("\t got INPUT_TERMINAL %d: type=0x%x", t->bTerminalID, t->wTerminalType);
    ac.input_terminals.push_back(t);
    return true;
}

bool parse_output_terminal(uac_audio_control& ac, const uint8_t* d, int size)
{
    if (!holds(size, 9)) return false;
    auto t = std::make_shared<uac_output_terminal>();
    t->bTerminalID = d[3];
    t->wTerminalType = le16(d + 4);
    t->bAssocTerminal = d[6];
    // The ID of the unit or terminal feeding this one; build_audio_topology() starts from it and
    // follows the signal backwards.
    t->bSourceID = d[7];
    t->iTerminal = d[8];
    UAC_LOG("\t got OUTPUT_TERMINAL %d: type=0x%x", t->bTerminalID, t->wTerminalType);
    ac.output_terminals.push_back(t);
    return true;
}

bool parse_feature_unit(uac_audio_control& ac, const uint8_t* d, int size)
{
    if (!holds(size, 6)) return false;
    auto u = std::make_shared<uac_feature_unit>();
    // build_audio_topology() casts to uac_feature_unit on the strength of this value, so it may be
    // set only on objects of that type.
    u->unit_type = UAC_FEATURE_UNIT;
    u->bUnitID = d[3];
    u->bSourceID = d[4];
    u->bControlSize = d[5];
    UAC_LOG("\t got FEATURE_UNIT %d: bSourceId=0x%x", u->bUnitID, u->bSourceID);
    ac.units.push_back(u);
    return true;
}

// Reads up to d[7], so size must be at least 8; parse_audiocontrol() checks this before the call.
void parse_ac_header(uac_audio_control& ac, const uint8_t* d, int size)
{
    ac.bcdADC = le16(d + 3);
    ac.wTotalLength = le16(d + 5);
    // The announced number of interfaces is cut to what the descriptor holds: with size 10 and
    // d[7] of 5, only 2 are read.
    const int count = std::min<int>(d[7], size - 8);
    for (int i = 0; i < count; ++i) {
        UAC_LOG("\t got Audio Streaming interface at: %d", d[8 + i]);
        // Only the interface number is known at this point; scan_audiostreaming() adds the
        // altsettings when it meets the interface.
        ac.streams.emplace_back(d[8 + i]);
    }
}

std::shared_ptr<uac_unit> find_unit(const uac_audio_control& ac, uint8_t id)
{
    for (const auto& u : ac.units)
        if (u->bUnitID == id) return u;
    return nullptr;
}

std::shared_ptr<uac_input_terminal> find_input(const uac_audio_control& ac, uint8_t id)
{
    for (const auto& t : ac.input_terminals)
        if (t->bTerminalID == id) return t;
    return nullptr;
}

// Starts at the node itself, so a unit naming itself as its source is caught as well.
bool is_ancestor_unit(const uac_route_node* node, uint8_t id)
{
    for (; node; node = node->parent)
        if (node->unit && node->unit->bUnitID == id) return true;
    return false;
}

// Builds the route from the output terminal back towards its inputs, breadth first. With output 3
// fed by feature unit 2, which is fed by input 1, the logged chain is "out 3 < unit 2 < in 1". It
// runs after all terminals and units are stored, since a source ID may refer to a descriptor that
// comes later.
uac_audio_route build_audio_topology(const uac_audio_control& ac, const std::shared_ptr<uac_output_terminal>& out)
{
    auto root = std::make_unique<uac_route_node>();
    root->output = out;
    std::string text = "out " + std::to_string(out->bTerminalID);
    // Raw pointers are enough here: the nodes are on the heap and owned by their parents, so they
    // do not move when a children vector grows.
    std::deque<uac_route_node*> queue{root.get()};
    while (!queue.empty()) {
        uac_route_node* node = queue.front();
        queue.pop_front();
        // Stays empty for a unit other than a feature unit, whose sources are not stored, so the
        // route ends at a mixer.
        std::vector<uint8_t> sources;
        if (node->output)
            sources.push_back(node->output->bSourceID);
        else if (node->unit && node->unit->unit_type == UAC_FEATURE_UNIT)
            sources.push_back(static_cast<const uac_feature_unit&>(*node->unit).bSourceID);
        for (uint8_t id : sources) {
            // Units are looked up before input terminals, so if both carry the same ID the unit is
            // taken.
            auto unit = find_unit(ac, id);
            // A unit that feeds itself through the route is not followed again.
            if (unit && !is_ancestor_unit(node, id)) {
                text += " < unit " + std::to_string(id);
                auto child = std::make_unique<uac_route_node>();
                child->parent = node;
                child->unit = unit;
                queue.push_back(child.get());
                node->children.push_back(std::move(child));
            } else if (auto in = unit ? nullptr : find_input(ac, id)) {
                text += " < in " + std::to_string(id);
                auto child = std::make_unique<uac_route_node>();
                child->parent = node;
                child->input = in;
                // An input terminal has no source, so it is not queued and ends its branch.
                node->children.push_back(std::move(child));
            } else {
                // Reached when the ID is unknown or would close a loop. The route is kept but
                // stops here, without an input terminal on this branch.
                text += " <- This topology looks invalid, not ending with the Terminal.";
            }
        }
    }
    UAC_LOG("audio route chain : %s", text.c_str());
    return uac_audio_route(std::make_shared<uac_audio_route_impl>(std::move(root)));
}

// Turns the extra bytes of the AudioControl interface into a description. A missing or malformed
// header throws, as nothing can be found without it; a bad descriptor after it only ends the walk,
// and what was read so far is used.
std::shared_ptr<uac_audio_control> parse_audiocontrol(const libusb_interface_descriptor& intf)
{
    const uint8_t* extra = intf.extra;
    const int length = intf.extra_length;
    if (!extra || length <= 2)
        throw uac_exception("no extra data available for a given interface: bInterfaceNumber=%d",
                            intf.bInterfaceNumber);
    const int headerSize = extra[0];
    // A header of more than 7 bytes covers the fields parse_ac_header() reads, and one no longer
    // than the block keeps the remaining length for walk() from going negative.
    if (extra[2] != AC_HEADER || headerSize <= 7 || headerSize > length)
        throw uac_exception("expected a HEADER first but got an invalid descriptor sizeof(%d) %d:%d", headerSize,
                            extra[1], extra[2]);
    UAC_LOG("got HEADER descriptor. sizeof(%d)", headerSize);
    auto ac = std::make_shared<uac_audio_control>();
    ac->bInterfaceNumber = intf.bInterfaceNumber;
    ac->iInterface = intf.iInterface;
    parse_ac_header(*ac, extra, headerSize);
    // Only logged: the walk goes by the number of bytes present, not by the announced total.
    if (ac->wTotalLength != length)
        UAC_LOG("wTotalLength mismatch with actual data available: %d != %d", ac->wTotalLength, length);

    walk(extra + headerSize, length - headerSize, [&](const uint8_t* d, int size) {
        UAC_LOG("got descriptor sizeof(%d) %d:%d", size, d[1], d[2]);
        switch (d[2]) {
        case AC_HEADER:
            UAC_LOG("got another HEADER descriptor. A bug or buggy device?");
            return true;
        case AC_INPUT_TERMINAL:
            return parse_input_terminal(*ac, d, size);
        case AC_OUTPUT_TERMINAL:
            return parse_output_terminal(*ac, d, size);
        case AC_MIXER_UNIT: {
            if (!holds(size, 4)) return false;
            auto u = std::make_shared<uac_unit>();
            u->unit_type = UAC_MIXER_UNIT;
            u->bUnitID = d[3];
            // Only type and ID are kept, enough for a route to show the mixer.
            ac->units.push_back(u);
            return true;
        }
        case AC_FEATURE_UNIT:
            return parse_feature_unit(*ac, d, size);
        default:
            UAC_LOG("Unsupported AC descriptor: %d, size=%d", d[2], size);
            return true;
        }
    });

    // One route for each output terminal, in descriptor order.
    for (const auto& out : ac->output_terminals)
        ac->routes.push_back(build_audio_topology(*ac, out));
    return ac;
}

// Reads either a frequency range or a list, depending on bSamFreqType: 0 means a lower and an
// upper bound, another value is the number of listed frequencies.
bool parse_as_format_type_1_3(uac_format_type_info& f, const uint8_t* d, int size)
{
    if (!holds(size, 8)) return false;
    f.bNrChannels = d[4];
    f.bSubframeSize = d[5];
    f.bBitResolution = d[6];
    f.bSamFreqType = d[7];
    if (f.bSamFreqType == 0) {
        if (!holds(size, 14)) return false;
        f.tLowerSamFreq = le24(d + 8);
        f.tUpperSamFreq = le24(d + 11);
        return true;
    }
    // Frequencies take 3 bytes each after the first 8. With size 14 and an announced count of 4,
    // (14 - 8) / 3 leaves 2. An incomplete last entry is dropped by the integer division.
    const int count = std::min<int>(f.bSamFreqType, (size - 8) / 3);
    for (int i = 0; i < count; ++i) {
        const uint32_t freq = le24(d + 8 + 3 * i);
        UAC_LOG("supported freq %d", static_cast<int>(freq));
        f.tSamFreq.push_back(freq);
    }
    return true;
}

// Adds the usable altsettings of one streaming interface. It starts at 1 because altsetting 0 is
// the idle one without bandwidth in USB audio.
void parse_audiostreaming_intf(uac_streaming_interface& stream, const libusb_interface_descriptor* alts, int count)
{
    for (int i = 1; i < count; ++i) {
        const libusb_interface_descriptor& alt = alts[i];
        UAC_LOG("parsing altsetting=%d descriptor...", i);
        uac_altsetting setting;
        setting.bAlternateSetting = alt.bAlternateSetting;
        bool general = false;
        walk(alt.extra, alt.extra_length, [&](const uint8_t* d, int size) {
            switch (d[2]) {
            case AS_GENERAL:
                UAC_LOG("got AS_GENERAL descriptor");
                if (!holds(size, 7)) return false;
                setting.bTerminalLink = d[3];
                setting.bDelay = d[4];
                setting.wFormatTag = le16(d + 5);
                general = true;
                return true;
            case AS_FORMAT_TYPE: {
                UAC_LOG("got AS_FORMAT_TYPE descriptor");
                if (!holds(size, 4)) return false;
                auto format = std::make_shared<uac_format_type_info>();
                format->bFormatType = d[3];
                // On a short descriptor the format is not stored, so the altsetting is dropped
                // below unless an earlier descriptor had already supplied one.
                if (format->is_type_1_3() && !parse_as_format_type_1_3(*format, d, size)) return false;
                setting.format = format;
                return true;
            }
            case AS_FORMAT_SPECIFIC:
                UAC_LOG("got AS_FORMAT_SPECIFIC descriptor");
                return true;
            default:
                return true;
            }
        });
        // Anything incomplete is skipped without an error. This test keeps the rule that every
        // stored altsetting has a format, which find_format(), the getters and dump() rely on when
        // they dereference it.
        if (!general || !setting.format || alt.bNumEndpoints < 1 || !alt.endpoint) continue;
        // Unlike the skipped cases, this exception leaves uac_scan_device() and so rejects the
        // whole device.
        if (alt.bNumEndpoints > 1)
            throw uac_exception("Invalid number of endpoints in this interface(%d): %d", i, alt.bNumEndpoints);
        const libusb_endpoint_descriptor& ep = alt.endpoint[0];
        UAC_LOG("altsetting endpointAddress=%x, wMaxPacketSize=%d", ep.bEndpointAddress, ep.wMaxPacketSize);
        setting.bEndpointAddress = ep.bEndpointAddress;
        setting.wMaxPacketSize = ep.wMaxPacketSize;
        // The low two bits of bmAttributes hold the transfer type; the others describe
        // synchronisation and usage and must be masked out.
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
            UAC_LOG("Unsupported transfer type.");
            continue;
        }
        // The endpoint's class-specific data is optional: without it the altsetting is still
        // added.
        walk(ep.extra, ep.extra_length, [&](const uint8_t* d, int size) {
            if (d[2] != EP_GENERAL) return true;
            if (!holds(size, 7)) return false;
            setting.bmAttributes = d[3];
            setting.bLockDelayUnits = d[4];
            setting.wLockDelay = le16(d + 5);
            return true;
        });
        stream.altsettings.push_back(setting);
    }
}

// Fills the stream entry that the AudioControl header announced. An interface it did not list is
// logged and left out, so the header decides which streams exist.
void scan_audiostreaming(uac_audio_control& ac, const libusb_interface& intf)
{
    const uint8_t number = intf.altsetting[0].bInterfaceNumber;
    for (auto& stream : ac.streams) {
        if (stream.interface_number != number) continue;
        UAC_LOG("parse AS interface %d", number);
        parse_audiostreaming_intf(stream, intf.altsetting, intf.num_altsetting);
        return;
    }
    UAC_LOG("This AudioStreaming interface is not part of current AudioControl.");
}

template <typename T>
std::vector<T> sorted_unique(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    // std::unique removes only neighbouring duplicates, hence the sort: 48000, 44100, 48000
    // becomes 44100, 48000.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

} // namespace

// A range includes both bounds; a list needs an exact match, so 44101 is refused where 44100 is
// listed.
bool uac_format_type_info::supports(uint32_t frequency) const
{
    if (bSamFreqType == 0) return frequency >= tLowerSamFreq && frequency <= tUpperSamFreq;
    return std::find(tSamFreq.begin(), tSamFreq.end(), frequency) != tSamFreq.end();
}

// The upper bound of a range, or the first entry of a list in the device's own order. 0 means that
// no frequency is known.
uint32_t uac_format_type_info::default_frequency() const
{
    if (bSamFreqType == 0) return tUpperSamFreq;
    return tSamFreq.empty() ? 0 : tSamFreq.front();
}

bool uac_terminal_type_matches(uint16_t type, uint16_t wanted)
{
    // A wanted type with a low byte names one terminal type and must be equal.
    if (wanted & 0x00FF) return type == wanted;
    // With a zero low byte the wanted type stands for a family. For 0x0200, the type 0x0201
    // survives the mask 0x02FF unchanged and matches, while 0x0101 becomes 0x0001 and does not.
    return (type & (wanted | 0x00FF)) == type;
}

const uac_route_node& uac_audio_route::root() const { return m_impl->root(); }

// Looks at the output terminal and at the inputs in the tree, so it does not tell on which side
// the match was found.
bool uac_audio_route::has_terminal(uint16_t terminal_type) const
{
    const uac_route_node& root = m_impl->root();
    if (root.output && uac_terminal_type_matches(root.output->wTerminalType, terminal_type)) return true;
    std::vector<const uac_route_node*> stack{&root};
    while (!stack.empty()) {
        const uac_route_node* node = stack.back();
        stack.pop_back();
        if (node->input && uac_terminal_type_matches(node->input->wTerminalType, terminal_type)) return true;
        // Pushed in reverse so that the first child is taken from the stack first.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->get());
    }
    return false;
}

std::vector<uac_audio_data_format_type> uac_streaming_interface::get_format_types() const
{
    std::vector<uac_audio_data_format_type> tags;
    for (const auto& alt : altsettings) tags.push_back(alt.wFormatTag);
    return sorted_unique(tags);
}

std::vector<uint8_t> uac_streaming_interface::get_channels(uac_audio_data_format_type tag) const
{
    std::vector<uint8_t> values;
    for (const auto& alt : altsettings)
        if (alt.wFormatTag == tag && alt.format->is_type_1_3()) values.push_back(alt.format->bNrChannels);
    return sorted_unique(values);
}

// A range contributes only its two bounds, which then look like listed values. Use find_format()
// to ask about a frequency in between.
std::vector<uint32_t> uac_streaming_interface::get_sampling_freqs(uac_audio_data_format_type tag) const
{
    std::vector<uint32_t> values;
    for (const auto& alt : altsettings) {
        if (alt.wFormatTag != tag || !alt.format->is_type_1_3()) continue;
        if (alt.format->bSamFreqType == 0) {
            values.push_back(alt.format->tLowerSamFreq);
            values.push_back(alt.format->tUpperSamFreq);
        } else {
            values.insert(values.end(), alt.format->tSamFreq.begin(), alt.format->tSamFreq.end());
        }
    }
    return sorted_unique(values);
}

std::vector<uint8_t> uac_streaming_interface::get_bit_resolutions(uac_audio_data_format_type tag) const
{
    std::vector<uint8_t> values;
    for (const auto& alt : altsettings)
        if (alt.wFormatTag == tag && alt.format->is_type_1_3()) values.push_back(alt.format->bBitResolution);
    return sorted_unique(values);
}

// Returns the first altsetting that fits, in descriptor order, or null if none does. A tag of -1
// accepts any format tag. The alt_setting in the result is what start_streaming() uses to find the
// altsetting again.
std::unique_ptr<uac_audio_data_format> uac_streaming_interface::find_format(int tag, int channels,
                                                                            uint32_t frequency) const
{
    for (const auto& alt : altsettings) {
        const uac_format_type_info& f = *alt.format;
        if (!f.is_type_1_3() || (tag != -1 && alt.wFormatTag != tag) || f.bNrChannels != channels ||
            !f.supports(frequency))
            continue;
        auto format = std::make_unique<uac_audio_data_format>();
        format->format_tag = static_cast<uint16_t>(tag);
        format->alt_setting = alt.bAlternateSetting;
        format->subframe_size = f.bSubframeSize;
        format->bit_resolution = f.bBitResolution;
        format->channels = f.bNrChannels;
        format->max_packet_size = alt.wMaxPacketSize;
        format->sampling_freq = frequency;
        return format;
    }
    return nullptr;
}

// Takes the active configuration, or the one at index 0 when that cannot be read. Throws if
// neither is available or if there is no AudioControl interface.
std::shared_ptr<uac_audio_control> uac_scan_device(libusb_device* device)
{
    libusb_config_descriptor* raw = nullptr;
    if (UsbBackend::GetActiveConfigDescriptor(device, &raw) != LIBUSB_SUCCESS) {
        const int rc = UsbBackend::GetConfigDescriptor(device, 0, &raw);
        if (rc != LIBUSB_SUCCESS) throw usb_exception_impl("libusb_get_config_descriptor()", rc);
    }
    // Frees the configuration on every way out, including exceptions from the parsers. The
    // description holds copies of the values and does not point into it.
    std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config(
        raw, UsbBackend::FreeConfigDescriptor);

    std::shared_ptr<uac_audio_control> ac;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        if (intf.num_altsetting < 1 || !intf.altsetting) continue;
        const libusb_interface_descriptor& first = intf.altsetting[0];
        if (first.bInterfaceClass != LIBUSB_CLASS_AUDIO) continue;
        UAC_LOG("found AUDIO Class interface, subclass=0x%x, protocol=%d", first.bInterfaceSubClass,
                first.bInterfaceProtocol);
        if (first.bInterfaceSubClass == 1) {
            ac = parse_audiocontrol(first);
        } else if (first.bInterfaceSubClass == 2) {
            // Streams can be filled only once the header has listed them, so the AudioControl
            // interface has to come before the streaming ones.
            if (!ac) throw invalid_device_exception();
            scan_audiostreaming(*ac, intf);
        }
    }
    if (!ac) throw invalid_device_exception();
    return ac;
}

} // namespace uac
