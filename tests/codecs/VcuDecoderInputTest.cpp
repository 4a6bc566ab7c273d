// The compressed-video receive ring reader against the ring registers and
// the depacketiser model writing blocks into the simulated DDR ring.

#include "LogCapture.h"
#include "MovedClock.h"
#include "RegisterModel.h"
#include "RingBytes.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "codecs/VcuDecoderInput.h"
#include "hal/MemDevice.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/StreamRingWriterModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using CodecsTest::Bytes;
using CodecsTest::Pattern;
constexpr unsigned RD = VcuDecoderInput::RBUF_RD_INDEX_REG;
constexpr unsigned WR = VcuDecoderInput::RBUF_WR_INDEX_REG;
constexpr unsigned REL = VcuDecoderInput::RBUF_RELEASE_REG;

// What the reader delivered, in order ("codec 1", "fragment 100",
// "bitrate 0", "eos").
struct Events {
    mutable std::mutex lock;
    std::vector<std::string> list;
    Bytes bytes;
    size_t fragments = 0;

    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(e);
    }
    void Attach(VcuDecoderInput& in)
    {
        in.SubscribeStreamCodec([this](const HcCodec_e& c) { Add("codec " + std::to_string(c)); });
        in.SubscribeFragment([this](const Dlv::Fragment& f) {
            std::lock_guard<std::mutex> g(lock);
            list.push_back("fragment " + std::to_string(f.GetData().Length()));
            bytes.insert(bytes.end(), f.GetData().begin(), f.GetData().end());
            ++fragments;
        });
        in.SubscribeVideoBitrate([this](unsigned long b) { Add("bitrate " + std::to_string(b)); });
        in.SubscribeEndOfStream([this] { Add("eos"); });
    }
    std::vector<std::string> List() const
    {
        std::lock_guard<std::mutex> g(lock);
        return list;
    }
    size_t Count(const std::string& e) const
    {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(list.begin(), list.end(), e));
    }
    size_t Fragments() const
    {
        std::lock_guard<std::mutex> g(lock);
        return fragments;
    }
};

struct DecInTest : ::testing::Test {
    TestSupport::TempRoot root;
    bool made = MemDevice::CreateSim();
    TestSupport::MovedClock clock;
    TestSupport::RegisterModel mem;
    SimBoard::PhysicalMemory ring{VcuDecoderInput::DDR_RBUF_BASE, VcuDecoderInput::DDR_RBUF_SIZE};
    TestSupport::LogCapture log{"qrl.vcudecin", true};
    Events events;

    // A block written straight into the ring.
    void WriteBlock(unsigned index, unsigned counter, unsigned payloadType, unsigned length, bool eos = false,
        const Bytes& payload = {})
    {
        uint8_t* b = ring.At(VcuDecoderInput::DDR_RBUF_BASE + uint64_t{index} * VcuDecoderInput::BLOCK_SIZE, 1024);
        ASSERT_NE(b, nullptr);
        const uint8_t head[8] = {0xAA, 0xBB, 0xCC, 0xDD, uint8_t(length >> 8), uint8_t(length),
            uint8_t((eos ? 0x80 : 0) | payloadType), uint8_t(counter << 2 | 3)};
        std::memcpy(b, head, 8);
        if (!payload.empty())
            std::memcpy(b + 8, payload.data(), std::min<size_t>(payload.size(), 1016));
    }
};

TEST_F(DecInTest, RegistersOfConstructionStartAndStop)
{
    ASSERT_TRUE(made);
    VcuDecoderInput in(mem);
    const std::vector<std::pair<unsigned, unsigned>> construction = {{0x99200, 0}, {0x99210, 0}, {0x99114, 8},
        {0x99110, 0x7D000000}, {0x99208, 0x4000}, {0x99204, 0x400}, {0x99200, 1}};
    EXPECT_EQ(mem.Writes(), construction);
    EXPECT_TRUE(log.Contains("map success"));
    mem.ClearLog();
    in.Start();
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{0x99200, 1}}));
    mem.ClearLog();
    in.Stop();
    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{0x99200, 0}}));
}

TEST_F(DecInTest, BlockHeads)
{
    ASSERT_TRUE(made);
    struct Block {
        unsigned counter, payloadType, length;
        bool eos;
    };
    const struct {
        const char* name;
        std::vector<Block> blocks;
        std::vector<bool> results;
        std::vector<std::string> events;
        size_t ccErrors;
    } cases[] = {
        {"avc", {{1, 96, 100, false}}, {true}, {"codec 1", "fragment 100"}, 0},
        {"hevc, length cut to 1016", {{1, 97, 2000, false}}, {true}, {"codec 2", "fragment 1016"}, 0},
        {"length 0", {{1, 96, 0, false}}, {true}, {"codec 1", "fragment 0"}, 0},
        {"other payload type is codec 0, unchanged", {{1, 33, 10, false}}, {true}, {"fragment 10"}, 0},
        {"first counter not 1", {{5, 96, 10, false}}, {true}, {"codec 1", "fragment 10"}, 1},
        {"gap", {{1, 96, 10, false}, {3, 96, 10, false}, {4, 96, 10, false}}, {true, true, true},
            {"codec 1", "fragment 10", "fragment 10", "fragment 10"}, 1},
        {"counter wraps", {{63, 96, 1, false}, {0, 96, 1, false}}, {true, true}, {"codec 1", "fragment 1", "fragment 1"},
            1},
        {"end of stream ends the pass, its counter not taken over",
            {{1, 96, 10, false}, {9, 0, 0, true}, {2, 96, 10, false}}, {true, false, true},
            {"codec 1", "fragment 10", "eos", "fragment 10"}, 0},
        {"payload type change", {{1, 96, 10, false}, {2, 97, 10, false}, {3, 33, 10, false}}, {true, true, true},
            {"codec 1", "fragment 10", "codec 2", "fragment 10", "codec 0", "fragment 10"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        Events ev;
        VcuDecoderInput in(mem);
        ev.Attach(in);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const Block& b = c.blocks[i];
            WriteBlock(static_cast<unsigned>(100 + i), b.counter, b.payloadType, b.length, b.eos, Pattern(1016, 1));
            // The ring itself stays empty (read = write index): the thread
            // leaves the blocks alone and the test reads them.
            mem.ClearLog();
            EXPECT_EQ(in.ReadBlock(static_cast<unsigned>(100 + i)), c.results[i]) << i;
            EXPECT_EQ(mem.WritesTo(REL), (std::vector<unsigned>{0, 1, 0})) << i;
        }
        auto list = ev.List();
        // The first block reports a bit rate (the first report is due at once).
        list.erase(std::remove_if(list.begin(), list.end(), [](const std::string& e) { return e.rfind("bitrate", 0) == 0; }),
            list.end());
        EXPECT_EQ(list, c.events);
        EXPECT_EQ(log.Count("cc error"), c.ccErrors);
    }
}

TEST_F(DecInTest, StreamThroughTheRingAcrossItsEnd)
{
    ASSERT_TRUE(made);
    SimBoard::StreamRingWriterModel writer(mem.Model());
    VcuDecoderInput in(mem);
    events.Attach(in);
    in.Start();
    // Ten blocks from 16380 on: four up to the end of the ring, then block 0.
    writer.SetIndices(16380, 16380);
    const Bytes stream = Pattern(9500, 3);
    writer.QueueStream(stream, 96);
    mem.ClearLog();
    EXPECT_EQ(writer.Step(), 10u);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return events.Fragments() == 10; }));
    EXPECT_EQ(events.bytes, stream);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return mem.Peek(RD) == 6; }));
    EXPECT_EQ(writer.Released(), 10u);
    std::vector<unsigned> strobes;
    for (int i = 0; i < 10; ++i)
        strobes.insert(strobes.end(), {0, 1, 0});
    EXPECT_EQ(mem.WritesTo(REL), strobes);
    EXPECT_EQ(log.Count("cc error"), 0u);
}

TEST_F(DecInTest, ANearlyFullRingIsRelievedBeforeReading)
{
    ASSERT_TRUE(made);
    const struct {
        unsigned write;
        unsigned firstReadAt;
    } cases[] = {{16384 - 4095, 1025}, {16384 - 4096, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        SimBoard::StreamRingWriterModel writer(mem.Model());
        VcuDecoderInput in(mem);
        std::atomic<int> firstRead{-1};
        in.SubscribeFragment([&](const Dlv::Fragment&) {
            int none = -1;
            firstRead.compare_exchange_strong(none, static_cast<int>(mem.Peek(RD)));
        });
        in.Start();
        writer.SetIndices(0, c.write);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return firstRead >= 0; }));
        EXPECT_EQ(firstRead, static_cast<int>(c.firstReadAt));
        in.Stop();
        writer.SetIndices(0, 0);
    }
}

TEST_F(DecInTest, BitrateEachSecondAndZeroOnCodecChangeAndSilence)
{
    ASSERT_TRUE(made);
    SimBoard::StreamRingWriterModel writer(mem.Model());
    VcuDecoderInput in(mem);
    events.Attach(in);
    // The whole stream is in the ring at once and the clock moves on from the
    // reader's own thread, as it hands on the 11th and the 13th fragment
    // (before their bytes are counted): an empty ring between steps of the
    // test would count as silence after 1000 empty polls (about 0.3 s of real
    // time, which a loaded machine can take) and reset the figures.
    size_t handed = 0;
    in.SubscribeFragment([&](const Dlv::Fragment&) {
        if (++handed == 11 || handed == 13)
            clock.AdvanceUs(2000000);
    });
    clock.AdvanceUs(1000000);
    in.Start();
    writer.QueueStream(Pattern(1000, 1), 96);
    writer.QueueStream(Pattern(9000, 1), 96, 1000);
    writer.QueueStream(Pattern(1000, 1), 96);
    writer.QueueStream(Pattern(100, 1), 97);
    writer.QueueStream(Pattern(1000, 1), 97);
    ASSERT_EQ(writer.Step(), 13u);
    // Then silence: 0 is reported once, and not again by Stop.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return events.Count("bitrate 0") == 2; }));
    in.Stop();
    std::vector<std::string> expected = {"codec 1", "fragment 1000", "bitrate 8000"}; // 1000 bytes over the second
    expected.insert(expected.end(), 9, "fragment 1000"); // since the reader was built; no second has passed
    // 10000 bytes in 2 s; the codec change comes before its fragment and
    // reports 0; 100 bytes after the reset and 1000 more in 2 s; silence.
    for (const char* e : {"fragment 1000", "bitrate 40000", "codec 2", "bitrate 0", "fragment 100", "fragment 1000",
             "bitrate 4400", "bitrate 0"})
        expected.push_back(e);
    EXPECT_EQ(events.List(), expected);
}

TEST_F(DecInTest, StopFromTheReaderThreadReturnsAtOnceAndALaterStopWaitsForItsOwnAcknowledgement)
{
    ASSERT_TRUE(made);
    // Releases pass a gate the test can close, so the reader can be held.
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool gateOpen = true;
    std::atomic<bool> held{false};
    mem.OnWrite(REL, [&](unsigned value) {
        if (value != 1)
            return;
        std::unique_lock<std::mutex> g(gateLock);
        held = !gateOpen;
        gateCv.wait(g, [&] { return gateOpen; });
        held = false;
        mem.Preset(RD, (mem.Peek(RD) + 1) % VcuDecoderInput::BLOCKS);
    });
    VcuDecoderInput in(mem);
    events.Attach(in);
    std::atomic<long long> stopMs{-1};
    in.SubscribeEndOfStream([&] {
        const auto begin = std::chrono::steady_clock::now();
        in.Stop();
        stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    });
    clock.AdvanceUs(1000000);
    WriteBlock(0, 1, 96, 100);
    WriteBlock(1, 2, 96, 0, true);
    in.Start();
    mem.Preset(WR, 2);
    // The stop's acknowledgement resets the bit rate.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return events.Count("bitrate 0") == 1; }));
    EXPECT_GE(stopMs, 0);
    EXPECT_LT(stopMs, 1000);
    EXPECT_EQ(mem.Peek(VcuDecoderInput::RBUF_ENABLE_REG), 0u);

    // Hold the reader in its next release, then stop again from here.
    {
        std::lock_guard<std::mutex> g(gateLock);
        gateOpen = false;
    }
    WriteBlock(2, 3, 96, 10);
    mem.Preset(WR, 3);
    ASSERT_TRUE(TestSupport::WaitFor([&] { return held.load(); }));
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        in.Stop();
        returned = true;
    });
    EXPECT_FALSE(TestSupport::WaitFor([&] { return returned.load(); }, 300));
    {
        std::lock_guard<std::mutex> g(gateLock);
        gateOpen = true;
    }
    gateCv.notify_all();
    EXPECT_TRUE(TestSupport::WaitFor([&] { return returned.load(); }));
    stopper.join();
}

TEST(DecInMapping, AFailedMappingReadsNothing)
{
    // No simulated memory device: the ring cannot be mapped.
    TestSupport::TempRoot root;
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.vcudecin", true);
    SimBoard::StreamRingWriterModel writer(mem.Model());
    VcuDecoderInput in(mem);
    Events events;
    events.Attach(in);
    EXPECT_TRUE(log.Contains("map failed"));
    in.Start();
    writer.SetIndices(0, 3);
    // The blocks are given back unread.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return writer.Released() == 3; }));
    in.Stop();
    EXPECT_EQ(events.List(), std::vector<std::string>{});
}

} // namespace
