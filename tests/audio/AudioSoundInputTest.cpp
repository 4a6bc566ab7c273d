// The PCM capture input on the register model, fed by the FPGA's PCM
// capture model (a sine into the simulated DDR, the fill level, the UIO
// interrupt).

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "audio/AudioSoundInput.h"
#include "dlv/Math.h"
#include "hal/MemDevice.h"
#include "simboard/PcmCaptureModel.h"
#include "simboard/UioDev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using Capture = SimBoard::PcmCaptureModel;

class SoundInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MemDevice::CreateSim()); }
    void TearDown() override
    {
        if (input) {
            input->UnsubscribeSound(onSound);
            input->Stop();
        }
    }
    // The input and the capture model for blocks of the given size.
    void Build(uint32_t samples = 1024, uint32_t rate = 48000)
    {
        signal.blockSamples = samples;
        signal.sampleRate = rate;
        capture = std::make_unique<Capture>(mem.Model(), signal);
        input = std::make_unique<AudioSoundInput>(mem);
        input->SubscribeSound(onSound);
        AudioSoundInput::Config_t config;
        config.sampleRate = rate;
        config.samplesPerBlock = samples;
        ASSERT_TRUE(input->Configure(config));
    }
    // One block of the model once the input waits for it; true when the
    // input then delivers a sound (or, expectSound false, waits again
    // without one).
    bool Step(bool expectSound = true)
    {
        const size_t before = Count();
        if (!SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 10000) || !capture->Step())
            return false;
        if (!expectSound)
            // Handled once the input waits for the next interrupt.
            return SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 10000) && Count() == before;
        return TestSupport::WaitFor([&] { return Count() > before; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return sounds.size();
    }
    Dlv::Sound Sound(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return sounds.at(i);
    }
    // Block k of the sound holds the signal's samples from first on.
    void ExpectSignal(size_t k, uint64_t first)
    {
        const Dlv::Sound s = Sound(k);
        ASSERT_EQ(s.GetChannelCount(), 2u);
        ASSERT_EQ(s.GetSampleCount(), signal.blockSamples);
        for (unsigned c = 0; c < 2; ++c)
            for (size_t i = 0; i < signal.blockSamples; i += 97)
                ASSERT_FLOAT_EQ(s.GetFloatChannel(c)[i], Capture::Sample(signal, first + i, c) / 2147483648.0f)
                    << "block " << k << " channel " << c << " sample " << i;
    }

    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    Capture::Signal_t signal;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<AudioSoundInput> input;
    std::mutex lock;
    std::vector<Dlv::Sound> sounds;
    const AudioSoundInput::SoundFunctor onSound{[this](const Dlv::Sound& s) {
        std::lock_guard<std::mutex> g(lock);
        sounds.push_back(s);
    }};
};

TEST_F(SoundInput, BlocksFollowTheRingAndAreStampedBySampleCount)
{
    Build();
    input->Start();
    // Offsets 0x0000, 0x2000, 0x4000, 0x6000 and 0x0000 again: the samples
    // read are the ones the model wrote there.
    for (uint64_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(Step()) << k;
        ExpectSignal(k, k * 1024);
        EXPECT_EQ(Sound(k).GetPts(), Dlv::Pcr(Dlv::Math::Scale(k * 1024, 1000000, 48000))) << k;
        EXPECT_EQ(Sound(k).GetInfo().sampleRate, 48000u);
        EXPECT_EQ(Sound(k).GetSampleFormat(), Dlv::Sound::SAMPLE_FORMAT_FLOAT);
    }
    EXPECT_EQ(Sound(1).GetPts().GetValue(), 21333u);

    // A new pass reads from offset 0 again (the model's block 4) and stamps
    // from 0.
    input->Stop();
    input->Start();
    ASSERT_TRUE(Step());
    ExpectSignal(5, 4 * 1024);
    EXPECT_EQ(Sound(5).GetPts(), Dlv::Pcr(0));
}

TEST_F(SoundInput, ReadsSplitAtTheRingsEnd)
{
    // 8000-byte blocks: the fifth begins 768 bytes before the ring's end.
    Build(1000);
    input->Start();
    for (uint64_t k = 0; k < 6; ++k) {
        ASSERT_TRUE(Step()) << k;
        ExpectSignal(k, k * 1000);
    }
}

TEST_F(SoundInput, ABlockIsReadOnlyOnceTheFillLevelHoldsIt)
{
    Build();
    input->Start();
    capture->SetFillLevel(1024 + 31);
    EXPECT_TRUE(Step(false));
    capture->SetFillLevel(1024 + 32);
    EXPECT_TRUE(Step());
    EXPECT_EQ(Count(), 1u);
}

TEST_F(SoundInput, StopReturnsWithoutAnInterrupt)
{
    Build();
    input->Start();
    ASSERT_TRUE(SimBoard::UioDev::WaitArmed(Capture::UIO_PATH, 10000));
    const auto begin = std::chrono::steady_clock::now();
    input->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST_F(SoundInput, ConfigurationsWithoutARateOrBeyondTheRingAreRefused)
{
    Build();
    TestSupport::LogCapture log("qrl.AudioSoundInput");
    AudioSoundInput::Config_t config;
    config.channels = 8;
    config.samplesPerBlock = 1025; // 32800 bytes
    EXPECT_FALSE(input->Configure(config));
    config.channels = 2;
    config.samplesPerBlock = 1024;
    config.sampleRate = 0;
    EXPECT_FALSE(input->Configure(config));
    EXPECT_EQ(log.Count("configuration refused"), 2u);
    // Nothing is captured.
    input->Start();
    capture->Step();
    EXPECT_FALSE(TestSupport::WaitFor([&] { return Count() > 0; }, 300));
    config.sampleRate = 48000;
    EXPECT_TRUE(input->Configure(config));
}

TEST_F(SoundInput, DumpWhileTheSwitchExistsUpTo100MiB)
{
    Build();
    input->Start();
    ASSERT_TRUE(Step());
    EXPECT_FALSE(root.Exists("/dev/shm/audio_record_input.pcm"));
    root.Write("/dev/shm/audio_record_input", "");
    ASSERT_TRUE(Step());
    ASSERT_TRUE(Step());
    const std::string dump = root.Read("/dev/shm/audio_record_input.pcm");
    ASSERT_EQ(dump.size(), 2u * 8192);
    // Interleaved 32-bit samples as read: block 1, frame 5, channel 1.
    int32_t word = 0;
    std::memcpy(&word, dump.data() + (5 * 2 + 1) * 4, 4);
    EXPECT_EQ(word, Capture::Sample(signal, 1024 + 5, 1));

    // Deleted: the next block starts a new file.
    std::remove(root.Host("/dev/shm/audio_record_input.pcm").c_str());
    ASSERT_TRUE(Step());
    EXPECT_EQ(root.Read("/dev/shm/audio_record_input.pcm").size(), 8192u);
    // Above 100 MiB nothing more is written.
    const std::string host = root.Host("/dev/shm/audio_record_input.pcm");
    ASSERT_EQ(::truncate(host.c_str(), 104857600), 0);
    ASSERT_TRUE(Step());
    EXPECT_EQ(std::filesystem::file_size(host), 104857600u + 8192);
    ASSERT_TRUE(Step());
    EXPECT_EQ(std::filesystem::file_size(host), 104857600u + 8192);
}

// The model's clock writes blocks only while something takes them: with no
// reader waiting for the interrupt it sleeps without a time limit; a reader
// that starts gets block after block, and once it stops the clock sleeps
// again.
TEST_F(SoundInput, TheClockWritesOnlyWhileAReaderWaits)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the x86-64 numbers of the system calls";
#endif
    Build();
    capture->RunClock();
    pid_t clock = 0;
    ASSERT_TRUE(TestSupport::WaitFor([&] { return (clock = TestSupport::ThreadNamed("QRL-SimPcm")) != 0; }));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return TestSupport::FutexWaitOf(clock) == "futex forever"; }));
    input->Start();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Count() >= 3; }));
    input->Stop();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return TestSupport::FutexWaitOf(clock) == "futex forever"; }));
}

// A tap's consumer keeps the clock going while it wants blocks (Wake tells
// the clock it may); one that may come to want them unannounced has the
// clock look again after a while; a tap without a say takes every block;
// without a consumer the clock sleeps again.
TEST_F(SoundInput, TheClockFeedsATapWhileItsConsumerWantsBlocks)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the x86-64 numbers of the system calls";
#endif
    using Want = Capture::Want;
    Build();
    std::atomic<Want> wanted{Want::NO};
    std::atomic<unsigned> tapped{0};
    const Capture::Tap tap = [&](const int32_t*, size_t, unsigned, unsigned) { ++tapped; };
    capture->OnBlock(tap, [&] { return wanted.load(); });
    capture->RunClock();
    pid_t clock = 0;
    ASSERT_TRUE(TestSupport::WaitFor([&] { return (clock = TestSupport::ThreadNamed("QRL-SimPcm")) != 0; }));
    const auto waits = [&](const char* how) {
        return TestSupport::WaitFor([&] { return TestSupport::FutexWaitOf(clock) == how; });
    };
    EXPECT_TRUE(waits("futex forever"));
    wanted = Want::YES;
    capture->Wake();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return tapped >= 3; }));
    wanted = Want::NOT_YET;
    EXPECT_TRUE(waits("futex until"));
    // Wanting blocks unannounced: the clock finds it when it looks again.
    unsigned before = tapped;
    wanted = Want::YES;
    EXPECT_TRUE(TestSupport::WaitFor([&] { return tapped >= before + 3; }));
    wanted = Want::NO;
    EXPECT_TRUE(waits("futex forever"));
    before = tapped;
    capture->OnBlock(tap);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return tapped >= before + 3; }));
    capture->OnBlock(nullptr);
    EXPECT_TRUE(waits("futex forever"));
}

TEST(SoundInputUnmapped, DeliversNothingAndSaysSoOnce)
{
    // No simulated memory device below this root: the area is not mapped.
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.AudioSoundInput");
    AudioSoundInput input(mem);
    EXPECT_TRUE(log.Contains("cannot map the PCM area"));
    size_t delivered = 0;
    const AudioSoundInput::SoundFunctor count{[&](const Dlv::Sound&) { ++delivered; }};
    input.SubscribeSound(count);
    mem.Preset(AudioSoundInput::FILL_LEVEL_REG, 1056u << 16);
    input.Start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SimBoard::UioDev::WaitArmed(AudioSoundInput::UIO_DEVICE, 10000));
        const uint32_t before = SimBoard::UioDev::Count(AudioSoundInput::UIO_DEVICE);
        SimBoard::UioDev::Raise(AudioSoundInput::UIO_DEVICE);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return SimBoard::UioDev::Count(AudioSoundInput::UIO_DEVICE) > before; }));
    }
    ASSERT_TRUE(SimBoard::UioDev::WaitArmed(AudioSoundInput::UIO_DEVICE, 10000));
    input.UnsubscribeSound(count);
    input.Stop();
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(log.Count("the PCM area is not mapped"), 1u);
}

} // namespace
