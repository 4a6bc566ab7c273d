// The Dante send bridge on its thread against the service model: latency,
// the write position after a reset, chunks across the ring's end, channel
// counts that differ from the subscriber's, statistics, and the samples as
// the service reads them.

#include "audio/DanteAudioSender.h"
#include "audio/dante/Buffers.h"

#include "DanteFixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace DanteTest;

namespace {

// Frame k of the supply, channel c.
int32_t Supplied(uint64_t k, unsigned c)
{
    return static_cast<int32_t>(k * 8 + c + 1);
}

struct DanteSend : ServiceFixture {
    std::mutex lock;
    std::vector<uint32_t> asked;
    std::vector<DanteAudio::AudioMetadata_t> metadata;
    uint64_t supplied = 0;        // frames supplied so far
    unsigned supplyChannels = 2;
    uint32_t skipCount = 0;       // a count the subscriber supplies nothing for
    DanteAudioSender sender;
    Dante::Buffers view;          // the test's own look at the rings

    DanteSend()
    {
        sender.SubscribeAudio([this](uint32_t count, DanteAudio::Slices_t& slices) {
            std::lock_guard<std::mutex> g(lock);
            asked.push_back(count);
            if (count == skipCount)
                return;
            ZQ::CSlice<int> block(size_t(count) * supplyChannels);
            for (uint32_t i = 0; i < count; ++i, ++supplied)
                for (unsigned c = 0; c < supplyChannels; ++c)
                    block[i * supplyChannels + c] = Supplied(supplied, c);
            slices.push_back(block);
        });
        sender.SubscribeAudioMetadata([this](const DanteAudio::AudioMetadata_t& m) {
            std::lock_guard<std::mutex> g(lock);
            metadata.push_back(m);
        });
    }
    ~DanteSend() { StopWaking([this] { sender.Stop(); }); }

    void StartBridge()
    {
        ASSERT_EQ(0, view.connect("DanteEP", false));
        size_t resets;
        {
            std::lock_guard<std::mutex> g(lock);
            resets = metadata.size();
        }
        sender.Start();
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return metadata.size() > resets;
        }));
    }
    uint64_t AskedTotal()
    {
        std::lock_guard<std::mutex> g(lock);
        uint64_t n = 0;
        for (uint32_t a : asked)
            n += a;
        return n;
    }
    std::vector<uint32_t> Asked()
    {
        std::lock_guard<std::mutex> g(lock);
        return asked;
    }
    void Owe(uint32_t periods, uint64_t samples)
    {
        const uint64_t before = AskedTotal();
        Step(periods);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return AskedTotal() >= before + samples; }));
        // The last chunk is written after it was asked for: a whole pass
        // of the loop later it is in the ring.
        Pass();
    }
    int32_t Ring(unsigned channel, uint32_t index) { return view.getDanteTxChannel(channel)[index]; }
};

} // namespace

TEST(DanteSendLatency, SamplesAheadForALatencyAtASampleRate)
{
    struct Case {
        uint32_t ms, rate, samples;
    } const cases[] = {{30, 48000, 1440}, {0, 48000, 1440}, {30, 0, 1440}, {10, 96000, 960}, {20, 44100, 882}};
    for (const Case& c : cases)
        EXPECT_EQ(c.samples, DanteAudioSender::LatencySamples(c.ms, c.rate)) << c.ms << " ms at " << c.rate;
}

TEST_F(DanteSend, AfterAResetTheBridgeWritesALatencyAheadOfTheService)
{
    StartService(MakeLayout(16, 48000));
    service.SetPeriodCounter(1000);
    StartBridge();
    Owe(1, 16);
    // 16 × 1000 + 1440
    for (uint32_t i = 0; i < 16; ++i)
        for (unsigned c = 0; c < 2; ++c)
            EXPECT_EQ(Supplied(i, c), Ring(c, 17440 + i)) << i;
    EXPECT_EQ(0, Ring(0, 17439));
    EXPECT_EQ(0, Ring(0, 17456));

    Owe(5, 80);
    EXPECT_EQ(80u, sender.GetStatus().maxSamples); // per transfer, not per chunk
    EXPECT_TRUE(sender.GetStatus().status);
    EXPECT_EQ((std::vector<uint32_t>{16, 32, 32, 16}), Asked());
}

TEST_F(DanteSend, AChunkAcrossTheRingEndIsAskedForInParts)
{
    for (const uint32_t skip : {0u, 10u}) {
        {
            std::lock_guard<std::mutex> g(lock);
            asked.clear();
            supplied = 0;
            skipCount = skip;
        }
        StartService(MakeLayout(10, 48000));
        service.SetPeriodCounter(4655); // 46550 + 1440: 10 before the end
        StartBridge();
        Owe(4, 40);
        EXPECT_EQ((std::vector<uint32_t>{10, 22, 8}), Asked());
        // Nothing supplied for the part up to the end: it stays as it was
        // and the rest is still written from the ring's start.
        const uint64_t first = skip ? 0 : 10;
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(skip ? 0 : Supplied(i, 0), Ring(0, 47990 + i)) << skip;
        for (uint32_t i = 0; i < 30; ++i)
            EXPECT_EQ(Supplied(first + i, 1), Ring(1, i)) << skip << " " << i;
        EXPECT_EQ(0, Ring(0, 30));
        StopWaking([this] { sender.Stop(); });
        view.disconnect();
    }
}

TEST_F(DanteSend, ChannelsTheSubscriberDoesNotSupplyStayAndExtraOnesAreDropped)
{
    struct Case {
        uint32_t tx;
        unsigned supply;
    } const cases[] = {{4, 2}, {2, 4}};
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(lock);
            supplyChannels = c.supply;
            supplied = 0;
        }
        StartService(MakeLayout(16, 4800, 2, c.tx));
        StartBridge();
        Owe(2, 32);
        for (uint32_t i = 0; i < 32; ++i)
            for (unsigned ch = 0; ch < c.tx; ++ch)
                EXPECT_EQ(ch < c.supply ? Supplied(i, ch) : 0, Ring(ch, 1440 + i)) << c.tx << " " << ch << " " << i;
        StopWaking([this] { sender.Stop(); });
        view.disconnect();
    }
}

TEST_F(DanteSend, TheServiceReadsTheSuppliedSamplesALatencyAfterTheyWereWritten)
{
    StartService(MakeLayout(16, 48000));
    StartBridge();
    for (int i = 0; i < 10; ++i)
        Owe(10, 160);
    const std::vector<int32_t> received = service.TxReceived(0);
    ASSERT_EQ(1600u, received.size());
    for (size_t i = 0; i < 1440; ++i)
        ASSERT_EQ(0, received[i]) << i;
    for (size_t i = 1440; i < 1600; ++i)
        ASSERT_EQ(Supplied(i - 1440, 0), received[i]) << i;
}
