// The UAC gadget function set: the streams and formats read from an
// imported audio device, the UAC1 function written into the simulated
// configfs, the product id it makes, and the sound cards its transmitters
// are given.

#include "LogCapture.h"
#include "UsbFixture.h"
#include "simboard/GadgetConfigfs.h"
#include "usb/GadgetController.h"
#include "usb/UacDevice.h"
#include "usb/UacParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

namespace {

namespace D = SimBoard::UsbDescriptors;
using SimBoard::SoundCards;

// The path as the code under test sees it. The tests reach the real files through root, which maps
// it below the temporary system root.
const std::string FUNCTIONS = "/sys/kernel/config/usb_gadget/korvat_gadget/functions";

// An AudioStreaming interface: the zero-bandwidth setting and one setting
// with the format and the endpoints given.
D::Bytes Streaming(uint8_t number, const D::Bytes& format, std::initializer_list<D::Bytes> endpoints)
{
    // The order matters to a parser that walks the bytes: the format stands after its interface
    // setting and before the endpoints it applies to. Setting 0 has no endpoints, so a stream can
    // only come from setting 1, whose endpoint count must match the list.
    D::Bytes b = D::Concat({D::Interface(number, 0, 0, 1, 2, 0),
                            D::Interface(number, 1, static_cast<uint8_t>(endpoints.size()), 1, 2, 0),
                            D::AsGeneral(1), format});
    for (const D::Bytes& e : endpoints) b = D::Concat({b, e, D::EpGeneral()});
    return b;
}

// Interface 0 is the control interface, so the streaming interfaces passed in are numbered from 1.
// An empty list gives an audio device without any stream.
SimBoard::UsbDeviceSpec AudioDevice(uint16_t vendor, uint16_t product, std::initializer_list<D::Bytes> streaming)
{
    SimBoard::UsbDeviceSpec s;
    s.name = "test audio device";
    s.device = D::Device(vendor, product);
    D::Bytes config = D::Concat({D::Interface(0, 0, 0, 1, 1, 0),
                                 D::AcHeader({1}, {D::InputTerminal(1, 0x0201, 1), D::OutputTerminal(3, 0x0101, 1)})});
    for (const D::Bytes& b : streaming) config = D::Concat({config, b});
    s.configurations.push_back(D::Configuration({config}));
    s.strings = {{1, "QRL Test"}, {2, "Test Audio"}};
    return s;
}

// The tests follow one path: a device is plugged into the simulated board, UacDevice reads its
// streams and adds a function through the controller, and Attributes() reads back what arrived in
// configfs. CreateGadget has to come before AddFunctions, and EnableGadget before anything that
// needs the gadget's sound card.
class UacDeviceTest : public UsbTest::UsbFixture {
protected:
    // The six attributes of the one UAC1 function in configfs.
    std::map<std::string, std::string> Attributes() const
    {
        // Without a UAC1 function the map stays empty, which the failure test expects. The
        // functions directory itself must exist, since the iterator throws otherwise, so a gadget
        // has to be created first. With several functions the last one visited would overwrite the
        // others.
        std::map<std::string, std::string> values;
        for (const auto& entry : std::filesystem::directory_iterator(root.Host(FUNCTIONS))) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, 5, "uac1.") != 0) continue;
            for (const char* a : {"p_chmask", "p_srate", "p_ssize", "c_chmask", "c_srate", "c_ssize"}) {
                // Configfs values end in a newline, which is stripped so that the table can hold
                // bare numbers.
                std::string v = root.Read(FUNCTIONS + "/" + name + "/" + a);
                while (!v.empty() && v.back() == '\n') v.pop_back();
                values[a] = v;
            }
        }
        return values;
    }

    // Declared before the controller and therefore destroyed after it, so the controller's cleanup
    // still finds the simulated configfs.
    SimBoard::GadgetConfigfs configfs;
    GadgetController controller;
};

TEST_F(UacDeviceTest, OneFunctionMirrorsTheDevicesFormats)
{
    using A = std::map<std::string, std::string>;
    const auto mono16k48k = D::FormatType1(1, 2, 16, {16000, 48000});
    // Directions cross over: the device's IN endpoints (0x81) fill the p_ values, because the
    // gadget plays the microphone to the host, and its OUT endpoints (0x01) fill the c_ values. A
    // direction without a stream gets mask 0 but keeps 48000 Hz and 2 bytes.
    struct Case {
        const char* what;
        SimBoard::UsbDeviceSpec device;
        A attributes;
        // For the headset 48000 >> 8 is 187, so capture gives 3 * 2 * 187 = 1122, playback 1 * 2 *
        // 187 = 374, and the sum is 1496. A direction with mask 0 adds nothing. The type bit is
        // ored in, not added: 1496 becomes 1500, while 374 already has that bit and stays.
        uint16_t uacId; // (c_chmask c_ssize (c_srate >> 8) + p_chmask p_ssize (p_srate >> 8)) & 0xffff
    } cases[] = {
        {"headset", SimBoard::UsbCatalogue::Headset(),
         A{{"p_chmask", "1"}, {"p_srate", "48000"}, {"p_ssize", "2"}, {"c_chmask", "3"}, {"c_srate", "48000"},
           {"c_ssize", "2"}},
         1496},
        {"discrete rates: the last", AudioDevice(0x1234, 0x0001, {Streaming(1, mono16k48k, {D::AsIsoEndpoint(0x81, 96)})}),
         A{{"p_chmask", "1"}, {"p_srate", "48000"}, {"p_ssize", "2"}, {"c_chmask", "0"}, {"c_srate", "48000"},
           {"c_ssize", "2"}},
         374},
        {"continuous range: the upper end",
         AudioDevice(0x1234, 0x0002,
                     {Streaming(1, D::FormatType1(2, 2, 16, {}, 8000, 48000), {D::AsIsoEndpoint(0x81, 192)})}),
         A{{"p_chmask", "3"}, {"p_srate", "48000"}, {"p_ssize", "2"}, {"c_chmask", "0"}, {"c_srate", "48000"},
           {"c_ssize", "2"}},
         1122},
        {"24-bit: three bytes",
         AudioDevice(0x1234, 0x0003,
                     {Streaming(1, D::FormatType1(2, 3, 24, {44100}), {D::AsIsoEndpoint(0x01, 288, 0x09)})}),
         A{{"p_chmask", "0"}, {"p_srate", "48000"}, {"p_ssize", "2"}, {"c_chmask", "3"}, {"c_srate", "44100"},
           {"c_ssize", "3"}},
         1548},
        {"the last format of the last stream with one",
         AudioDevice(0x1234, 0x0004,
                     {Streaming(1, D::FormatType1(1, 2, 16, {8000}), {D::AsIsoEndpoint(0x81, 16)}),
                      Streaming(2, D::FormatType1(2, 2, 16, {32000}), {D::AsIsoEndpoint(0x82, 128)}),
                      Streaming(3, D::Bytes{}, {D::AsIsoEndpoint(0x83, 192)})}),
         A{{"p_chmask", "3"}, {"p_srate", "32000"}, {"p_ssize", "2"}, {"c_chmask", "0"}, {"c_srate", "48000"},
           {"c_ssize", "2"}},
         750},
        {"no streams: both masks 0", AudioDevice(0x1234, 0x0005, {}),
         A{{"p_chmask", "0"}, {"p_srate", "48000"}, {"p_ssize", "2"}, {"c_chmask", "0"}, {"c_srate", "48000"},
           {"c_ssize", "2"}},
         0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Empty();
        ASSERT_TRUE(Host().Plug("1-1.2", c.device));
        libusb_device_descriptor d{};
        // The raw descriptor has the same 18-byte layout as libusb's struct, and its little-endian
        // ids come out right on a little-endian host. Taking the ids from the bytes keeps them in
        // step with the table.
        std::memcpy(&d, c.device.device.data(), sizeof d);
        const UsbDeviceId_t id{d.idVendor, d.idProduct};
        ASSERT_EQ(0, controller.CreateGadget());
        UacDevice uac(controller);
        ASSERT_TRUE(uac.AddFunctions({id}));
        EXPECT_EQ(c.attributes, Attributes());
        // The function's own type (4) first, then the formats' id.
        EXPECT_EQ(USB_DEVICE_TYPE_AUDIO | c.uacId, controller.GetProductId());
        ASSERT_EQ(1u, uac.GetConfigs().size());
        EXPECT_EQ(id, uac.GetConfigs()[0].id);
        // The controller outlives the round, so the gadget must go before the next case creates
        // its own.
        ASSERT_EQ(0, controller.RemoveGadget());
    }
}

// For this id pair the product id is not derived from the formats. Its stereo 48 kHz microphone
// would otherwise give 1122 | 4 = 1126.
TEST_F(UacDeviceTest, TheMeetingCameraKeepsItsOwnIds)
{
    ASSERT_TRUE(Host().Plug("1-1.2", AudioDevice(0x046d, 0x0867, {Streaming(1, D::FormatType1(2, 2, 16, {48000}),
                                                                            {D::AsIsoEndpoint(0x81, 192)})})));
    ASSERT_EQ(0, controller.CreateGadget());
    UacDevice uac(controller);
    ASSERT_TRUE(uac.AddFunctions({{0x046d, 0x0867}}));
    EXPECT_EQ(0x046d, controller.GetVendorId());
    EXPECT_EQ(0x0867, controller.GetProductId());
    ASSERT_EQ(0, controller.EnableGadget());
    // The ids must also reach the files the kernel would read; the six characters leave out the
    // trailing newline.
    EXPECT_EQ("0x046d", root.Read("/sys/kernel/config/usb_gadget/korvat_gadget/idVendor").substr(0, 6));
    EXPECT_EQ("0x0867", root.Read("/sys/kernel/config/usb_gadget/korvat_gadget/idProduct").substr(0, 6));
}

TEST_F(UacDeviceTest, ADeviceThatCannotBeOpenedFailsTheSet)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Headset()));
    // The device stays listed but its open fails, so the failure comes from reading the
    // descriptors and not from a missing device.
    Host().FailOpen("1-1.2", LIBUSB_ERROR_ACCESS);
    TestSupport::LogCapture log("qrl.uacDevice");
    ASSERT_EQ(0, controller.CreateGadget());
    UacDevice uac(controller);
    // The failure leaves nothing half done: no config is kept and no function directory is
    // written.
    EXPECT_FALSE(uac.AddFunctions({{0x1d6b, 0x0102}}));
    EXPECT_TRUE(log.Contains("Start Uac Parser fail"));
    EXPECT_TRUE(uac.GetConfigs().empty());
    EXPECT_TRUE(Attributes().empty());
    // Not plugged at all: the same.
    EXPECT_FALSE(uac.AddFunctions({{0x1d6b, 0x0999}}));
}

TEST_F(UacDeviceTest, EveryIsochronousEndpointIsAStreamOfItsDirection)
{
    // A speaker with an IN synchronisation endpoint beside its OUT endpoint.
    ASSERT_TRUE(Host().Plug("1-1.2", AudioDevice(0x1234, 0x0010,
                                                 {Streaming(1, D::FormatType1(2, 2, 16, {48000}),
                                                            {D::AsIsoEndpoint(0x01, 192, 0x05),
                                                             D::Endpoint(0x81, 0x01, 3, 1, true)})})));
    UacParser parser;
    // The parser goes by transfer type and direction bit alone. Endpoint 0x81 has bit 7 set and is
    // isochronous, so it counts as a microphone stream although it carries no sound, and
    // SupportsMicrophone() becomes true.
    ASSERT_TRUE(parser.Start(0x1234, 0x0010));
    ASSERT_EQ(1u, parser.GetSpeakerStreams().size());
    ASSERT_EQ(1u, parser.GetMicStreams().size());
    const AudioStreamInfo& sync = parser.GetMicStreams()[0];
    EXPECT_EQ(0x81, sync.endpoint);
    EXPECT_EQ(1, sync.interface);
    EXPECT_EQ(1, sync.alternateSetting);
    EXPECT_EQ(3, sync.maxPacketSize);
    // The format belongs to the alternate setting, so both endpoints get it: the synchronisation
    // stream also shows the speaker's two channels.
    ASSERT_EQ(1u, sync.formats.size());
    EXPECT_EQ(2, sync.formats[0].channels);
    EXPECT_TRUE(parser.SupportsMicrophone());
    EXPECT_TRUE(parser.SupportsSpeaker());
}

TEST_F(UacDeviceTest, FormatDescriptorsAreReadOnlyAsFarAsTheyGo)
{
    TestSupport::LogCapture log("qrl.UacParser", true);
    UacParser parser;
    struct Case {
        const char* what;
        D::Bytes descriptor;
        std::vector<uint32_t> rates;
        uint32_t lower, upper;
    } cases[] = {
        {"two discrete rates", D::FormatType1(1, 2, 16, {16000, 48000}), {16000, 48000}, 0, 0},
        {"a continuous range", D::FormatType1(2, 3, 24, {}, 8000, 96000), {}, 8000, 96000},
    };
    for (const Case& c : cases) {
        for (size_t length = 0; length <= c.descriptor.size(); ++length) {
            SCOPED_TRACE(std::string(c.what) + ", bytes " + std::to_string(length));
            // A fresh stream for each length, so that a format added in an earlier round cannot be
            // taken for one of this round.
            AudioStreamInfo stream;
            // Exactly the bytes given, so that the sanitizer sees any read past them.
            std::vector<uint8_t> bytes(c.descriptor.begin(), c.descriptor.begin() + static_cast<long>(length));
            // At length 0 the vector's data() may be null, so the parser has to check the size
            // before it reads anything.
            parser.ParseAsFormatType(stream, bytes.data(), bytes.size());
            if (length < c.descriptor.size()) {
                EXPECT_TRUE(stream.formats.empty());
                continue;
            }
            ASSERT_EQ(1u, stream.formats.size());
            EXPECT_EQ(c.rates, stream.formats[0].rates);
            EXPECT_EQ(c.lower, stream.formats[0].lowerRate);
            EXPECT_EQ(c.upper, stream.formats[0].upperRate);
            // A continuous format has no discrete rates and chooses its upper end, here 96000; a
            // discrete one chooses the last listed rate, here 48000.
            EXPECT_EQ(c.rates.empty() ? c.upper : c.rates.back(), stream.formats[0].ChosenRate());
        }
    }
    AudioStreamInfo stream;
    D::Bytes typeII = D::FormatType1(1, 2, 16, {48000});
    // Byte 3 holds the format type. The descriptor is otherwise complete and valid, so the type
    // alone makes the parser refuse it.
    typeII[3] = 2;
    parser.ParseAsFormatType(stream, typeII.data(), typeII.size());
    EXPECT_TRUE(stream.formats.empty());
    EXPECT_TRUE(log.Contains("not support format type 2"));
}

TEST_F(UacDeviceTest, ManyChannelsMakeAFullMaskAndASixteenBitId)
{
    // 255 channels: the mask stops at 32 channels and the id keeps 16 bits.
    ASSERT_TRUE(Host().Plug("1-1.2", AudioDevice(0x1234, 0x0020, {Streaming(1, D::FormatType1(255, 2, 16, {48000}),
                                                                              {D::AsIsoEndpoint(0x81, 1023)})})));
    ASSERT_EQ(0, controller.CreateGadget());
    UacDevice uac(controller);
    ASSERT_TRUE(uac.AddFunctions({{0x1234, 0x0020}}));
    // Modulo 65536, 0xffffffff counts as -1, so the product is -(2 * 187) = -374, which is 65162.
    // With the type bit the product id is 65166. The 64-bit factor keeps the full product until
    // the mask is applied.
    const uint16_t uacId = static_cast<uint16_t>((uint64_t{0xffffffff} * 2 * (48000 >> 8)) & 0xffff);
    EXPECT_EQ(USB_DEVICE_TYPE_AUDIO | uacId, controller.GetProductId());
}

TEST_F(UacDeviceTest, TheCardsAreFoundByTheirDevices)
{
    // Without cards: the defaults.
    {
        UacFunction f(UacFuncConfig{});
        EXPECT_EQ("hw:1,0", f.FindSinkSoundDevicePath("UAC1Gadget"));
        EXPECT_EQ("hw:0,0", f.FindSrcSoundDevicePath(0x1d6b, 0x0102));
        // When no mixer has the name, the result is the number of cards: 0 here, and 3 below with
        // three cards. A caller cannot tell the 0 from a match on card 0.
        EXPECT_EQ(0, UacFunction::GetSinkCardID("UAC1_Gadget"));
    }
    // Card 0 another microphone, card 1 the headset, card 2 the gadget's.
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::Microphone()));
    // The plug order fixes the card numbers. On card 1 the headset's answer differs from the
    // source default hw:0,0, and on card 2 the gadget's differs from the sink default hw:1,0, so a
    // lookup that fell back to a default would show.
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Headset()));
    ASSERT_EQ(0, controller.CreateGadget());
    UacDevice uac(controller);
    ASSERT_TRUE(uac.AddFunctions({{0x1d6b, 0x0102}}));
    ASSERT_EQ(0, controller.EnableGadget());
    ASSERT_EQ(2, SoundCards::Instance().Find(SoundCards::GADGET_ID));
    UacFunction f(uac.GetConfigs()[0]);
    EXPECT_EQ(2, UacFunction::GetSinkCardID("UAC1_Gadget"));
    EXPECT_EQ(3, UacFunction::GetSinkCardID("No Such Mixer"));
    // This lookup goes by card id, the one before by mixer name, hence the two spellings of the
    // gadget's name.
    EXPECT_EQ("hw:2,0", f.FindSinkSoundDevicePath("UAC1Gadget"));
    EXPECT_EQ("hw:1,0", f.FindSrcSoundDevicePath(0x1d6b, 0x0102));
    EXPECT_EQ("hw:0,0", f.FindSrcSoundDevicePath(0x1d6b, 0x0101));
    EXPECT_EQ("hw:0,0", f.FindSrcSoundDevicePath(0x1d6b, 0x0999)); // not plugged: the default
}

TEST_F(UacDeviceTest, EnabledFunctionsCarryBothDirectionsUntilCleared)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Headset()));
    ASSERT_EQ(0, controller.CreateGadget());
    UacDevice uac(controller);
    ASSERT_TRUE(uac.AddFunctions({{0x1d6b, 0x0102}}));
    ASSERT_EQ(0, controller.EnableGadget());
    // The transmitters open the gadget's card, which exists only once the gadget is bound, so this
    // has to follow EnableGadget.
    ASSERT_TRUE(uac.EnableFunctions());
    const int gadget = SoundCards::Instance().Find(SoundCards::GADGET_ID);
    ASSERT_EQ(1, gadget);

    // The headset's microphone tone reaches the host; the host's audio the headset.
    std::vector<uint8_t> sent(9600 * 4);
    // 253 is no multiple of the 4-byte frame, so a lost, repeated or shifted frame breaks the
    // pattern and the comparison fails.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i % 253);
    ASSERT_TRUE(SoundCards::Instance().Feed(gadget, 0, sent));
    // The audio moves on other threads, so the test waits for the amount first. The comparison
    // after it then also shows that nothing extra was played.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return SoundCards::Instance().Played(0, 0).size() >= sent.size(); }));
    EXPECT_EQ(sent, SoundCards::Instance().Played(0, 0));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return SoundCards::Instance().Played(gadget, 0).size() >= 4800 * 2; }));
    // The tone keeps running, so one copy is taken and the expected tone is made to its length:
    // mono with 2 bytes a sample gives size / 2 frames.
    const std::vector<uint8_t> heard = SoundCards::Instance().Played(gadget, 0);
    const SimBoard::SoundPcmSpec mic{0, true, 1, 48000, 16, true};
    EXPECT_EQ(SoundCards::Tone(mic, 2, 0, static_cast<unsigned>(heard.size() / 2)), heard);

    uac.ClearFunctions();
    // Counted only after ClearFunctions, so that whatever was still played before the stop is not
    // mistaken for new audio.
    const size_t after = SoundCards::Instance().Played(0, 0).size();
    ASSERT_TRUE(SoundCards::Instance().Feed(gadget, 0, sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nothing may move meanwhile
    EXPECT_EQ(after, SoundCards::Instance().Played(0, 0).size());
}

} // namespace
