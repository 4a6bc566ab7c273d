// The encoder ring writer against the ring registers and the packetiser
// model reading the simulated DDR ring.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "RingBytes.h"
#include "TempRoot.h"
#include "codecs/VcuEncoderOutput.h"
#include "hal/MemDevice.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/StreamRingReaderModel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using CodecsTest::Bytes;
using CodecsTest::Pattern;
// The tables below put the ring's end at 0x1000000 bytes. Positions are byte offsets into the
// ring, so sums of position and length are reduced modulo RING: 0xFFFFF0 + 0x10 is 0 again.
constexpr uint32_t RING = VcuEncoderOutput::DDR_RBUF_SIZE;
constexpr unsigned RD = VcuEncoderOutput::RBUF_RD_POS_REG;
constexpr unsigned WR = VcuEncoderOutput::RBUF_WR_POS_REG;

// The slice is built on the vector's own storage, so the vector has to outlive the call that takes
// the fragment. A valid time stamp marks the fragment that closes a unit; its value 1234 is not
// checked in these tests.
Dlv::Fragment Data(const Bytes& bytes, bool pts)
{
    return Dlv::Fragment(ZQ::CSlice<uint8_t>(const_cast<uint8_t*>(bytes.data()), bytes.size()),
        pts ? Dlv::Pcr(1234) : Dlv::Pcr(), 0);
}

// A unit as the ring holds it: the bytes, 6 zero bytes when it closes and
// zeros up to the next 512-byte boundary counted from start.
Bytes Closed(Bytes bytes, uint32_t start)
{
    // Example: 10 bytes at start 100 end, with the six zeros, at 116, so 396 more zeros follow and
    // the unit is 412 bytes long, up to position 512. The outer modulo in the next line turns a
    // full 512 into 0, so a unit that already ends on a boundary gets no extra block.
    const size_t end = (start + bytes.size() + 6) % 512;
    bytes.resize(bytes.size() + 6 + (512 - end) % 512, 0);
    return bytes;
}

// Members are built in declaration order, and that order matters: the temporary root and the
// simulated memory have to exist before the ring writer, which tries to map the ring when it is
// constructed.
struct RingTest : ::testing::Test {
    TestSupport::TempRoot root;
    bool made = MemDevice::CreateSim();
    TestSupport::RegisterModel mem;
    VcuEncoderOutput out{mem};
    SimBoard::PhysicalMemory ring{VcuEncoderOutput::DDR_RBUF_BASE, RING};

    // The ring's bytes from a position on, across its end.
    Bytes At(uint32_t position, size_t n) const
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = ring.At(VcuEncoderOutput::DDR_RBUF_BASE + (position + i) % RING)[0];
        return b;
    }
    // Lays down a marker value, so that bytes the writer left alone can be told from zeros it
    // wrote.
    void Fill(uint32_t position, size_t n, uint8_t value)
    {
        for (size_t i = 0; i < n; ++i)
            ring.At(VcuEncoderOutput::DDR_RBUF_BASE + (position + i) % RING)[0] = value;
    }
    // The placement test calls Start once for its whole table, so it depends on the writer taking
    // both positions from the registers for each fragment.
    void Positions(uint32_t r, uint32_t w)
    {
        mem.Preset(RD, r);
        mem.Preset(WR, w);
    }
};

TEST_F(RingTest, StartResetsTheRingInRegisterOrder)
{
    ASSERT_TRUE(made);
    out.Start();
    const std::vector<std::pair<unsigned, unsigned>> expected = {
        {0x99030, 0}, {0x99024, 8}, {0x99020, 0x7D000000}, {0x99034, 0x1000000}, {0x99038, 0}, {0x99030, 1}};
    EXPECT_EQ(mem.Writes(), expected);
}

struct PlaceCase {
    const char* name;
    uint32_t r, w;    // positions before the fragment
    size_t size;      // data bytes (0: an end-of-frame fragment)
    bool pts;         // closes the unit
    // A value equal to w stands for a dropped fragment.
    uint32_t after;   // write position after it
};

// The rows pin down the free space, (r - w) modulo the ring size, with r equal to w meaning empty.
// A non-closing fragment needs size + 6 below it: with 4096 free, 4089 bytes go in and 4090 do
// not. A closing one needs its padded length below it: 1000 bytes become 1024, which fits in 1025
// but not in 1024. A write position that caught up with the reader would look like an empty ring.
const PlaceCase kPlaceCases[] = {
    {"empty ring, 1000 bytes with a time stamp", 0, 0, 1000, true, 1024},
    {"without a time stamp no padding", 0, 0, 1000, false, 1000},
    {"unaligned start pads to the next boundary", 0, 100, 10, true, 512},
    {"six zero bytes end at the ring's end", 0xFFFFF0, 0xFFFFF0, 10, true, 0},
    {"data end exactly at the ring's end", 0xFFFF00, 0xFFFF00, 0x100, false, 0},
    {"data to the ring's end, then the zero run", 0xFFFF00, 0xFFFF00, 0x100, true, 512},
    {"a unit across the ring's end", 0xFFFFF0, 0xFFFFF0, 0x20, true, 512},
    {"non-closing free - 7 is written", 0x1000, 0, 0x1000 - 7, false, 0x1000 - 7},
    {"non-closing free - 6 is dropped", 0x1000, 0, 0x1000 - 6, false, 0},
    {"a closing unit whose padding reaches the reader is dropped", 1024, 0, 1000, true, 0},
    {"a closing unit one byte short of the reader is written", 1025, 0, 1000, true, 1024},
    {"reader past the ring's end: free wraps", 0x200, 0xFFFE00, 0x2F0, false, 0xF0},
    {"reader past the ring's end: the padding does not fit", 0x200, 0xFFFE00, 0x300, true, 0xFFFE00},
};

TEST_F(RingTest, FragmentsArePlacedAndClosedOnBlockBoundaries)
{
    ASSERT_TRUE(made);
    out.Start();
    for (const PlaceCase& c : kPlaceCases) {
        SCOPED_TRACE(c.name);
        Positions(c.r, c.w);
        // The closing zeros add at most 6 + 511 bytes, so the marker also covers the byte after
        // the unit, which is checked last.
        Fill(c.w, c.size + 2048, 0x55);
        const Bytes data = Pattern(c.size, static_cast<uint8_t>(c.w));
        TestSupport::LogCapture log("qrl.vcuencout");
        out.ReceiveFragment(Data(data, c.pts));
        const bool dropped = c.after == c.w;
        EXPECT_EQ(mem.Peek(WR), dropped ? c.w : c.after);
        if (dropped) {
            EXPECT_EQ(log.Count("dropping data to prevent the fifo from getting full"), 1u);
            EXPECT_EQ(At(c.w, 16), Bytes(16, 0x55)) << "nothing written";
            continue;
        }
        EXPECT_EQ(log.Count("dropping"), 0u);
        const Bytes expected = c.pts ? Closed(data, c.w) : data;
        EXPECT_EQ(At(c.w, expected.size()), expected);
        EXPECT_EQ(At(c.w + static_cast<uint32_t>(expected.size()), 1), Bytes(1, 0x55)) << "nothing beyond";
    }
}

struct NalCase {
    Vcu::Codec_e codec;
    bool stop;
    Bytes unit;
};

TEST_F(RingTest, EndsOfFramesAndOfTheStreamAreTheCodecsFillerAndEndUnits)
{
    ASSERT_TRUE(made);
    const NalCase cases[] = {
        {Vcu::CODEC_AVC, false, {0x00, 0x00, 0x01, 0x0C, 0xEE, 0xEE, 0x80}},
        {Vcu::CODEC_HEVC, false, {0x00, 0x00, 0x01, 0x4C, 0x01, 0xEE, 0x80}},
        {Vcu::CODEC_AVC, true, {0x00, 0x00, 0x01, 0x0B}},
        {Vcu::CODEC_HEVC, true, {0x00, 0x00, 0x01, 0x4A, 0x01}},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "codec " << c.codec << (c.stop ? " stop" : " end of frame"));
        out.ReceiveCodec(c.codec);
        out.Start();
        // With this unaligned start the 4 to 7 unit bytes and six zeros end at 310 to 313, so all
        // four cases pad to 512.
        const uint32_t w = 300;
        Positions(0, w);
        Fill(w, 1024, 0x55);
        if (c.stop)
            out.Stop();
        else
            out.ReceiveFragment(Dlv::Fragment());
        const Bytes expected = Closed(c.unit, w);
        EXPECT_EQ(At(w, expected.size()), expected);
        EXPECT_EQ(mem.Peek(WR), 512u);
    }
    // After Stop nothing more is written until the next Start.
    mem.ClearLog();
    // The last row ended in Stop, so this closing fragment, which would otherwise publish a new
    // position, has to be ignored.
    out.ReceiveFragment(Data(Pattern(10, 1), true));
    EXPECT_TRUE(mem.WritesTo(WR).empty());
}

TEST_F(RingTest, ThePacketiserReadsExactlyTheStreamWritten)
{
    ASSERT_TRUE(made);
    SimBoard::StreamRingReaderModel reader(mem.Model(), "/ring.sink");
    out.ReceiveCodec(Vcu::CODEC_HEVC);
    out.Start();
    Bytes expected;
    auto append = [&expected](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    // The test follows the write position itself, because the padding depends on where a unit
    // starts. Frame 0 has 70000 + 333 bytes, with the six zeros 70339, padded to 70656; its filler
    // takes another 512.
    uint32_t w = 0;
    for (int frame = 0; frame < 40; ++frame) {
        const Bytes a = Pattern(70000 + frame * 13, static_cast<uint8_t>(frame));
        const Bytes b = Pattern(333, static_cast<uint8_t>(frame + 100));
        out.ReceiveFragment(Data(a, false));
        out.ReceiveFragment(Data(b, true));
        // Only the second fragment carries a time stamp, so the two are closed as one unit with no
        // padding between them.
        Bytes unit = a;
        unit.insert(unit.end(), b.begin(), b.end());
        unit = Closed(unit, w);
        w = (w + static_cast<uint32_t>(unit.size())) % RING;
        append(unit);
        out.ReceiveFragment(Dlv::Fragment());
        const Bytes filler = Closed({0x00, 0x00, 0x01, 0x4C, 0x01, 0xEE, 0x80}, w);
        w = (w + static_cast<uint32_t>(filler.size())) % RING;
        append(filler);
        EXPECT_EQ(mem.Peek(RD), mem.Peek(WR)) << "the reader follows every position write";
    }
    out.Stop();
    append(Closed({0x00, 0x00, 0x01, 0x4A, 0x01}, w));
    EXPECT_EQ(reader.BytesRead(), expected.size());
    std::ifstream sink(root.Host("/ring.sink"), std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(sink)), std::istreambuf_iterator<char>());
    // Compared as a truth value, so a mismatch prints two sizes rather than megabytes of data.
    EXPECT_TRUE(got == expected) << "sink of " << got.size() << " bytes, expected " << expected.size();
}

TEST_F(RingTest, AStalledReaderMakesFragmentsDropAndUnreadDataIsNeverOverwritten)
{
    ASSERT_TRUE(made);
    SimBoard::StreamRingReaderModel reader(mem.Model(), "/ring.sink");
    reader.SetStalled(true);
    out.Start();
    TestSupport::LogCapture log("qrl.vcuencout");
    Bytes expected;
    uint32_t w = 0;
    int dropped = 0;
    // The units pad to 65536 bytes up to i = 94 and to 66048 after that. With the reader stuck at
    // 0, 254 of them take 16727552 of the 16777216 bytes, and the remaining 46 are dropped.
    for (int i = 0; i < 300; ++i) {
        const Bytes unit = Pattern(64 * 1024 - 100 + i, static_cast<uint8_t>(i));
        out.ReceiveFragment(Data(unit, true));
        if (mem.Peek(WR) == w) {
            ++dropped;
            continue;
        }
        const Bytes closed = Closed(unit, w);
        expected.insert(expected.end(), closed.begin(), closed.end());
        w = (w + static_cast<uint32_t>(closed.size())) % RING;
        ASSERT_EQ(mem.Peek(WR), w);
    }
    EXPECT_GT(dropped, 0);
    EXPECT_LT(expected.size(), RING) << "the write position never reaches the stalled reader";
    EXPECT_EQ(log.Count("dropping data to prevent the fifo from getting full"), static_cast<size_t>(dropped));
    EXPECT_EQ(log.Count("rd pos 0, wr pos"), static_cast<size_t>(dropped));
    EXPECT_EQ(At(0, expected.size()), expected) << "everything unread is intact";

    // Once the reader resumes it gets all of it, and writing goes on.
    reader.SetStalled(false);
    // The reader acts on position writes, and none comes after the stall ends, so it is stepped by
    // hand.
    EXPECT_TRUE(reader.Step());
    EXPECT_EQ(reader.BytesRead(), expected.size());
    out.ReceiveFragment(Data(Pattern(1000, 9), true));
    EXPECT_NE(mem.Peek(WR), w);
}

TEST(RingWithoutMapping, WritesNothingAndSaysSoOnce)
{
    TestSupport::TempRoot root; // no simulated /dev/mem in it
    TestSupport::RegisterModel mem;
    TestSupport::LogCapture log("qrl.vcuencout");
    // The log capture has to exist before this line, because the mapping is tried, and its failure
    // reported, in the constructor.
    VcuEncoderOutput out(mem);
    EXPECT_EQ(log.Count("map failed"), 1u);
    out.Start();
    mem.ClearLog();
    for (int i = 0; i < 3; ++i) {
        const Bytes data = Pattern(100, 1);
        out.ReceiveFragment(Data(data, true));
        out.ReceiveFragment(Dlv::Fragment());
    }
    out.Stop();
    EXPECT_TRUE(mem.Writes().empty()) << "no position is published for data that is not there";
    EXPECT_EQ(log.Count("map failed"), 1u);
}

} // namespace
