// The Dante receive bridge on its thread against the service model: chunks
// of at most 32 frames across the ring's end, late wake-ups, validity,
// status, layout changes and a service that is down.

#include "audio/DanteAudioReceiver.h"
#include "audio/DanteAudioSender.h"

#include "DanteFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace DanteTest;

namespace {

struct DanteReceive : ServiceFixture {
    std::mutex lock;
    std::vector<std::pair<uint64_t, DanteAudio::Slices_t>> chunks;
    std::vector<DanteAudio::AudioMetadata_t> metadata;
    size_t frames = 0;
    DanteAudioReceiver receiver;

    DanteReceive()
    {
        receiver.SubscribeAudio([this](uint64_t timestamp, const DanteAudio::Slices_t& slices) {
            std::lock_guard<std::mutex> g(lock);
            chunks.emplace_back(timestamp, slices);
            const uint32_t channels = metadata.empty() ? 1 : metadata.back().channels;
            frames += slices.empty() ? 0 : slices[0].Length() / channels;
        });
        receiver.SubscribeAudioMetadata([this](const DanteAudio::AudioMetadata_t& m) {
            std::lock_guard<std::mutex> g(lock);
            metadata.push_back(m);
        });
    }
    ~DanteReceive() { StopWaking([this] { receiver.Stop(); }); }

    void StartBridge(size_t resets = 1)
    {
        receiver.Start();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return Metadata().size() >= resets; }));
    }
    std::vector<DanteAudio::AudioMetadata_t> Metadata()
    {
        std::lock_guard<std::mutex> g(lock);
        return metadata;
    }
    size_t Frames()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
    // Completes periods and waits until their frames arrived.
    void Deliver(uint32_t periods, size_t expectFrames)
    {
        const size_t before = Frames();
        Step(periods);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return Frames() >= before + expectFrames; }));
    }
    // A chunk reaches the subscribers before the receiver weighs it: a
    // status that the last chunk delivered changes is waited for.
    bool StatusTurns(bool valid)
    {
        return TestSupport::WaitFor([&] { return receiver.GetStatus().status == valid; });
    }
    std::vector<std::pair<uint64_t, DanteAudio::Slices_t>> Chunks()
    {
        std::lock_guard<std::mutex> g(lock);
        return chunks;
    }
};

// The chunk holds the service's signal from absolute sample first on.
void ExpectSignal(const DanteAudio::Slices_t& slices, unsigned channels, uint64_t first, size_t frames)
{
    ASSERT_EQ(1u, slices.size());
    ASSERT_EQ(frames * channels, slices[0].Length());
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            ASSERT_EQ(SimBoard::DanteService::RxSample(c, first + i), slices[0][i * channels + c])
                << "frame " << i << " channel " << c;
}

} // namespace

TEST_F(DanteReceive, ChunksAcrossTheRingEndAreJoinedAndInterleavedFrameByFrame)
{
    StartService(MakeLayout(10, 48000));
    service.SetPeriodCounter(4799); // the service writes next at 47990
    StartBridge();
    DanteAudio::AudioMetadata_t expected;
    expected.samplesPerPeriod = 10;
    EXPECT_EQ(expected, Metadata().at(0));

    Deliver(4, 40);
    auto got = Chunks();
    ASSERT_EQ(2u, got.size());
    ExpectSignal(got[0].second, 2, 47990, 32); // 10 from the end, 22 from the start
    ExpectSignal(got[1].second, 2, 48022, 8);
    EXPECT_EQ(48030u, got[0].first); // the service's time stamp
    Deliver(1, 10);                  // read on at 30
    got = Chunks();
    ASSERT_EQ(3u, got.size());
    ExpectSignal(got[2].second, 2, 48030, 10);
}

TEST_F(DanteReceive, ALateWakeUpOfThreeRingsAndAHundredSamplesTransfersTheHundred)
{
    StartService(MakeLayout(4, 4800, 3));
    StartBridge();
    Deliver(3 * 1200 + 25, 100);
    const auto got = Chunks();
    ASSERT_EQ(4u, got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ExpectSignal(got[i].second, 3, 14400 + 32 * i, i < 3 ? 32 : 4);
    EXPECT_EQ(100u, receiver.GetStatus().maxSamples);
}

TEST_F(DanteReceive, AudioIsValidAfterFifteenHundredChunksOfSignalAndInvalidAfterAsManySilentOnes)
{
    // Held still: a slow pass under load must not count as a second without
    // transfers, which clears the status whatever the chunks held.
    MovedClock clock;
    StartService(MakeLayout(32, 96000));
    StartBridge();
    Deliver(1499, 1499 * 32);
    EXPECT_FALSE(receiver.GetStatus().status);
    Deliver(1, 32);
    EXPECT_TRUE(StatusTurns(true));

    // A silent chunk starts the count again.
    receiver.ClearStatus();
    Deliver(1000, 1000 * 32);
    service.SetRxSilent(true);
    Deliver(1, 32);
    service.SetRxSilent(false);
    Deliver(1499, 1499 * 32);
    EXPECT_FALSE(receiver.GetStatus().status);
    Deliver(1, 32);
    EXPECT_TRUE(StatusTurns(true));

    service.SetRxSilent(true);
    Deliver(1499, 1499 * 32);
    EXPECT_TRUE(receiver.GetStatus().status);
    Deliver(1, 32);
    EXPECT_TRUE(StatusTurns(false));
    const DanteAudio::Status_t status = receiver.GetStatus();
    EXPECT_EQ(1499u * 32, status.maxSamples);
}

TEST_F(DanteReceive, StatusIsFalseAfterMoreThanOneSecondWithoutTransfers)
{
    MovedClock clock;
    StartService(MakeLayout(32, 96000, 2, 2, false)); // polled: every pass reads the clock
    StartBridge();
    Deliver(1500, 1500 * 32);
    EXPECT_TRUE(StatusTurns(true));
    clock.AdvanceMs(1001);
    EXPECT_TRUE(StatusTurns(false));
    Deliver(1, 32);
    EXPECT_TRUE(StatusTurns(true));
}

TEST_F(DanteReceive, LayoutChangesAreFollowedAndALayoutThatCannotBeReadIsRefused)
{
    TestSupport::LogCapture log("qrl.DanteAudioReceiver");
    StartService(MakeLayout(16, 4800));
    StartBridge();
    Deliver(1, 16);

    // More channels than at connect: the service grew its object.
    service.ChangeLayout(MakeLayout(16, 9600, 5));
    Pass();
    ASSERT_EQ(2u, Metadata().size());
    EXPECT_EQ(5u, Metadata()[1].channels);
    const uint64_t at = service.PeriodCounter() * 16;
    Deliver(2, 32);
    ExpectSignal(Chunks().back().second, 5, at, 32);

    // Channel buffers of length 0: nothing is transferred until a valid reset.
    service.ChangeLayout(MakeLayout(16, 0));
    Pass();
    const size_t before = Chunks().size();
    Step(3);
    Pass();
    EXPECT_EQ(before, Chunks().size());
    EXPECT_EQ(1u, log.Count("Dante layout refused"));
    service.ChangeLayout(MakeLayout(16, 4800, 1));
    Pass();
    Deliver(1, 16);
    ExpectSignal(Chunks().back().second, 1, service.PeriodCounter() * 16 - 16, 16);

    // A stopped bridge transfers nothing; started again it resets first.
    StopWaking([this] { receiver.Stop(); });
    const size_t resets = Metadata().size();
    service.Step(2);
    StartBridge(resets + 1);
    Deliver(1, 16);
    ExpectSignal(Chunks().back().second, 1, service.PeriodCounter() * 16 - 16, 16);
}

// A receiver during whose reset the service completes periods.
struct LateReset : DanteAudioReceiver {
    std::function<void()> during;
    void Reset() override
    {
        if (during)
            std::exchange(during, nullptr)();
        DanteAudioReceiver::Reset();
    }
};

TEST_F(ServiceFixture, PeriodsTheServiceCompletesDuringAResetAreReadFromWhereTheLoopStands)
{
    StartService(MakeLayout(16, 4800));
    std::mutex lock;
    std::vector<int> received;
    LateReset receiver;
    receiver.SubscribeAudio([&](uint64_t, const DanteAudio::Slices_t& slices) {
        std::lock_guard<std::mutex> g(lock);
        received.insert(received.end(), slices[0].begin(), slices[0].end());
    });
    receiver.during = [this] { service.Step(3); };
    receiver.Start();
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return received.size() >= 3 * 16 * 2;
    }));
    StopWaking([&] { receiver.Stop(); });
    ASSERT_EQ(3u * 16 * 2, received.size());
    for (size_t w = 0; w < received.size(); ++w)
        ASSERT_EQ(SimBoard::DanteService::RxSample(w % 2, w / 2), received[w]) << "the samples as written, word " << w;
}

TEST(DanteBridges, AServiceThatIsDownIsLoggedOncePerCodeAndRetriedEverySecond)
{
    TestSupport::TempRoot root;
    TestSupport::LogCapture receiveLog("qrl.DanteAudioReceiver", true);
    TestSupport::LogCapture sendLog("qrl.DanteAudioSender", true);
    testing::internal::CaptureStderr();
    std::atomic<int> resets{0};
    DanteAudioReceiver receiver;
    DanteAudioSender sender;
    receiver.SubscribeAudioMetadata([&](const DanteAudio::AudioMetadata_t&) { ++resets; });
    sender.SubscribeAudioMetadata([&](const DanteAudio::AudioMetadata_t&) { ++resets; });
    receiver.Start();
    sender.Start();
    const char* text = "Failed to connect to shared memory: No such file or directory";
    ASSERT_TRUE(TestSupport::WaitFor([&] { return receiveLog.Count(text) == 1 && sendLog.Count(text) == 1; }));
    EXPECT_TRUE(receiveLog.Contains("AudioReceiveThread:"));
    EXPECT_TRUE(sendLog.Contains("AudioSendThread:"));
    // Let at least one retry fail the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, receiveLog.Count(text));
    EXPECT_EQ(1u, sendLog.Count(text));

    SimBoard::DanteService service;
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(TestSupport::WaitFor([&] { return resets == 2; }));
    EXPECT_TRUE(receiveLog.Contains("Success to connect to shared memory"));
    EXPECT_TRUE(sendLog.Contains("Success to connect to shared memory"));
    EXPECT_EQ(1u, receiveLog.Count(text));
    receiver.Stop();
    sender.Stop();
    // One "ERROR is" line per logged failure: one per bridge.
    const std::string printed = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = printed.find("ERROR is 2\n"); at != std::string::npos; at = printed.find("ERROR is 2\n", at + 1))
        ++lines;
    EXPECT_EQ(2u, lines);
}
