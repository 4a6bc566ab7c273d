// The compressed-audio decoder service on a receiver: a framework server
// with the input selection's values, the process's FPGA window on the
// simulated board with the receive ring writer and PCM playback models, and
// the shared schedule on a manual clock. The end-to-end case decodes an
// ffmpeg-made ADTS file and compares the PCM with ffmpeg's decode.

#include "LogCapture.h"
#include "MovedClock.h"
#include "RealPeer.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"
#include "audio/AudioDecoderService.h"
#include "hal/MemDevice.h"
#include "simboard/AudioRingWriterModel.h"
#include "simboard/PcmPlaybackModel.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace {

using TRM::COid;
using Values_t = std::initializer_list<std::pair<const char*, std::string>>;
using Codec = Dlv::AudioCodecInfo_t;

// Each test builds a unit with Build, changes the server's values through SetInput or SetCodec,
// and then calls Run, since the service commits and publishes only when the schedule runs. Results
// are read back from the service, the server's published values and the captured log. The schedule
// keeps a pointer to the clock, so the clock is declared before it and outlives it.
class AudioDecode : public ::testing::Test {
protected:
    void SetUp() override { TestSupport::SimFpgaWindow(); }
    void TearDown() override
    {
        // The service was built on the server, so it goes first; the other order would leave it
        // holding a destroyed server.
        service.reset();
        server.reset();
    }
    void Build(Values_t input, Values_t decode = {{"audiodecodeNativeCodecType", "2"}})
    {
        // A test may call Build once per case, so the old pair is taken down here in the same
        // order as in TearDown.
        service.reset();
        server.reset(); // its root goes with it
        server = std::make_unique<CoreTest::UnitServer>(1);
        ASSERT_TRUE(MemDevice::CreateSim());
        // Both groups are stored before the service is constructed, so its first commit already
        // finds the values of the case.
        server->Group("InputSelection", COid(0), input);
        server->Group("AudioDecode", COid(1), decode);
        service = std::make_unique<AudioDecoderService>(server->Server(), schedule, COid(1));
    }
    static SimBoard::FpgaWindowModel& Window() { return TestSupport::SimFpgaWindowModel(); }
    void SetInput(const std::string& label, const std::string& value) { server->Set(label, COid(0), value); }
    void SetCodec(const std::string& value) { server->Set("audiodecodeNativeCodecType", COid(1), value); }
    std::string Read(const std::string& label) { return server->Read(label + ".1"); }
    // Moves the manual clock by ms, then runs what has fallen due. With 0 the clock stands still
    // and only work already due runs, such as a commit that a changed value has asked for.
    size_t Run(uint64_t ms = 0)
    {
        clock.Advance(ms);
        return schedule.RunDue();
    }

    TestSupport::LogCapture log{"qrl.decode.audio", true};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<AudioDecoderService> service;
};

const Values_t IPMX_GROUP2 = {{"inputselectionActiveSrc", "3"}, {"inputselectionAudioIpGroup", "2"}};

TEST_F(AudioDecode, EnabledExactlyForIpmxOverIpGroupTwo)
{
    // Source and group must both match: 3 with group 1 and 1 with group 2 each fail on one value
    // alone.
    struct Case {
        const char* active;
        const char* group;
        bool enabled;
    } cases[] = {{"3", "2", true}, {"3", "1", false}, {"1", "2", false}, {"4", "2", false}, {"0", "0", false}};
    for (const Case& c : cases) {
        // The codec stays at Build's default of 2, which sets up, so a disabled result comes from
        // the input values and not from the codec.
        Build({{"inputselectionActiveSrc", c.active}, {"inputselectionAudioIpGroup", c.group}});
        Run();
        EXPECT_EQ(service->GetState(), c.enabled) << c.active << "/" << c.group;
        EXPECT_EQ(service->IsCodecSetUp(), c.enabled) << c.active << "/" << c.group;
        service.reset();
    }
}

TEST_F(AudioDecode, CodecTypesTranslateOrAreRefused)
{
    // Support and translation are separate questions: the other compressed type has no codec of
    // its own (CODEC_NONE), yet it counts as supported, while PCM is refused.
    EXPECT_EQ(AudioDecoderService::GetTranslateCodec(AUDIO_CODEC_TYPE_AAC), Codec::CODEC_AAC_LC);
    EXPECT_EQ(AudioDecoderService::GetTranslateCodec(AUDIO_CODEC_TYPE_OTHER_COMPRESSED), Codec::CODEC_NONE);
    EXPECT_FALSE(AudioDecoderService::IsSupportCodec(AUDIO_CODEC_TYPE_PCM));
    EXPECT_TRUE(AudioDecoderService::IsSupportCodec(AUDIO_CODEC_TYPE_OTHER_COMPRESSED));
    // Three outcomes: 2 and 3 set the decoder up, 1 is refused and publishes status 2, and 0 is
    // ignored as an invalid configuration.
    struct Case {
        const char* codec;
        bool setUp;
        const char* line;
    } cases[] = {
        {"2", true, "Set Up audio decoder"},
        {"3", true, "Set Up audio decoder"},
        {"1", false, "The codecType(1) is unsupported"},
        {"0", false, "Ignore invalid config"},
    };
    for (const Case& c : cases) {
        Build(IPMX_GROUP2, {{"audiodecodeNativeCodecType", c.codec}});
        // The capture lives as long as the test, so it is emptied for each case; otherwise the
        // second "Set Up" line would make the count 2.
        log.Clear();
        Run();
        EXPECT_EQ(service->IsCodecSetUp(), c.setUp) << c.codec;
        EXPECT_EQ(log.Count(c.line), 1u) << c.codec;
        if (std::string(c.codec) == "1") {
            EXPECT_EQ(Read("audiodecodeStatus"), "2");
        }
        if (std::string(c.codec) == "0") {
            // An ignored configuration keeps its changed mark, so the change still counts as
            // uncommitted.
            EXPECT_TRUE(service->IsChanged());
        }
        service.reset();
    }
}

TEST_F(AudioDecode, IpGroupOneTearsDownAndPublishesZerosLater)
{
    Build(IPMX_GROUP2);
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    // The service follows this value, but the tear-down happens in the next Run, not within the
    // write.
    SetInput("inputselectionAudioIpGroup", "1");
    Run();
    EXPECT_FALSE(service->IsCodecSetUp());
    EXPECT_TRUE(log.Contains("Tear Down audio decoder"));
    // One status period makes the next scheduled status due, so the values below are read after it
    // was published.
    Run(AudioDecoderService::STATUS_PERIOD_MS);
    EXPECT_EQ(Read("audiodecodeStatus"), "2");
    EXPECT_EQ(Read("audiodecodeNativeBitrate"), "0");
    EXPECT_EQ(Read("audiodecodeSampleRate"), "0");
    EXPECT_EQ(Read("audiodecodeChannelNumber"), "0");
}

TEST_F(AudioDecode, FollowedCodecZeroIgnoredIpGroupZeroStored)
{
    Build(IPMX_GROUP2);
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    SetCodec("0");
    Run();
    EXPECT_TRUE(service->IsCodecSetUp()) << "a codec of 0 changes nothing";
    // Unlike 0, which leaves the running decoder alone, the unsupported type 1 tears it down.
    SetCodec("1");
    Run();
    EXPECT_FALSE(service->IsCodecSetUp());
    // The decoder is set up again so that the group change below has something to tear down.
    SetCodec("2");
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    // A group of 0 is not skipped as a codec of 0 is: it is stored, no longer matches group 2 and
    // so disables the service.
    SetInput("inputselectionAudioIpGroup", "0");
    Run();
    EXPECT_FALSE(service->GetState());
    EXPECT_FALSE(service->IsCodecSetUp());
}

TEST_F(AudioDecode, BitsPerSampleCodes)
{
    // Depths 16, 20, 24 and 32 map to 1 to 4; 8 bits and no depth both give 0.
    const std::pair<Codec::AudioBitsPerSample_e, uint32_t> cases[] = {{Codec::BITS_PER_SAMPLE_16, 1},
        {Codec::BITS_PER_SAMPLE_20, 2}, {Codec::BITS_PER_SAMPLE_24, 3}, {Codec::BITS_PER_SAMPLE_8, 0},
        {Codec::BITS_PER_SAMPLE_32, 4}, {Codec::BITS_PER_SAMPLE_NONE, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(AudioDecoderService::GetTranslateBitDepth(c.first), c.second) << c.first;
    Build(IPMX_GROUP2);
    Codec info;
    info.sampleRate = 44100;
    info.bitsPerSample = Codec::BITS_PER_SAMPLE_32;
    // The stream information is handed in directly, with no stream decoded. It arrives before the
    // first commit, and the set-up in Run does not wipe it: 32 bits is published as 4, and 44100
    // unchanged.
    service->ReceiveAudioInfo(info);
    service->ReceiveAudioBitrate(64000);
    Run();
    EXPECT_EQ(Read("audiodecodeStatus"), "1");
    EXPECT_EQ(Read("audiodecodeBitsPerSample"), "4");
    EXPECT_EQ(Read("audiodecodeSampleRate"), "44100");
}

TEST_F(AudioDecode, DestructionWhileDecodingStopsReaderDrainsChainStopsOutput)
{
    Build(IPMX_GROUP2);
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    // These captures start only after the set-up, so their counts cover just the lines that the
    // destruction writes.
    TestSupport::LogCapture reader("qrl.AudioFragmentInput", true);
    TestSupport::LogCapture output("qrl.AudioSoundOutput", true);
    service.reset();
    EXPECT_EQ(reader.Count("stop writing"), 1u);
    EXPECT_EQ(output.Count("stop writing"), 1u);
    EXPECT_TRUE(log.Contains("Tear Down audio decoder"));
}

TEST_F(AudioDecode, RealPeerAdtsFileDecodesAsFfmpegDecodesIt)
{
    const std::string missing = TestSupport::MissingPeer({"ffmpeg"});
    if (!missing.empty())
        GTEST_SKIP() << missing << " is missing (scripts/install-deps installs it)";
    // This clock is separate from the fixture's manual clock: Run moves the status schedule, while
    // AdvanceUs moves the time that the chain measures its bit rate by.
    TestSupport::MovedClock ticks; // the chain's once-a-second bit rate
    Build(IPMX_GROUP2);
    const std::string aac = server->Root().Host("/sine.aac");
    const std::string raw = server->Root().Host("/sine.raw");
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=1000:r=48000:d=1",
        "-ac", "2", "-c:a", "aac", "-f", "adts", aac}, out, true), 0) << out;
    // The reference is ffmpeg's decode of the AAC file, not the original sine, so the encoder's
    // losses do not enter the comparison.
    ASSERT_EQ(TestSupport::RunPeer({"ffmpeg", "-v", "error", "-y", "-i", aac, "-f", "s32le", raw}, out, true), 0)
        << out;
    const auto frames = SimBoard::AudioRingWriterModel::ReadAdtsFile(aac);
    // One second at 48000 Hz in frames of 1024 samples is about 47 frames, so more than 40 shows
    // that the file was read through.
    ASSERT_GT(frames.size(), 40u);
    SimBoard::AudioRingWriterModel writer(Window());
    SimBoard::PcmPlaybackModel sink(Window(), 2, 1024);
    Run();
    ASSERT_TRUE(service->IsCodecSetUp());
    // Half the file within the first second of the tick clock, the rest
    // after it: the chain reports the input bit rate once.
    const size_t half = frames.size() / 2;
    writer.Queue({frames.begin(), frames.begin() + half}, 4);
    // The sink plays one block per ADTS frame, so this count means that the whole first half is
    // decoded before the clock moves. With an odd number of frames the extra one falls into the
    // second half.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return sink.Blocks() == half; }));
    ticks.AdvanceUs(1000000);
    writer.Queue({frames.begin() + half, frames.end()}, 4);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return sink.Blocks() == frames.size(); }));
    EXPECT_EQ(writer.Queued(), 0u);
    const std::string expected = server->Root().Read("/sine.raw");
    const std::vector<int32_t> got = sink.Samples();
    ASSERT_EQ(got.size() * 4, expected.size());
    size_t worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        int32_t e = 0;
        std::memcpy(&e, expected.data() + 4 * i, 4);
        // The difference is taken in 64 bits, because two 32-bit samples of opposite sign can lie
        // up to 4294967295 apart, which overflows int32_t.
        worst = std::max<size_t>(worst, size_t(std::llabs(int64_t(e) - got[i])));
    }
    EXPECT_LE(worst, 1u);
    Run(AudioDecoderService::STATUS_PERIOD_MS);
    EXPECT_EQ(Read("audiodecodeStatus"), "1");
    EXPECT_EQ(Read("audiodecodeSampleRate"), "48000");
    EXPECT_EQ(Read("audiodecodeChannelNumber"), "2");
}

} // namespace
