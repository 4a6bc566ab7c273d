// The Dante receive component against the service model: the four-block
// cycle in the Dante window with its block registers, the receive filter
// entry, the enable status, the published status and the debug dump.

#include "audio/DanteAudioInput.h"
#include "audio/DantePcmDump.h"

#include "DanteComponentFixture.h"
#include "LogCapture.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace DanteTest;
using TRM::COid;

namespace {

constexpr unsigned BLOCK_WORD1 = 0x90754;
constexpr unsigned BLOCK_WORD2 = 0x90758;
constexpr unsigned BLOCK_STROBE = 0x90750;

struct DanteInput : ComponentFixture {
    TestSupport::LogCapture log{"qrl.DanteAudioInput", true};
    std::unique_ptr<DanteAudioInput> input;

    ~DanteInput() override { StopWaking([this] { input.reset(); }); }

    void Build()
    {
        input.reset(new DanteAudioInput(*server, COid(1), schedule, ip, window));
        EXPECT_EQ(1u, Run()) << "the first commit";
    }
    // The supervision's write, and the commit it asks for.
    void Enable(const std::string& value)
    {
        Set("danteaudioinputEnableStatus", COid(1), value);
        Run();
    }
    // Starts reception on a running service and waits until the bridge
    // took the layout.
    void StartReceiving()
    {
        Enable("1");
        Pass();
    }
    // Completes periods and waits for the blocks they bring.
    void Blocks(uint32_t periods, size_t blocks)
    {
        const size_t before = mem.WritesTo(BLOCK_WORD2).size();
        Step(periods);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.WritesTo(BLOCK_WORD2).size() >= before + blocks; }));
    }
    std::string Read(const std::string& label) { return server.Read(label + ".1"); }
};

// The block register word of a block at an offset of a size in bytes.
unsigned Word2(unsigned offset, unsigned bytes)
{
    return offset << 16 | bytes;
}

} // namespace

TEST_F(DanteInput, ChunksFillAFourBlockCycleAndEachIsAnnouncedByItsBlockRegisters)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> periods; // of 8 frames each, one chunk per step
        std::vector<unsigned> word2;
    } const cases[] = {
        {"full chunks", {4, 4, 4, 4, 4},
         {Word2(0, 256), Word2(256, 256), Word2(512, 256), Word2(768, 256), Word2(0, 256)}},
        {"a short chunk is one block", {4, 1, 4, 4, 4},
         {Word2(0, 256), Word2(256, 64), Word2(320, 256), Word2(576, 256), Word2(0, 256)}},
    };
    StartService(MakeLayout(8, 96000));
    Build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every commit restarts the cycle.
        Enable("2");
        StartReceiving();
        mem.ClearLog();
        const uint64_t first = service.PeriodCounter() * 8;
        uint64_t sample = first;
        for (size_t i = 0; i < c.periods.size(); ++i) {
            Blocks(c.periods[i], 1);
            // The block holds the service's signal, interleaved frame by frame.
            const unsigned offset = c.word2[i] >> 16;
            const std::vector<int> words = Window(offset, (c.word2[i] & 0xffff) / 4);
            for (size_t w = 0; w < words.size(); ++w)
                ASSERT_EQ(SimBoard::DanteService::RxSample(w % 2, sample + w / 2), words[w]) << i << " word " << w;
            sample += c.periods[i] * 8;
        }
        EXPECT_EQ(c.word2, mem.WritesTo(BLOCK_WORD2));
        EXPECT_EQ(std::vector<unsigned>(c.periods.size(), 0), mem.WritesTo(BLOCK_WORD1));
        std::vector<unsigned> strobes;
        for (size_t i = 0; i < c.periods.size(); ++i)
            strobes.insert(strobes.end(), {0, 1, 0});
        EXPECT_EQ(strobes, mem.WritesTo(BLOCK_STROBE));
    }

    // A commit in the middle of a cycle: the next block is written at 0.
    mem.ClearLog();
    Blocks(4, 1);
    Enable("2");
    StartReceiving();
    Blocks(4, 1);
    EXPECT_EQ((std::vector<unsigned>{Word2(256, 256), Word2(0, 256)}), mem.WritesTo(BLOCK_WORD2));
}

TEST_F(DanteInput, TheFilterEntryFollowsTheDanteNetworkPortAtOnce)
{
    const unsigned DISABLED = 0x4105, ENABLED = 0x80004105;
    // 239.255.0.0, port 4321: 0x90350 the upper half, 0x90354 the lower half and the port.
    auto entry = [](unsigned nic, unsigned word1) {
        return std::vector<std::pair<unsigned, unsigned>>{{0x90310, nic},  {0x90344, 4},  {0x90348, word1},
                                                          {0x9034c, 0},    {0x90350, 0xefff},
                                                          {0x90354, 4321}, {0x90340, 1},  {0x90340, 0}};
    };
    auto concat = [](std::vector<std::pair<unsigned, unsigned>> a, const std::vector<std::pair<unsigned, unsigned>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto filterWrites = [this] {
        std::vector<std::pair<unsigned, unsigned>> writes;
        for (const auto& w : mem.Writes())
            if (w.first >= 0x90300 && w.first < 0x90400)
                writes.push_back(w);
        return writes;
    };

    Build();
    EXPECT_EQ(concat(entry(0, DISABLED), entry(0, ENABLED)), filterWrites()) << "the stored port, eth0";

    mem.ClearLog();
    const size_t pending = schedule.Pending();
    Set("dantedeviceNic", COid(1), "2");
    EXPECT_EQ(concat(entry(0, DISABLED), entry(1, ENABLED)), filterWrites()) << "off on eth0, on on eth1";
    EXPECT_EQ(pending, schedule.Pending()) << "no commit";

    mem.ClearLog();
    Set("dantedeviceNic", COid(1), "3");
    EXPECT_EQ(concat(entry(1, DISABLED), entry(2, ENABLED)), filterWrites());
}

TEST_F(DanteInput, TheEnableStatusStartsAndStopsTheBridgeAndTheSameValueDoesNothing)
{
    StartService(MakeLayout(32, 96000));
    Build();
    EXPECT_EQ(0u, log.Count("Start dante audio receive")) << "built off";
    EXPECT_EQ(1u, schedule.Pending()) << "the status task";

    StartReceiving();
    EXPECT_EQ(1u, log.Count("Start dante audio receive"));
    Blocks(1, 1);

    // The same value in another spelling: no commit.
    Set("danteaudioinputEnableStatus", COid(1), "true");
    EXPECT_EQ(1u, schedule.Pending());
    EXPECT_EQ(0u, Run());
    Blocks(1, 1);

    Enable("2");
    EXPECT_EQ(1u, log.Count("Start dante audio receive"));
    const size_t blocks = mem.WritesTo(BLOCK_WORD2).size();
    Drain(); // what the stop left
    service.Step(1);
    EXPECT_EQ(1, SemaphoreCount()) << "nobody waits for the period";
    EXPECT_EQ(blocks, mem.WritesTo(BLOCK_WORD2).size());
}

TEST_F(DanteInput, StatusIsPublishedEveryTwoSecondsAndActiveOnlyAfterASecondOfSignal)
{
    const std::vector<std::string> labels = {
        "danteaudioinputSampleRate",       "danteaudioinputChannels",          "danteaudioinputActiveStatus",
        "danteaudioinputSamplesPerPeriod", "danteaudioinputSamplesPerChannel", "danteaudioinputMaxNumSamples",
        "danteaudioinputSamplesMaxTimestampDiff"};
    // The run loop's clock held still: a slow pass under load must not count
    // as a second without transfers, which makes the bridge inactive.
    MovedClock loopClock;
    StartService(MakeLayout(32, 96000, 3));
    TestSupport::Follower order(server.Engine(), labels, ".1");
    Build();
    clock.Advance(1999);
    EXPECT_EQ(0u, Run());
    EXPECT_EQ(1u, StatusPass()) << "due after 2000 ms";
    EXPECT_EQ(labels, order.Labels()) << "published in this order";
    EXPECT_EQ("3", Read("danteaudioinputSampleRate")) << "the defaults: 48 kHz";
    EXPECT_EQ("2", Read("danteaudioinputChannels"));
    EXPECT_EQ("2", Read("danteaudioinputActiveStatus"));
    EXPECT_EQ("16", Read("danteaudioinputSamplesPerPeriod"));
    EXPECT_EQ("48000", Read("danteaudioinputSamplesPerChannel"));

    StartReceiving();
    service.SetRxSilent(true);
    Blocks(1500, 1500);
    StatusPass();
    EXPECT_EQ("3", Read("danteaudioinputChannels")) << "the service's layout";
    EXPECT_EQ("32", Read("danteaudioinputSamplesPerPeriod"));
    EXPECT_EQ("96000", Read("danteaudioinputSamplesPerChannel"));
    EXPECT_EQ("48000", Read("danteaudioinputMaxNumSamples"));
    EXPECT_EQ("2", Read("danteaudioinputActiveStatus")) << "digital silence";

    service.SetRxSilent(false);
    Blocks(1499, 1499);
    StatusPass();
    EXPECT_EQ("2", Read("danteaudioinputActiveStatus"));
    Blocks(1, 1);
    StatusPass();
    EXPECT_EQ("1", Read("danteaudioinputActiveStatus")) << "48000 samples per channel of signal";

    ASSERT_TRUE(server.Txn({TRM::COp("danteaudioinputClearStatusApply", COid(1), "1")}));
    StatusPass();
    EXPECT_EQ("2", Read("danteaudioinputActiveStatus")) << "validity cleared";
    EXPECT_EQ("0", Read("danteaudioinputMaxNumSamples"));
    EXPECT_EQ("0", Read("danteaudioinputSamplesMaxTimestampDiff"));
    EXPECT_EQ("3", Read("danteaudioinputChannels")) << "the metadata stays";
}

TEST_F(DanteInput, TheDumpSwitchDumpsEveryBlock)
{
    StartService(MakeLayout(32, 96000));
    Build();
    StartReceiving();
    Blocks(1, 1);
    // The bridge has written the block's registers; it looks for the switch
    // only after that: wait until it is back waiting for a period.
    Pass();
    EXPECT_FALSE(root.Exists(DanteAudioInput::DUMP_FILE)) << "no switch";

    root.Write(DantePcmDump::SWITCH_FILE, "");
    const uint64_t first = service.PeriodCounter() * 32;
    Blocks(2, 2);
    // Each block is dumped after its registers are written.
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return root.Read(DanteAudioInput::DUMP_FILE).size() >= 2 * 2 * 32 * 4; }));
    const std::string dump = root.Read(DanteAudioInput::DUMP_FILE);
    ASSERT_EQ(2u * 2 * 32 * 4, dump.size());
    const int* samples = reinterpret_cast<const int*>(dump.data());
    for (size_t w = 0; w < dump.size() / 4; ++w)
        ASSERT_EQ(SimBoard::DanteService::RxSample(w % 2, first + w / 2), samples[w]) << w;
}
