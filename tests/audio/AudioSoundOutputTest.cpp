// The PCM playback output on the register model, with the FPGA's playback
// sink model collecting the blocks it strobes.

#include "RegisterModel.h"
#include "LogCapture.h"
#include "TempRoot.h"
#include "audio/AudioSoundOutput.h"
#include "hal/MemDevice.h"
#include "simboard/PcmPlaybackModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Out = AudioSoundOutput;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

// A planar float block whose sample i of channel c is (i + 1000 c) / 2^20.
Dlv::Sound Block(uint32_t rate, unsigned channels, size_t samples)
{
    Dlv::SoundInfo_t info;
    info.sampleRate = rate;
    info.channelCount = channels;
    Dlv::Sound s(samples, info, Dlv::Pcr(0), Dlv::Sound::SAMPLE_FORMAT_FLOAT);
    // Every value is a multiple of 2^-20 that a float holds exactly, so the 32-bit words can be
    // compared for equality: a full scale of 2^31 turns n / 2^20 into n << 11.
    for (unsigned c = 0; c < channels; ++c)
        for (size_t i = 0; i < samples; ++i)
            s.GetFloatChannel(c)[i] = float(double(i + 1000 * c) / (1 << 20));
    return s;
}

// The register writes, in order, that one clock set-up must produce. Only the third depends on the
// rate: 48000 gives 24576000.
Writes Clock(unsigned rate)
{
    return {{0x9087C, 0}, {0x9087C, 1}, {0x90870, rate * 512}, {0x90874, 148500000}, {0x90878, 1}, {0x90878, 0}};
}

// The simulated memory device has to exist before the output is built, because the output maps the
// PCM area in its constructor. The sink is there first and goes last, so it sees all that the
// output writes.
class SoundOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MemDevice::CreateSim());
        sink = std::make_unique<SimBoard::PcmPlaybackModel>(mem.Model(), 2, 1024);
        output = std::make_unique<Out>(mem);
    }
    void TearDown() override
    {
        output.reset();
        sink.reset();
    }

    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    std::unique_ptr<SimBoard::PcmPlaybackModel> sink;
    std::unique_ptr<Out> output;
};

TEST_F(SoundOutput, StereoBlockFillsTheAreaInterleavedAfterTheClockThenStrobes)
{
    // This write happens while the fixture is built, so it is checked before the log is cleared.
    EXPECT_EQ(mem.WritesTo(0x90858), std::vector<unsigned>{8192});
    mem.ClearLog();
    output->Start();
    output->SetSendDoneFlag(false);
    output->ReceiveSound(Block(48000, 2, 1024));
    // The whole log is compared, so an extra write or a strobe ahead of the clock fails the test.
    Writes expected = Clock(48000);
    expected.insert(expected.end(), {{0x90850, 0}, {0x90850, 1}});
    EXPECT_EQ(mem.Writes(), expected);
    ASSERT_EQ(sink->Blocks(), 1u);
    const std::vector<int32_t> words = sink->Samples();
    ASSERT_EQ(words.size(), 2048u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{511}, size_t{1023}}) {
        // For i = 511 the left word is 511 * 2048 = 1046528 and the right one 1511 * 2048 =
        // 3094528.
        EXPECT_EQ(words[2 * i], int32_t(i << 11)) << i;
        EXPECT_EQ(words[2 * i + 1], int32_t((i + 1000) << 11)) << i;
    }
    EXPECT_TRUE(output->GetSendDoneFlag());
}

TEST_F(SoundOutput, ClockProgrammedOnlyWhenTheRateChanges)
{
    output->Start();
    struct Step {
        uint32_t rate;
        bool programs;
    } steps[] = {{48000, true}, {48000, false}, {0, false}, {44100, true}, {44100, false}, {48000, true}};
    // Rate 0 programs nothing, and going back to 48000 programs again, since only a change from
    // the rate in use counts.
    for (const Step& s : steps) {
        mem.ClearLog();
        output->ReceiveSound(Block(s.rate, 2, 64));
        Writes clock;
        // Strobes come with the blocks themselves; whatever else is written must be exactly the
        // clock sequence.
        for (const auto& w : mem.Writes())
            if (w.first != 0x90850)
                clock.push_back(w);
        EXPECT_EQ(clock, s.programs ? Clock(s.rate) : Writes()) << s.rate;
    }
    EXPECT_EQ(Clock(44100)[2].second, 22579200u);
    // A stop and start with the same stream keep the clock.
    output->Stop();
    output->Start();
    mem.ClearLog();
    output->ReceiveSound(Block(48000, 2, 64));
    EXPECT_EQ(mem.WritesTo(0x90870), std::vector<unsigned>{});
    // Three of the steps program the clock, with six writes each; the restart adds none.
    EXPECT_EQ(sink->ClockWrites().size(), 3 * 6u);
}

TEST_F(SoundOutput, RefusedBlocksAreNotWrittenButStillReleaseTheReader)
{
    TestSupport::LogCapture log("qrl.AudioSoundOutput");
    // Stopped: nothing at all.
    output->SetSendDoneFlag(false);
    output->ReceiveSound(Block(48000, 2, 1024));
    // A stopped output leaves the flag alone, unlike the refusals below.
    EXPECT_FALSE(output->GetSendDoneFlag());
    EXPECT_EQ(sink->Blocks(), 0u);
    output->Start();
    struct Case {
        const char* what;
        Dlv::Sound block;
        const char* line;
    } cases[] = {
        {"invalid", Dlv::Sound(), nullptr},
        {"larger than the area", Block(48000, 8, 8193), "larger than the PCM area"},
    };
    // 8193 samples of 8 channels at 4 bytes are 262176 bytes, one 32-byte frame more than the
    // 262144 that fit.
    for (const Case& c : cases) {
        // Lowered for each case, so that a raised flag can only come from this block.
        output->SetSendDoneFlag(false);
        log.Clear();
        output->ReceiveSound(c.block);
        EXPECT_EQ(sink->Blocks(), 0u) << c.what;
        EXPECT_TRUE(output->GetSendDoneFlag()) << c.what;
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.what;
        }
    }
    // Exactly the area fits.
    output->ReceiveSound(Block(48000, 8, 8192));
    EXPECT_EQ(sink->Blocks(), 1u);
}

// Without the fixture no memory device is created, so the mapping fails in the constructor; the
// log capture must already be listening then.
TEST(SoundOutputUnmapped, NoAreaNoWriteNoStrobe)
{
    TestSupport::TempRoot root; // no simulated "/dev/mem"
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.AudioSoundOutput");
    Out output(mem);
    EXPECT_TRUE(log.Contains("cannot map the PCM area"));
    output.Start();
    output.SetSendDoneFlag(false);
    mem.ClearLog();
    output.ReceiveSound(Block(48000, 2, 16));
    EXPECT_TRUE(mem.WritesTo(0x90850).empty());
    EXPECT_TRUE(log.Contains("the PCM area is not mapped"));
    EXPECT_TRUE(output.GetSendDoneFlag());
}

TEST_F(SoundOutput, DumpWhileTheSwitchExists)
{
    output->Start();
    output->ReceiveSound(Block(48000, 2, 16));
    EXPECT_FALSE(root.Exists(Out::DUMP_FILE));
    // The switch takes effect on a running output, from the next block on.
    root.Write(Out::DUMP_SWITCH, "");
    output->ReceiveSound(Block(48000, 2, 16));
    output->ReceiveSound(Block(48000, 2, 16));
    const std::string dump = root.Read(Out::DUMP_FILE);
    // Two blocks of 2 channels, 16 samples and 4 bytes make 256 bytes; the block played before the
    // switch existed is not among them.
    ASSERT_EQ(dump.size(), 2 * 2 * 16 * 4u);
    // Interleaved as in the area: the second word is channel 1's first sample.
    int32_t word = 0;
    std::memcpy(&word, dump.data() + 4, 4);
    EXPECT_EQ(word, 1000 << 11);
}

} // namespace
