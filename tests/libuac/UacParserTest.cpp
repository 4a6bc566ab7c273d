// The descriptor parser on descriptor fixtures: routes, stream interfaces,
// refused devices, the format queries, and every fixture cut short.

#include "UacFixture.h"

#include "usb/libusb_backend.h"

#include <functional>

namespace UacTest {
namespace {

using namespace uac;

// Feeds device descriptors, whole or damaged, to uac_scan_device and checks what it returns,
// throws and logs. Scan plugs a device spec into the simulated host, parses it and packs the three
// outcomes into a Scanned, so the tests compare plain values. A table drives the topology and
// malformed-descriptor cases, two further tests check terminal type matching and the format
// queries, and the last one cuts whole configurations short. The simulated host is a shared
// singleton, so Scan resets it on entry; after a throw ac stays null and error holds the text.
struct Scanned {
    std::shared_ptr<uac_audio_control> ac;
    std::string error;
    std::string log;
};

Scanned Scan(const SimBoard::UsbDeviceSpec& spec)
{
    // The host is shared by all scans, and the device count of 1 below holds only if nothing from
    // an earlier scan is still plugged in.
    auto& host = SimBoard::UsbHost::Instance();
    host.Reset();
    host.Plug("1-1", spec);
    libusb_device** list = nullptr;
    EXPECT_EQ(UsbBackend::GetDeviceList(nullptr, &list), 1);
    Scanned s;
    StartLog();
    // A refused device is an ordinary result here, so the exception text becomes data and the log
    // is still collected on that path.
    try {
        s.ac = uac_scan_device(list[0]);
    } catch (const std::exception& e) {
        s.error = e.what();
    }
    s.log = TakeLog();
    // The list goes only after the parse, which works on list[0]. The parsed result is read by the
    // callers after this point.
    UsbBackend::FreeDeviceList(list, 1);
    return s;
}

// One row of the table. The error text is compared whole, while the logged text need only occur
// somewhere in the log, so a row can pin the one message it cares about.
struct ParseCase {
    const char* name;
    // A function rather than a finished spec, so the descriptors are built inside the loop, under
    // the row's trace.
    std::function<SimBoard::UsbDeviceSpec()> device;
    const char* error;         // empty: parses
    const char* logged;        // a message the parse writes
    // May be null. It runs only when a parsed device exists, so it can dereference the result
    // freely.
    std::function<void(const uac_audio_control&)> check;
};

class UacParserTest : public UacFixture {};

TEST_F(UacParserTest, DescriptorFixtures)
{
    const ParseCase cases[] = {
        {"microphone", SimBoard::UsbCatalogue::Microphone, "", "audio route chain : out 3 < unit 2 < in 1",
         [](const uac_audio_control& ac) {
             // A failed ASSERT returns from this lambda alone; the remaining rows still run.
             ASSERT_EQ(ac.routes.size(), 1u);
             // A wanted type with a zero low byte asks for a whole family: 0x0200 is met by an
             // input terminal such as 0x0201.
             EXPECT_TRUE(ac.routes[0].has_terminal(0x0200));
             EXPECT_TRUE(ac.routes[0].has_terminal(0x0101));
             EXPECT_TRUE(ac.routes[0].has_terminal(0x0300)); // its family takes 0x0101 and 0x0201
             EXPECT_FALSE(ac.routes[0].has_terminal(0x0400));
             EXPECT_EQ(ac.bcdADC, 0x0100);
             EXPECT_EQ(ac.iInterface, 3);
             ASSERT_EQ(ac.streams.size(), 1u);
             ASSERT_EQ(ac.streams[0].altsettings.size(), 1u);
             const uac_altsetting& alt = ac.streams[0].altsettings[0];
             EXPECT_EQ(alt.bTerminalLink, 3);
             // Bit 7 marks the IN direction and the low bits give the endpoint number: 0x81 is IN
             // endpoint 1.
             EXPECT_EQ(alt.bEndpointAddress, 0x81);
             EXPECT_EQ(alt.wMaxPacketSize, 16);
             // The low two bits hold the transfer type, and 1 is isochronous; the bulk row further
             // down uses 2.
             EXPECT_EQ(alt.bmAttributes, 0x01);
             EXPECT_EQ(alt.format->tSamFreq, std::vector<uint32_t>{8000});
         }},
        {"a mixer unit ends its branch",
         [] {
             // The route is walked from output terminal 3 back towards its sources. Mixer 5 names
             // terminal 1 as its input, but the walk stops at the mixer; the newline in the
             // expected log pins that nothing follows unit 5.
             return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0),
                                 D::AcHeader({}, {D::InputTerminal(1, 0x0201, 1), D::MixerUnit(5, {1}),
                                                  D::OutputTerminal(3, 0x0101, 5)})});
         },
         "", "audio route chain : out 3 < unit 5\n",
         [](const uac_audio_control& ac) {
             ASSERT_EQ(ac.routes.size(), 1u);
             EXPECT_FALSE(ac.routes[0].has_terminal(0x0201));
         }},
        {"an unknown source id",
         [] {
             // Output terminal 3 names source 9, which no descriptor carries. The route is kept
             // with its root alone and the log reports the topology, instead of the device being
             // refused.
             return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0),
                                 D::AcHeader({}, {D::InputTerminal(1, 0x0201, 1), D::OutputTerminal(3, 0x0101, 9)})});
         },
         "", "audio route chain : out 3 <- This topology looks invalid, not ending with the Terminal.\n",
         [](const uac_audio_control& ac) { EXPECT_TRUE(ac.routes[0].root().children.empty()); }},
        {"feature units feeding each other",
         [] {
             // Unit 2 takes its input from unit 4 and unit 4 from unit 2. The walk has to notice
             // that it is back at unit 2, or it would never return; the log shows both units once
             // and then the complaint.
             return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0),
                                 D::AcHeader({}, {D::FeatureUnit(2, 4, {0}), D::FeatureUnit(4, 2, {0}),
                                                  D::OutputTerminal(3, 0x0101, 2)})});
         },
         "", "out 3 < unit 2 < unit 4 <- This topology looks invalid", nullptr},
        {"a streaming interface the header does not name",
         [] {
             // The header lists interface 2, but the streaming descriptors belong to interface 3.
             return AudioDevice({MicControl({2}), ZeroBandwidth(3), StreamingAlt(3, 1, D::FormatType1(1, 2, 16, {48000}))});
         },
         "", "This AudioStreaming interface is not part of current AudioControl.",
         [](const uac_audio_control& ac) {
             // The stream entry comes from the header's list, so interface 2 is present without
             // settings and interface 3 is not added.
             ASSERT_EQ(ac.streams.size(), 1u);
             EXPECT_EQ(ac.streams[0].interface_number, 2);
             EXPECT_TRUE(ac.streams[0].altsettings.empty());
         }},
        {"an alternate setting without FORMAT_TYPE",
         [] {
             // Alternate setting 1 has a general descriptor and an endpoint but no format, so it
             // is dropped, and parsing must still reach setting 2.
             return AudioDevice({MicControl(), ZeroBandwidth(1),
                                 D::Concat({D::Interface(1, 1, 1, 1, 2, 0), D::AsGeneral(3), D::AsIsoEndpoint(0x81, 96),
                                            D::EpGeneral()}),
                                 StreamingAlt(1, 2, D::FormatType1(1, 2, 16, {48000}))});
         },
         "", "parsing altsetting=2 descriptor...",
         [](const uac_audio_control& ac) {
             ASSERT_EQ(ac.streams[0].altsettings.size(), 1u);
             // The surviving setting sits at index 0 although its number is 2: a position in
             // altsettings is not an alternate setting number.
             EXPECT_EQ(ac.streams[0].altsettings[0].bAlternateSetting, 2);
         }},
        {"a bulk endpoint",
         [] {
             // Attributes 0x02 make this endpoint bulk. The setting is skipped with a message, and
             // the device as a whole still parses.
             return AudioDevice({MicControl(), ZeroBandwidth(1),
                                 D::Concat({D::Interface(1, 1, 1, 1, 2, 0), D::AsGeneral(3),
                                            D::FormatType1(1, 2, 16, {48000}), D::Endpoint(0x81, 0x02, 64)})});
         },
         "", "Unsupported transfer type.",
         [](const uac_audio_control& ac) { EXPECT_TRUE(ac.streams[0].altsettings.empty()); }},
        {"two endpoints",
         [] {
             // The third interface argument is the endpoint count. Unlike the bulk case, a count
             // of 2 refuses the whole device.
             return AudioDevice({MicControl(), ZeroBandwidth(1),
                                 D::Concat({D::Interface(1, 1, 2, 1, 2, 0), D::AsGeneral(3),
                                            D::FormatType1(1, 2, 16, {48000}), D::AsIsoEndpoint(0x81, 96),
                                            D::AsIsoEndpoint(0x02, 96)})});
         },
         "Invalid number of endpoints in this interface(1): 2", "", nullptr},
        {"no AudioControl", SimBoard::UsbCatalogue::Keyboard, "Invalid device", "", nullptr},
        {"AudioStreaming first",
         [] {
             // The same kinds of interface parse when the control interface leads; here only the
             // order differs, and the error equals that of a device without any AudioControl.
             return AudioDevice({ZeroBandwidth(1), StreamingAlt(1, 1, D::FormatType1(1, 2, 16, {48000})), MicControl()});
         },
         "Invalid device", "", nullptr},
        {"no class-specific data",
         [] { return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0)}); },
         "no extra data available for a given interface: bInterfaceNumber=0", "", nullptr},
        {"something other than a header first",
         [] { return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0), D::InputTerminal(1, 0x0201, 1)}); },
         "expected a HEADER first but got an invalid descriptor sizeof(12) 36:2", "", nullptr},
        {"a header counting more interfaces than it holds",
         [] {
             D::Bytes control = MicControl({1});
             // The interface descriptor takes 9 bytes and bInCollection is byte 7 of the header
             // after it. With one interface the header is 8 + 1 = 9 bytes long, so a count of 200
             // claims 199 bytes too many, and the parser must go by the length.
             control[9 + 7] = 200; // bInCollection
             return AudioDevice({control, ZeroBandwidth(1), StreamingAlt(1, 1, D::FormatType1(1, 2, 16, {48000}))});
         },
         "", "got HEADER descriptor. sizeof(9)",
         [](const uac_audio_control& ac) { EXPECT_EQ(ac.streams.size(), 1u); }},
        {"an input terminal too short for its fields",
         [] {
             D::Bytes terminal = D::InputTerminal(1, 0x0201, 1);
             terminal.resize(8);
             // The length byte is lowered along with the data, so the descriptor agrees with
             // itself and the next one starts where expected. What fails is the 12 bytes an input
             // terminal needs.
             terminal[0] = 8;
             return AudioDevice({D::Interface(0, 0, 0, 1, 1, 0),
                                 D::AcHeader({}, {terminal, D::OutputTerminal(3, 0x0101, 1)})});
         },
         "", "Bad descriptor size, exceeds remaining bytes 8 < 12",
         [](const uac_audio_control& ac) {
             EXPECT_TRUE(ac.input_terminals.empty());
             EXPECT_TRUE(ac.output_terminals.empty()); // the walk ended there
         }},
        {"a format counting more frequencies than it holds",
         [] {
             D::Bytes format = D::FormatType1(1, 2, 16, {44100, 48000});
             // Two frequencies of 3 bytes make the descriptor 8 + 6 = 14 bytes long, while a count
             // of 9 would need 35. The two that are there are kept.
             format[7] = 9; // bSamFreqType
             return AudioDevice({MicControl(), ZeroBandwidth(1), StreamingAlt(1, 1, format)});
         },
         "", "supported freq 48000",
         [](const uac_audio_control& ac) {
             EXPECT_EQ(ac.streams[0].altsettings[0].format->tSamFreq, (std::vector<uint32_t>{44100, 48000}));
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Scanned s = Scan(c.device());
        EXPECT_EQ(s.error, c.error) << s.log;
        EXPECT_NE(s.log.find(c.logged), std::string::npos) << s.log;
        // After an unexpected refusal the error comparison has already failed; the test on s.ac
        // keeps the check from dereferencing null.
        if (c.check && s.ac) c.check(*s.ac);
    }
}

TEST_F(UacParserTest, TerminalTypeFamilies)
{
    // A wanted type with a nonzero low byte must match exactly, so 0x0202 does not meet 0x0201,
    // while one with a zero low byte takes its family. 0x0300 reaches further and also takes
    // 0x0101 and 0x0201, but not 0x0401.
    const struct {
        uint16_t type, wanted;
        bool matches;
    } cases[] = {
        {0x0201, 0x0201, true},  {0x0202, 0x0201, false}, {0x0201, 0x0200, true}, {0x0101, 0x0200, false},
        {0x0101, 0x0300, true},  {0x0201, 0x0300, true},  {0x0302, 0x0300, true}, {0x0401, 0x0300, false},
        {0x0603, 0x0600, true},  {0x0101, 0x0100, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uac_terminal_type_matches(c.type, c.wanted), c.matches) << std::hex << c.type << " " << c.wanted;
}

TEST_F(UacParserTest, FormatQueries)
{
    // The settings overlap on purpose. Settings 1 and 3 share a format and differ in packet size,
    // setting 2 alone has one channel, and setting 4 gives a continuous range from 8000 to 96000
    // Hz instead of a list.
    const Scanned s = Scan(AudioDevice({
        MicControl(), ZeroBandwidth(1),
        StreamingAlt(1, 1, D::FormatType1(2, 2, 16, {48000, 44100})),
        StreamingAlt(1, 2, D::FormatType1(1, 3, 24, {44100})),
        StreamingAlt(1, 3, D::FormatType1(2, 2, 16, {48000}), 384),
        StreamingAlt(1, 4, D::FormatType1(2, 4, 32, {}, 8000, 96000)),
    }));
    ASSERT_TRUE(s.ac) << s.error;
    const uac_streaming_interface& stream = s.ac->streams.at(0);
    EXPECT_EQ(stream.get_format_types(), std::vector<uint16_t>{1});
    // The settings have 2, 1, 2 and 2 channels; the query returns each value once, in ascending
    // order.
    EXPECT_EQ(stream.get_channels(1), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(stream.get_bit_resolutions(1), (std::vector<uint8_t>{16, 24, 32}));
    // The continuous range adds just its two ends, 8000 and 96000. The rates 44100 and 48000 each
    // occur in two settings and are listed once.
    EXPECT_EQ(stream.get_sampling_freqs(1), (std::vector<uint32_t>{8000, 44100, 48000, 96000}));
    EXPECT_TRUE(stream.get_channels(2).empty());

    // A tag of -1 accepts any format. Settings 1, 3 and 4 can all carry two channels at 48000 Hz,
    // and the first one wins.
    auto any = stream.find_format(-1, 2, 48000);
    ASSERT_TRUE(any);
    // The result echoes the requested tag rather than the tag 1 of the setting found: -1 in 16
    // bits is 0xFFFF.
    EXPECT_EQ(any->format_tag, 0xFFFF);
    EXPECT_EQ(any->alt_setting, 1);
    EXPECT_EQ(any->channels, 2);
    EXPECT_EQ(any->subframe_size, 2);
    EXPECT_EQ(any->bit_resolution, 16);
    // This tells setting 1 from setting 3, whose packets hold 384 bytes. 48 frames of 4 bytes, one
    // millisecond at 48000 Hz, make 192.
    EXPECT_EQ(any->max_packet_size, 192);
    EXPECT_EQ(any->sampling_freq, 48000u);

    auto ranged = stream.find_format(1, 2, 22050); // only the continuous range holds it
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->alt_setting, 4);
    EXPECT_EQ(ranged->format_tag, 1);
    // For a continuous range the default is the upper end. Setting 4 is at index 3.
    EXPECT_EQ(stream.altsettings[3].format->default_frequency(), 96000u);
    // One channel exists only in setting 2, which offers 44100 Hz alone.
    EXPECT_FALSE(stream.find_format(1, 1, 48000));
    EXPECT_FALSE(stream.find_format(2, 2, 48000));
}

// Every fixture cut at every length parses or raises; ASan checks that
// nothing is read past the bytes.
TEST_F(UacParserTest, EveryFixtureCutShort)
{
    const std::vector<SimBoard::UsbDeviceSpec> fixtures = {
        SimBoard::UsbCatalogue::Microphone(), SimBoard::UsbCatalogue::Headset(),
        SimBoard::UsbCatalogue::CaptureDevice(), SimBoard::UsbCatalogue::WebcamWithMicrophone(),
        SimBoard::UsbCatalogue::KeyboardMouseReceiver(),
        AudioDevice({MicControl(), ZeroBandwidth(1), StreamingAlt(1, 1, D::FormatType1(2, 2, 16, {}, 8000, 48000))}),
    };
    // Both counts must end above zero; otherwise a parser that refused every cut, or accepted
    // every one, would pass unnoticed.
    int parsed = 0, refused = 0;
    for (const auto& fixture : fixtures) {
        const std::vector<uint8_t> whole = fixture.configurations[0];
        // The bounds are inclusive, so the sweep covers the empty configuration and the uncut one.
        for (size_t length = 0; length <= whole.size(); ++length) {
            // A new copy for each length keeps the fixture whole, and only the first configuration
            // is shortened.
            SimBoard::UsbDeviceSpec cut = fixture;
            cut.configurations[0].assign(whole.begin(), whole.begin() + static_cast<long>(length));
            const Scanned s = Scan(cut);
            (s.ac ? parsed : refused)++;
        }
    }
    EXPECT_GT(parsed, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace UacTest
