/*
 * Builds USB descriptors byte by byte and assembles them into sample devices. The UsbDescriptors
 * helpers return descriptors as byte strings, and Configuration joins them and works out the
 * totals. The UsbCatalogue functions add strings, audio sources, HID reports and video formats to
 * make a full UsbDeviceSpec, which Find looks up by short name. Order matters, as a descriptor
 * belongs to the interface or endpoint before it. Endpoint addresses and video formats are written
 * both in the descriptors and in the spec's tables with nothing to check them against each other,
 * so they must be changed together.
 */
#include "simboard/UsbCatalogue.h"

#include <linux/videodev2.h>

#include <set>
#include <utility>

namespace SimBoard {
namespace UsbDescriptors {

namespace {

// USB sends multi-byte fields low byte first: 0x0200 becomes 00 02.
void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Audio class 1 gives sample rates in three bytes: 48000 is 0xBB80 and becomes 80 BB 00. Bits
// above the 24th are dropped.
void Put24(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 16) & 0xFF));
}

// Class-specific descriptor: length, CS type, subtype, then the body.
Bytes ClassSpecific(uint8_t type, uint8_t subtype, const Bytes& body)
{
    // The length byte counts the three header bytes too, so a body can hold at most 252 bytes.
    Bytes b{static_cast<uint8_t>(3 + body.size()), type, subtype};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t CS_ENDPOINT = 0x25;

} // namespace

Bytes Device(uint16_t vendor, uint16_t product, uint8_t deviceClass, uint8_t subClass, uint8_t protocol,
             uint8_t manufacturer, uint8_t productString)
{
    Bytes b{18, 0x01};
    // The USB version in binary-coded decimal, 2.00. The 64 at the end of the next line is the
    // packet size of endpoint 0.
    Put16(b, 0x0200);
    b.insert(b.end(), {deviceClass, subClass, protocol, 64});
    Put16(b, vendor);
    Put16(b, product);
    Put16(b, 0x0100);
    // The manufacturer and product string numbers, then 0 for no serial number and 1 for a single
    // configuration.
    b.insert(b.end(), {manufacturer, productString, 0, 1});
    return b;
}

Bytes Concat(std::initializer_list<Bytes> pieces)
{
    Bytes b;
    for (const Bytes& p : pieces) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Puts the 9-byte configuration header before the joined pieces. Both the interface count and the
// total length are derived from the bytes, so callers do not have to keep them in step.
Bytes Configuration(std::initializer_list<Bytes> pieces)
{
    const Bytes body = Concat(pieces);
    // A set, because each alternate setting repeats its interface number: the webcam has interface
    // descriptors 0, 1, 1, 2, 3, 3 and counts as four interfaces.
    std::set<uint8_t> interfaces;
    // Steps from descriptor to descriptor by the length byte. The test for at least 2 ends the
    // walk on a zero length, which would otherwise loop forever, and at + 2 keeps the reads inside
    // the body.
    for (size_t at = 0; at + 2 < body.size() && body[at] >= 2; at += body[at])
        if (body[at + 1] == 0x04) interfaces.insert(body[at + 2]);
    Bytes b{9, 0x02};
    Put16(b, static_cast<uint16_t>(9 + body.size()));
    // After the interface count come configuration value 1, no string, bus power, and a current of
    // 50 in units of 2 mA, which is 100 mA.
    b.insert(b.end(), {static_cast<uint8_t>(interfaces.size()), 1, 0, 0x80, 50});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes Interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls, uint8_t subClass, uint8_t protocol,
                uint8_t string)
{
    return {9, 0x04, number, alt, endpoints, cls, subClass, protocol, string};
}

// Audio class 1 endpoints are 9 bytes long instead of 7; the two extra bytes, refresh and sync
// address, are left at zero.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval, bool audio)
{
    Bytes b{static_cast<uint8_t>(audio ? 9 : 7), 0x05, address, attributes};
    Put16(b, maxPacket);
    b.push_back(interval);
    if (audio) b.insert(b.end(), {0, 0});
    return b;
}

// Returns the header followed by its units, since the total length in the header has to cover them
// all.
Bytes AcHeader(std::initializer_list<uint8_t> streamingInterfaces, std::initializer_list<Bytes> units)
{
    const Bytes rest = Concat(units);
    Bytes body;
    Put16(body, 0x0100);
    // The 8 is three header bytes, the version, this length and the interface count. The
    // microphone has one streaming interface and units of 12, 9 and 9 bytes, so 8 + 1 + 30 = 39.
    Put16(body, static_cast<uint16_t>(8 + streamingInterfaces.size() + rest.size()));
    body.push_back(static_cast<uint8_t>(streamingInterfaces.size()));
    body.insert(body.end(), streamingInterfaces.begin(), streamingInterfaces.end());
    Bytes b = ClassSpecific(CS_INTERFACE, 0x01, body);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

Bytes InputTerminal(uint8_t id, uint16_t type, uint8_t channels, uint16_t channelConfig, uint8_t assoc)
{
    Bytes body{id};
    Put16(body, type);
    body.insert(body.end(), {assoc, channels});
    Put16(body, channelConfig);
    body.insert(body.end(), {0, 0});
    return ClassSpecific(CS_INTERFACE, 0x02, body);
}

// source is the id of the unit or terminal that feeds this one; these ids chain the units into a
// signal path.
Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint8_t assoc)
{
    Bytes body{id};
    Put16(body, type);
    body.insert(body.end(), {assoc, source, 0});
    return ClassSpecific(CS_INTERFACE, 0x03, body);
}

// Takes one control byte for the master channel and then one for each channel, so mono needs two
// entries and stereo three. The 1 in the body is the size of each entry; 0x03 offers mute and
// volume.
Bytes FeatureUnit(uint8_t id, uint8_t source, std::initializer_list<uint8_t> controls)
{
    Bytes body{id, source, 1};
    body.insert(body.end(), controls.begin(), controls.end());
    body.push_back(0);
    return ClassSpecific(CS_INTERFACE, 0x06, body);
}

Bytes MixerUnit(uint8_t id, std::initializer_list<uint8_t> sources, uint8_t channels)
{
    Bytes body{id, static_cast<uint8_t>(sources.size())};
    body.insert(body.end(), sources.begin(), sources.end());
    body.push_back(channels);
    // The zeros from here are the channel layout, the channel names, one byte of control bitmap
    // and the string number.
    Put16(body, 0);
    body.insert(body.end(), {0, 0, 0});
    return ClassSpecific(CS_INTERFACE, 0x04, body);
}

// Shares subtype 0x01 with AcHeader; a host tells the two apart by the subclass of the interface
// they follow.
Bytes AsGeneral(uint8_t terminalLink, uint16_t formatTag, uint8_t delay)
{
    Bytes body{terminalLink, delay};
    Put16(body, formatTag);
    return ClassSpecific(CS_INTERFACE, 0x01, body);
}

// Describes PCM with either a list of rates or a range. With {8000} the body is 5 + 3 bytes and
// the descriptor 11 long; lower and upper are then ignored.
Bytes FormatType1(uint8_t channels, uint8_t subframeSize, uint8_t bits, std::initializer_list<uint32_t> freqs,
                  uint32_t lower, uint32_t upper)
{
    Bytes body{1, channels, subframeSize, bits, static_cast<uint8_t>(freqs.size())};
    // A rate count of 0 announces a continuous range, which must be followed by its lower and
    // upper limits.
    if (freqs.size() == 0) {
        Put24(body, lower);
        Put24(body, upper);
    }
    for (uint32_t f : freqs) Put24(body, f);
    return ClassSpecific(CS_INTERFACE, 0x02, body);
}

// The low two bits of attributes must be 01 for isochronous transfer; the samples below use 0x05
// (asynchronous) and 0x09 (adaptive).
Bytes AsIsoEndpoint(uint8_t address, uint16_t maxPacket, uint8_t attributes)
{
    return Endpoint(address, attributes, maxPacket, 1, true);
}

Bytes EpGeneral(uint8_t attributes)
{
    return ClassSpecific(CS_ENDPOINT, 0x01, {attributes, 0, 0, 0});
}

// Announces one report descriptor (type 0x22). reportLength must equal the size of the report the
// device later returns, because the host asks for that many bytes.
Bytes Hid(uint16_t reportLength)
{
    Bytes b{9, 0x21};
    Put16(b, 0x0111);
    b.insert(b.end(), {0, 1, 0x22});
    Put16(b, reportLength);
    return b;
}

} // namespace UsbDescriptors

namespace UsbCatalogue {

using namespace UsbDescriptors;

namespace {

// An AudioStreaming interface: zero-bandwidth alternate setting 0 and one
// streaming alternate setting 1.
Bytes Streaming(uint8_t number, uint8_t terminalLink, const Bytes& format, uint8_t endpoint, uint16_t maxPacket,
                uint8_t endpointAttributes)
{
    // The format and endpoint pieces come after alternate setting 1 so that they belong to it;
    // setting 0 has no endpoint and thus reserves no bandwidth.
    return Concat({Interface(number, 0, 0, 1, 2, 0), Interface(number, 1, 1, 1, 2, 0), AsGeneral(terminalLink),
                   format, AsIsoEndpoint(endpoint, maxPacket, endpointAttributes), EpGeneral()});
}

// Tells the host that count interfaces from first on form one function. Needed where a device
// holds several functions with more than one interface each, as the webcam does.
Bytes Iad(uint8_t first, uint8_t count, uint8_t cls, uint8_t subClass)
{
    return {8, 0x0B, first, count, cls, subClass, 0, 0};
}

// Low half first: 333333 is 0x00051615 and becomes 15 16 05 00.
void Put32(Bytes& b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v & 0xFFFF));
    Put16(b, static_cast<uint16_t>(v >> 16));
}

// A VideoStreaming frame descriptor (MJPEG or uncompressed) with discrete
// frame intervals (100 ns units); the first interval is the default.
Bytes VideoFrame(uint8_t subtype, uint8_t index, uint16_t width, uint16_t height, std::initializer_list<uint32_t> intervals)
{
    // Counts two bytes a pixel, so 640x480 gives 614400. The same figure is used for MJPEG, where
    // it serves as an upper bound.
    const uint32_t frameSize = static_cast<uint32_t>(width) * height * 2;
    // 26 fixed bytes and four for each interval: one interval gives 30, two give 34.
    Bytes b{static_cast<uint8_t>(26 + 4 * intervals.size()), 0x24, subtype, index, 0};
    Put16(b, width);
    Put16(b, height);
    Put32(b, frameSize * 8 * 5);   // minimum bit rate: 5 frames/s
    // At 640x480 this is 614400 * 8 * 30 = 147456000 and fits 32 bits; frames of about 17.9
    // million bytes or more would wrap.
    Put32(b, frameSize * 8 * 30);  // maximum bit rate: 30 frames/s
    Put32(b, frameSize);
    // Reads the first element without a test, so the list of intervals must not be empty.
    Put32(b, *intervals.begin());
    b.push_back(static_cast<uint8_t>(intervals.size()));
    for (uint32_t interval : intervals) Put32(b, interval);
    return b;
}

// Boot-protocol report descriptors (HID 1.11, appendix B): the keyboard's
// 8-byte input report with its LED output report, the mouse's 3-byte report.
const Bytes kKeyboardReport{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
                            0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05,
                            0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91,
                            0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
                            0x81, 0x00, 0xC0};
const Bytes kMouseReport{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                         0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                         0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                         0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

// Taking the length from the table itself keeps the HID descriptor right when a report is edited.
uint16_t Length(const Bytes& b) { return static_cast<uint16_t>(b.size()); }

} // namespace

// The signal runs from microphone terminal 1 through feature unit 2 to USB terminal 3, to which
// streaming interface 1 links. The packet size of 16 is one millisecond of sound: 8 samples of 2
// bytes.
UsbDeviceSpec Microphone()
{
    UsbDeviceSpec s;
    s.name = "USB microphone";
    s.device = Device(0x1d6b, 0x0101);
    s.configurations.push_back(Configuration({
        Interface(0, 0, 0, 1, 1, 0, 3),
        AcHeader({1}, {InputTerminal(1, 0x0201, 1), FeatureUnit(2, 1, {0x03, 0x00}), OutputTerminal(3, 0x0101, 2)}),
        Streaming(1, 3, FormatType1(1, 2, 16, {8000}), 0x81, 16, 0x05),
    }));
    s.strings = {{1, "QRL Sim"}, {2, "USB Microphone"}, {3, "Microphone Control"}};
    // Endpoint address, channels, bytes a sample and rate; these have to agree with the streaming
    // endpoint above if the host is to read the sound correctly.
    s.sources = {{0x81, 1, 2, 8000}};
    return s;
}

// Holds two separate paths: playback through 1, 2, 3 to the headphones and capture through 4, 5, 6
// to USB. Interface 1 links to terminal 1 and interface 2 to terminal 6, each the USB end of its
// path. One millisecond at 48 kHz is 48 * 2 * 2 = 192 bytes in stereo and 96 in mono.
UsbDeviceSpec Headset()
{
    UsbDeviceSpec s;
    s.name = "USB headset";
    s.device = Device(0x1d6b, 0x0102);
    s.configurations.push_back(Configuration({
        Interface(0, 0, 0, 1, 1, 0, 3),
        AcHeader({1, 2}, {InputTerminal(1, 0x0101, 2, 0x0003), FeatureUnit(2, 1, {0x03, 0x00, 0x00}),
                          OutputTerminal(3, 0x0302, 2), InputTerminal(4, 0x0201, 1), FeatureUnit(5, 4, {0x03, 0x00}),
                          OutputTerminal(6, 0x0101, 5)}),
        Streaming(1, 1, FormatType1(2, 2, 16, {48000}), 0x01, 192, 0x09),
        Streaming(2, 6, FormatType1(1, 2, 16, {48000}), 0x82, 96, 0x05),
    }));
    s.strings = {{1, "QRL Sim"}, {2, "USB Headset"}, {3, "Headset Control"}};
    // Only the capture endpoint is listed, as the sound for the playback endpoint comes from the
    // host.
    s.sources = {{0x82, 1, 2, 48000}};
    return s;
}

// The descriptors announce one channel at 44100 or 48000 Hz, while the source entry below has two
// channels. The 192-byte packet fits the source: 48 stereo frames of 4 bytes each millisecond.
UsbDeviceSpec CaptureDevice()
{
    UsbDeviceSpec s;
    s.name = "USB capture device";
    s.device = Device(0x534d, 0x2109);
    s.configurations.push_back(Configuration({
        Interface(0, 0, 0, 1, 1, 0, 0),
        AcHeader({1}, {InputTerminal(1, 0x0201, 1), FeatureUnit(2, 1, {0x03, 0x00}), OutputTerminal(3, 0x0101, 2)}),
        Streaming(1, 3, FormatType1(1, 2, 16, {44100, 48000}), 0x81, 192, 0x05),
    }));
    s.strings = {{1, "QRL Sim"}, {2, "USB Capture"}};
    // What the device really sends: 16-bit stereo at 48 kHz.
    s.sources = {{0x81, 2, 2, 48000}};
    return s;
}

// Class 3, subclass 1, protocol 1 marks a boot keyboard; the mouse differs in protocol 2.
// Attribute 0x03 makes the endpoint an interrupt endpoint.
UsbDeviceSpec Keyboard()
{
    UsbDeviceSpec s;
    s.name = "USB keyboard";
    s.device = Device(0x1d6b, 0x0201);
    s.configurations.push_back(
        Configuration({Interface(0, 0, 1, 3, 1, 1), Hid(Length(kKeyboardReport)), Endpoint(0x81, 0x03, 8, 10)}));
    s.strings = {{1, "QRL Sim"}, {2, "USB Keyboard"}};
    // The first value is the number of the interface the report belongs to, as the two entries of
    // the receiver show.
    s.hidReports = {{0, kKeyboardReport}};
    return s;
}

UsbDeviceSpec Mouse()
{
    UsbDeviceSpec s;
    s.name = "USB mouse";
    s.device = Device(0x1d6b, 0x0202);
    s.configurations.push_back(
        Configuration({Interface(0, 0, 1, 3, 1, 2), Hid(Length(kMouseReport)), Endpoint(0x81, 0x03, 4, 10)}));
    s.strings = {{1, "QRL Sim"}, {2, "USB Mouse"}};
    s.hidReports = {{0, kMouseReport}};
    return s;
}

// One device with two HID interfaces, each with its own report and its own endpoint (0x81 and
// 0x82), so that key and mouse reports do not mix.
UsbDeviceSpec KeyboardMouseReceiver()
{
    UsbDeviceSpec s;
    s.name = "USB keyboard and mouse receiver";
    s.device = Device(0x1d6b, 0x0203);
    s.configurations.push_back(Configuration({Interface(0, 0, 1, 3, 1, 1), Hid(Length(kKeyboardReport)),
                                              Endpoint(0x81, 0x03, 8, 10), Interface(1, 0, 1, 3, 1, 2),
                                              Hid(Length(kMouseReport)), Endpoint(0x82, 0x03, 8, 10)}));
    s.strings = {{1, "QRL Sim"}, {2, "USB Receiver"}};
    s.hidReports = {{0, kKeyboardReport}, {1, kMouseReport}};
    return s;
}

// Interfaces 0 and 1 are video control and streaming, 2 and 3 audio control and streaming. The
// video descriptors are written out by hand here, so their ids, counts and totals must be kept
// consistent by hand as well.
UsbDeviceSpec WebcamWithMicrophone()
{
    using B = Bytes;
    // Video control: header, camera terminal 1, output terminal 2 (USB streaming).
    B cameraTerminal{18, 0x24, 0x02, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0A, 0x00, 0x00};
    // The 1 near the end is the source id and refers to the camera terminal; the terminal's own
    // id, 2, is what the streaming header links to.
    B vcOutput{9, 0x24, 0x03, 2, 0x01, 0x01, 0, 1, 0};
    // The header's total covers itself and both terminals: 13 + 18 + 9 = 40.
    const uint16_t vcTotal = static_cast<uint16_t>(13 + cameraTerminal.size() + vcOutput.size());
    // The last two bytes say that there is one streaming interface and that its number is 1.
    B vcHeader{13, 0x24, 0x01, 0x10, 0x01, static_cast<uint8_t>(vcTotal & 0xFF), static_cast<uint8_t>(vcTotal >> 8),
               0x00, 0x6C, 0xDC, 0x02, 1, 1};
    // Video streaming: input header; format 1 MJPEG with one 640x480 frame at
    // 30/s; format 2 uncompressed YUY2 with 640x480 at 30 or 15/s and 320x240
    // at 30/s.
    B mjpeg{11, 0x24, 0x06, 1, 1, 0, 1, 0, 0, 0, 0};
    B frame = VideoFrame(0x07, 1, 640, 480, {333333});
    B yuy2{27,   0x24, 0x04, 2,    2,    'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00, 0x80,
           0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71, 16,   1,    0,    0,    0,    0};
    // Frame indexes start again at 1 in each format, and the number of frames must match the count
    // in the format descriptor before them.
    B yuy2Vga = VideoFrame(0x05, 1, 640, 480, {333333, 666666});
    B yuy2Qvga = VideoFrame(0x05, 2, 320, 240, {333333});
    // Covers the input header and all format and frame descriptors: 15 + 11 + 30 + 27 + 34 + 30 =
    // 147. A new frame or format has to be added to this sum and to the configuration below.
    const uint16_t vsTotal =
        static_cast<uint16_t>(15 + mjpeg.size() + frame.size() + yuy2.size() + yuy2Vga.size() + yuy2Qvga.size());
    // Names endpoint 0x81, which alternate setting 1 must then provide, and the count of two
    // formats. The header has one control byte for each format, so its length of 15 changes with
    // that count.
    B vsHeader{15, 0x24, 0x01, 2, static_cast<uint8_t>(vsTotal & 0xFF), static_cast<uint8_t>(vsTotal >> 8), 0x81, 0, 2,
               0, 0, 0, 1, 0, 0};

    UsbDeviceSpec s;
    s.name = "USB webcam with microphone";
    // This class triple marks a device whose functions are grouped by interface association
    // descriptors, which is how hosts know to look for them.
    s.device = Device(0x1d6b, 0x0301, 0xEF, 0x02, 0x01);
    // The format descriptors stand under alternate setting 0 of interface 1, so a host can read
    // them before it opens the stream; setting 1 adds just the isochronous endpoint.
    s.configurations.push_back(Configuration({
        Iad(0, 2, 0x0E, 0x03),
        Interface(0, 0, 1, 0x0E, 0x01, 0x00), vcHeader, cameraTerminal, vcOutput, Endpoint(0x83, 0x03, 16, 8),
        B{5, 0x25, 0x03, 16, 0},
        Interface(1, 0, 0, 0x0E, 0x02, 0x00), vsHeader, mjpeg, frame, yuy2, yuy2Vga, yuy2Qvga,
        Interface(1, 1, 1, 0x0E, 0x02, 0x00), Endpoint(0x81, 0x05, 1024, 1),
        Iad(2, 2, 0x01, 0x01),
        Interface(2, 0, 0, 1, 1, 0),
        AcHeader({3}, {InputTerminal(1, 0x0201, 1), FeatureUnit(2, 1, {0x03, 0x00}), OutputTerminal(3, 0x0101, 2)}),
        Streaming(3, 3, FormatType1(1, 2, 16, {16000}), 0x84, 32, 0x05),
    }));
    s.strings = {{1, "QRL Sim"}, {2, "USB Webcam"}};
    s.sources = {{0x84, 1, 2, 16000}};
    // Repeats the formats, sizes and intervals of the descriptors above in the same order.
    s.videoFormats = {{V4L2_PIX_FMT_MJPEG, {{640, 480, {333333}}}},
                      {V4L2_PIX_FMT_YUYV, {{640, 480, {333333, 666666}}, {320, 240, {333333}}}}};
    return s;
}

// Class 0x08 with subclass 0x06 and protocol 0x50 is SCSI over bulk-only transport, which needs
// one bulk endpoint in each direction. 512 bytes is the high-speed bulk packet size.
UsbDeviceSpec MassStorage()
{
    UsbDeviceSpec s;
    s.name = "USB mass storage";
    s.device = Device(0x1d6b, 0x0401);
    s.configurations.push_back(Configuration(
        {Interface(0, 0, 2, 0x08, 0x06, 0x50), Endpoint(0x81, 0x02, 512, 0), Endpoint(0x02, 0x02, 512, 0)}));
    s.strings = {{1, "QRL Sim"}, {2, "USB Disk"}};
    return s;
}

// Class 0x09 appears in both the device and the interface descriptor; the interrupt endpoint is
// the one hubs use to report port changes.
UsbDeviceSpec Hub()
{
    UsbDeviceSpec s;
    s.name = "USB hub";
    s.device = Device(0x1d6b, 0x0501, 0x09, 0x00, 0x01);
    s.configurations.push_back(Configuration({Interface(0, 0, 1, 0x09, 0, 0), Endpoint(0x81, 0x03, 1, 12)}));
    s.strings = {{1, "QRL Sim"}, {2, "USB Hub"}};
    return s;
}

// Needs an exact, case-sensitive match. An unknown name returns false and leaves spec as it was.
bool Find(const std::string& shortName, UsbDeviceSpec& spec)
{
    // Holds functions rather than finished specs, so just the requested device is built, afresh on
    // each call, and a caller may change its copy freely.
    static const std::pair<const char*, UsbDeviceSpec (*)()> samples[] = {
        {"microphone", Microphone},
        {"headset", Headset},
        {"capture-device", CaptureDevice},
        {"keyboard", Keyboard},
        {"mouse", Mouse},
        {"keyboard-mouse-receiver", KeyboardMouseReceiver},
        {"webcam", WebcamWithMicrophone},
        {"mass-storage", MassStorage},
        {"hub", Hub},
    };
    for (const auto& [name, make] : samples)
        if (shortName == name) {
            spec = make();
            return true;
        }
    return false;
}

} // namespace UsbCatalogue
} // namespace SimBoard
