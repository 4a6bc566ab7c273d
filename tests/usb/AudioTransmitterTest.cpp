// The audio transmitter between two simulated sound cards: the imported
// device's card 0 and the gadget's card 1 ("Mic": 0 -> 1, "Spk": 1 -> 0),
// the PCM copy, the volume and switch mirror, its threads and its failures.

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "WaitFor.h"
#include "simboard/SoundCards.h"
#include "sys/Backend.h"
#include "usb/AudioTransmitter.h"
#include "usb/UacFunction.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using SimBoard::SoundCards;
using TestSupport::WaitFor;

// Runs the audio transmitter between a simulated headset and gadget, and through UacFunction,
// which creates transmitters itself. The cards live in one shared SoundCards instance: a test adds
// them, builds a transmitter, starts it, then feeds or reads PCM data and sets controls. Copying
// happens in threads named after the transmitter's key, so results are awaited with WaitFor(),
// while checks that nothing happens use a fixed sleep or a logged event. The last fixture switches
// to the board backend to cover a machine without sound cards.
const SimBoard::SoundPcmSpec DEVICE_CAPTURE{0, true, 2, 48000, 16, true};

// The flags leave out controls a real device may lack. Volumes run from 0 to 30 and start at 30,
// switches start at 1, so a mirrored change is visible as a lower value.
SimBoard::SoundCardSpec DeviceCard(bool captureVolume = true, bool switches = true)
{
    SimBoard::SoundCardSpec c;
    c.id = "Headset";
    c.name = "USB Mixer";
    c.pcms = {DEVICE_CAPTURE, {0, false, 2, 48000, 16, false}};
    if (switches) c.controls.push_back({"Mic Capture Switch", true, 0, 1, {1}});
    if (captureVolume) c.controls.push_back({"Mic Capture Volume", false, 0, 30, {30, 30}});
    if (switches) c.controls.push_back({"Speaker Playback Switch", true, 0, 1, {1}});
    c.controls.push_back({"Speaker Playback Volume", false, 0, 30, {30, 30}});
    return c;
}

SimBoard::SoundCardSpec GadgetCard(bool switches = true)
{
    SimBoard::SoundCardSpec c = SoundCards::GadgetCard(3, 48000, 2, 3, 48000, 2, "");
    // Removes the boolean controls, which are the switches; the volumes remain.
    if (!switches)
        c.controls.erase(std::remove_if(c.controls.begin(), c.controls.end(),
                                        [](const SimBoard::SoundControlSpec& k) { return k.boolean; }),
                         c.controls.end());
    return c;
}

// Thread ids are dropped and equal names merged, so this answers whether a name exists, not how
// many threads carry it.
std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    for (const auto& thread : TestSupport::ThreadNames())
        names.insert(thread.second);
    return names;
}

std::vector<uint8_t> Pattern(size_t bytes)
{
    std::vector<uint8_t> p(bytes);
    // The first term repeats after 256 bytes; i / 509 shifts it so that later blocks differ. Byte
    // 0 is 0, but byte 4096 is 8 (4096 * 131 is a multiple of 256, and 4096 / 509 is 8), so a lost
    // or repeated buffer shows up.
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 131 + i / 509);
    return p;
}

long Control(int card, const std::string& name)
{
    // -1 lies outside the device's ranges, so a control that could not be read does not pass for a
    // real value.
    long v = -1;
    SoundCards::Instance().GetControl(card, name, 0, v);
    return v;
}

class AudioTransmitterTest : public ::testing::Test {
protected:
    // The cards are shared by the whole process, so they are cleared on both sides of a test.
    void SetUp() override { Cards().Reset(); }
    void TearDown() override { Cards().Reset(); }
    void AddCards(const SimBoard::SoundCardSpec& device, const SimBoard::SoundCardSpec& gadget)
    {
        // The order decides the card numbers: the device must be 0 and the gadget 1, as the "hw:"
        // names and the controls in the tests expect.
        ASSERT_EQ(0, Cards().Add(device));
        ASSERT_EQ(1, Cards().Add(gadget));
    }
    static SoundCards& Cards() { return SoundCards::Instance(); }
};

TEST_F(AudioTransmitterTest, SizesAndFormatsFollowTheConfiguration)
{
    AddCards(DeviceCard(), GadgetCard());
    AudioTransmitter t("hw:0,0", "hw:1,0", "Mic", 48000, 2, 16);
    // 2 channels of 16 bits make 4 bytes a frame. One period of 1024 frames is then the buffer of
    // 4096 bytes, and 4 periods make the block of 16384.
    EXPECT_EQ(4u, t.GetFrameSize());
    EXPECT_EQ(4096u, t.GetBufferSize());
    EXPECT_EQ(16384u, t.GetBlockSize());
    const pcm_config& c = t.GetConfig();
    EXPECT_EQ(1024u, c.period_size);
    EXPECT_EQ(4u, c.period_count);
    EXPECT_EQ(1024u, c.start_threshold);
    // The thresholds count frames, not bytes: playback starts after one period of 1024 and stops
    // at 4 * 1024 = 4096.
    EXPECT_EQ(4096u, c.stop_threshold);
    EXPECT_EQ(4096u, c.silence_threshold);

    // 20 and 0 have no format of their own and fall back to 16 bits.
    const std::pair<unsigned, pcm_format> formats[] = {{8, PCM_FORMAT_S8},      {16, PCM_FORMAT_S16_LE},
                                                       {20, PCM_FORMAT_S16_LE}, {24, PCM_FORMAT_S24_LE},
                                                       {32, PCM_FORMAT_S32_LE}, {0, PCM_FORMAT_S16_LE}};
    for (const auto& f : formats) EXPECT_EQ(f.second, AudioTransmitter::ConvertBitsToFormat(f.first)) << f.first;
}

TEST_F(AudioTransmitterTest, MicCopiesTheDevicesCaptureIntoTheGadgetsPlaybackByteExact)
{
    AddCards(DeviceCard(), GadgetCard());
    AudioTransmitter t("hw:0,0", "hw:1,0", "Mic", 48000, 2, 16);
    t.Start();
    ASSERT_TRUE(WaitFor([] { return Cards().Played(1, 0).size() >= 48000 * 4 / 4; })); // a quarter of a second
    EXPECT_TRUE(ThreadNames().count("MicPcmLoop"));
    EXPECT_TRUE(ThreadNames().count("MicMixerLoop"));
    // Stopped before the data is read, so that its length cannot grow between the size and the
    // comparison.
    t.Stop();
    const std::vector<uint8_t> played = Cards().Played(1, 0);
    ASSERT_EQ(0u, played.size() % 4);
    // The expected tone starts at frame 0 and is as long as what was played: 48000 bytes would be
    // 12000 frames. A frame lost at the start would shift the rest and fail.
    EXPECT_EQ(SoundCards::Tone(DEVICE_CAPTURE, 4, 0, static_cast<unsigned>(played.size() / 4)), played);
}

TEST_F(AudioTransmitterTest, SpkCopiesTheHostsAudioIntoTheDeviceByteExact)
{
    AddCards(DeviceCard(), GadgetCard());
    AudioTransmitter t("hw:1,0", "hw:0,0", "Spk", 48000, 2, 16);
    t.Start();
    EXPECT_TRUE(WaitFor([] { return ThreadNames().count("SpkPcmLoop") && ThreadNames().count("SpkMixerLoop"); }));
    // 100000 bytes are 24 buffers of 4096 and a rest of 1696, so the end of the data has to arrive
    // without filling a buffer.
    const std::vector<uint8_t> sent = Pattern(25000 * 4);
    ASSERT_TRUE(Cards().Feed(1, 0, sent));
    ASSERT_TRUE(WaitFor([&] { return Cards().Played(0, 0).size() >= sent.size(); }));
    EXPECT_EQ(sent, Cards().Played(0, 0));
}

TEST_F(AudioTransmitterTest, StopPausesAndDestructionCloses)
{
    AddCards(DeviceCard(), GadgetCard());
    const pcm_config config{2, 48000, 1024, 4, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};
    {
        AudioTransmitter t("hw:1,0", "hw:0,0", "Spk", 48000, 2, 16);
        t.Start();
        ASSERT_TRUE(Cards().Feed(1, 0, Pattern(4096)));
        // Waits for the first buffer before Stop(); otherwise it could still be under way and the
        // later count would prove nothing.
        ASSERT_TRUE(WaitFor([] { return Cards().Played(0, 0).size() == 4096; }));
        t.Stop();
        ASSERT_TRUE(Cards().Feed(1, 0, Pattern(4096)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing may move meanwhile
        EXPECT_EQ(4096u, Cards().Played(0, 0).size());
        // Both PCMs are still held.
        pcm* p = pcm_open(1, 0, PCM_IN, &config);
        // A second open fails while the transmitter holds the PCM: Stop() pauses the copy but does
        // not give the devices back.
        EXPECT_FALSE(pcm_is_ready(p));
        pcm_close(p);
    }
    // The transmitter was destroyed at the end of the block above, so both ends can be opened
    // again.
    pcm* in = pcm_open(1, 0, PCM_IN, &config);
    pcm* out = pcm_open(0, 0, PCM_OUT, &config);
    EXPECT_TRUE(pcm_is_ready(in));
    EXPECT_TRUE(pcm_is_ready(out));
    pcm_close(in);
    pcm_close(out);
    EXPECT_FALSE(ThreadNames().count("SpkPcmLoop"));
}

TEST_F(AudioTransmitterTest, TheGadgetsVolumeAndSwitchAreMirroredOntoTheDevice)
{
    struct Case {
        const char* key;
        const char* source;
        const char* sink;
        const char* gadgetVolume;
        const char* gadgetSwitch;
        const char* deviceVolume;
        const char* deviceSwitch;
        const char* otherGadgetVolume;
        const char* otherDeviceVolume;
    } cases[] = {
        {"Spk", "hw:1,0", "hw:0,0", "PCM Capture Volume", "PCM Capture Switch", "Speaker Playback Volume",
         "Speaker Playback Switch", "PCM Playback Volume", "Mic Capture Volume"},
        {"Mic", "hw:0,0", "hw:1,0", "PCM Playback Volume", "PCM Playback Switch", "Mic Capture Volume",
         "Mic Capture Switch", "PCM Capture Volume", "Speaker Playback Volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // SetUp() ran once for both rows, so the cards are put back to their initial values here.
        Cards().Reset();
        AddCards(DeviceCard(), GadgetCard());
        // What the host set before: copied at construction.
        ASSERT_TRUE(Cards().SetControl(1, c.gadgetVolume, 0, -12800)); // 50 %
        ASSERT_TRUE(Cards().SetControl(1, c.gadgetSwitch, 0, 0));
        TestSupport::LogCapture log("qrl.AudioTransmitter", true);
        AudioTransmitter t(c.source, c.sink, c.key, 48000, 2, 16);
        // Checked before Start(), so the copy must come from the constructor. The gadget's range
        // is -25600 to 0, so -12800 is 50 % and gives 15 of 30.
        EXPECT_EQ(15, Control(0, c.deviceVolume));
        EXPECT_EQ(0, Control(0, c.deviceSwitch));
        t.Start();

        ASSERT_TRUE(Cards().SetControl(1, c.gadgetVolume, 0, -6400)); // 75 %
        // 75 % of 30 is 22.5, which is cut to 22.
        EXPECT_TRUE(WaitFor([&] { return Control(0, c.deviceVolume) == 22; }));
        ASSERT_TRUE(Cards().SetControl(1, c.gadgetSwitch, 0, 1));
        EXPECT_TRUE(WaitFor([&] { return Control(0, c.deviceSwitch) == 1; }));
        EXPECT_TRUE(WaitFor([&] { return log.Contains("volume percent :[75]") && log.Contains("switch:[1]"); }));

        // Another control of the gadget: logged, nothing copied.
        ASSERT_TRUE(Cards().SetControl(1, c.otherGadgetVolume, 0, -25600));
        EXPECT_TRUE(WaitFor([&] { return log.Contains(std::string("control name:[") + c.otherGadgetVolume + "]"); }));
        // The log line awaited above shows that the event has been handled, so an unchanged value
        // here means it was ignored and not merely late.
        EXPECT_EQ(22, Control(0, c.deviceVolume));
        EXPECT_EQ(30, Control(0, c.otherDeviceVolume));
    }
}

TEST_F(AudioTransmitterTest, WithoutTheDevicesVolumeControlAudioStillFlows)
{
    AddCards(DeviceCard(false), GadgetCard());
    TestSupport::LogCapture log("qrl.AudioTransmitter");
    AudioTransmitter t("hw:0,0", "hw:1,0", "Mic", 48000, 2, 16);
    EXPECT_TRUE(log.Contains("Failed to get capture volume control"));
    t.Start();
    EXPECT_TRUE(WaitFor([] { return Cards().Played(1, 0).size() >= 8192; }));
    // The volume copy is inactive.
    ASSERT_TRUE(Cards().SetControl(1, "PCM Playback Switch", 0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The switch keeps its initial 1: without the device's volume control the switch is not
    // mirrored either, although both cards have one.
    EXPECT_EQ(1, Control(0, "Mic Capture Switch"));
}

TEST_F(AudioTransmitterTest, WithoutSwitchesTheVolumeIsStillCopied)
{
    AddCards(DeviceCard(true, false), GadgetCard(false));
    AudioTransmitter t("hw:1,0", "hw:0,0", "Spk", 48000, 2, 16);
    t.Start();
    // The lowest value of the gadget's range is 0 %, so the device goes from 30 to 0.
    ASSERT_TRUE(Cards().SetControl(1, "PCM Capture Volume", 0, -25600));
    EXPECT_TRUE(WaitFor([] { return Control(0, "Speaker Playback Volume") == 0; }));
}

TEST_F(AudioTransmitterTest, ACardThatGoesAwayDoesNotMakeTheThreadsSpin)
{
    AddCards(DeviceCard(), GadgetCard());
    AudioTransmitter t("hw:1,0", "hw:0,0", "Spk", 48000, 2, 16);
    t.Start();
    Cards().Remove(1);
    // Taken after the card is gone, so that only waits on the missing card are counted. The PCM
    // and mixer threads each make about 30 in 300 ms.
    const uint64_t before = Cards().Waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A pause of 10 ms per failed wait: some 60 waits, not many thousands.
    EXPECT_LT(Cards().Waits() - before, 200u);
}

TEST_F(AudioTransmitterTest, EnablingAgainReplacesTheTransmitters)
{
    AddCards(DeviceCard(), GadgetCard());
    UacFuncConfig config;
    config.speaker = true;
    config.spkFormat.formatType = 1;
    config.spkFormat.channels = 2;
    config.spkFormat.bitResolution = 16;
    config.spkFormat.samFreqType = 1;
    config.spkFormat.rates = {48000};
    config.id = {0x1d6b, 0x0102};
    TestSupport::LogCapture log("qrl.AudioTransmitter");
    UacFunction f(config);
    ASSERT_TRUE(f.Enable());
    ASSERT_TRUE(Cards().Feed(1, 0, Pattern(4096)));
    // The first buffer must be through before the transmitter is replaced, or the total expected
    // later could fall short.
    ASSERT_TRUE(WaitFor([] { return Cards().Played(0, 0).size() == 4096; }));
    // The new transmitter opens the PCMs the old one held.
    ASSERT_TRUE(f.Enable());
    ASSERT_TRUE(Cards().Feed(1, 0, Pattern(4096)));
    // The card adds up what it played, so 8192 is 4096 from each transmitter.
    EXPECT_TRUE(WaitFor([] { return Cards().Played(0, 0).size() == 8192; }));
    EXPECT_FALSE(log.Contains("Failed to open"));
    f.Disable();
    EXPECT_FALSE(f.CheckEnable());
}

class AlsaLibTransmitter : public ::testing::Test {
protected:
    void SetUp() override { Sys::SetBackend(Sys::Backend::Board); }
    // The backend is a process-wide setting; tests that run later need the simulated one again.
    void TearDown() override { Sys::SetBackend(Sys::Backend::Sim); }
};

// This machine has no sound card: the transmitter stays idle.
TEST_F(AlsaLibTransmitter, StaysIdleWithoutSoundCards)
{
    TestSupport::LogCapture log("qrl.AudioTransmitter");
    AudioTransmitter t("hw:0,0", "hw:1,0", "Mic", 48000, 2, 16);
    EXPECT_TRUE(log.Contains("Failed to open for Pcm 0,0"));
    EXPECT_TRUE(log.Contains("Failed to open for Pcm 1,0"));
    EXPECT_TRUE(log.Contains("Failed to open hw:0,0 mixer"));
    // With neither PCM open there is no buffer size, so 0 is expected instead of the configured
    // 4096.
    EXPECT_EQ(0u, t.GetBufferSize());
    t.Start();
    EXPECT_FALSE(ThreadNames().count("MicPcmLoop"));
    // Stop() must also return when Start() created no threads.
    t.Stop();
}

} // namespace
