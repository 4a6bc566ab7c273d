// Both Dante bridges against the service model on its own clock, while the
// owner's thread starts, stops and reads them and another thread reads and
// clears their status: run under ThreadSanitizer.

#include "audio/DanteAudioReceiver.h"
#include "audio/DanteAudioSender.h"

#include "DanteFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace DanteTest;

using DanteBridgeThreads = ServiceFixture;

TEST_F(DanteBridgeThreads, StartStopAndStatusRaceTransfersCleanly)
{
    StartService(MakeLayout(48, 48000)); // a period per ms
    service.StartClock();
    DanteAudioReceiver receiver;
    DanteAudioSender sender;
    std::atomic<uint64_t> received{0}, asked{0};
    receiver.SubscribeAudio([&](uint64_t, const DanteAudio::Slices_t& slices) {
        received += slices.empty() ? 0 : slices[0].Length();
    });
    sender.SubscribeAudio([&](uint32_t count, DanteAudio::Slices_t& slices) {
        asked += count;
        slices.push_back(ZQ::CSlice<int>(size_t(count) * 2));
    });

    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            receiver.GetStatus();
            sender.GetStatus();
            receiver.ClearStatus();
            sender.ClearStatus();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 5; ++round) {
        const uint64_t r = received, a = asked;
        receiver.Start();
        sender.Start();
        sender.SetTxLatency(10 + round);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return received > r && asked > a; }));
        EXPECT_TRUE(receiver.GetStatus().maxSamples <= 48000);
        receiver.Stop();
        sender.Stop();
    }
    reading = false;
    reader.join();
    receiver.Start(); // destroyed while running
    sender.Start();
}
