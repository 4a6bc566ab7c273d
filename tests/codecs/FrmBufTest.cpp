// The frame-buffer DMA driver, both sides: the core (FrmBuf) and the block
// around it (FrmBufWrapper), on a register model.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "codecs/FrmBuf.h"
#include "codecs/FrmBufWrapper.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// Window offsets of the two sides.
struct Side {
    const char* name;
    // Passed to the constructors of FrmBuf and FrmBufWrapper, which pick their own registers from
    // it. The two offsets below serve only the presets and expectations, so they have to match the
    // side chosen here.
    bool read;
    unsigned core, wrapper;

    // googletest prints the parameter of a failing case through this operator; without it the
    // struct would appear as raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const Side& side) { return out << side.name << " side"; }
};
const Side READ = {"read", true, 0x97000, 0x97100};
const Side WRITE = {"write", false, 0x98000, 0x98100};
const Side SIDES[] = {READ, WRITE};

constexpr unsigned CONTROL = 0x00;
// Bits of the control register, 0x04 and 0x40. WaitForIdle polls for the first, Stop for the
// second.
constexpr unsigned IDLE = 1u << 2, FLUSH_DONE = 1u << 6;

XVidC_ColorFormat Format(unsigned number)
{
    // Lets the tables give formats as plain numbers. The same number goes unchanged into the
    // format register at core + 0x28.
    return static_cast<XVidC_ColorFormat>(number);
}

TEST(FrmBuf, BytesPerPixelAndStrides)
{
    // Bytes of a line of 6 pixels, unaligned.
    const std::pair<unsigned, unsigned> lines[] = {
        {12, 12}, {13, 24}, {17, 24}, {18, 6}, {19, 6}, {20, 18}, {21, 18}, {22, 8}, {23, 8}, {24, 6}, {25, 8},
        {26, 24}, {27, 24}, {28, 12}, {29, 18}, {30, 30}, {31, 30}, {32, 9}, {34, 9}, {35, 36}, {36, 36},
        {37, 12}, {39, 12}, {0, 24}, {11, 24}, {40, 24}, {68, 24}};
    // An alignment of 1 rounds nothing, so the result is the bare line length: format 22 packs 3
    // pixels in 4 bytes, giving 8 for 6 pixels, and format 32 takes 1.5 bytes a pixel, giving 9.
    for (const auto& l : lines)
        EXPECT_EQ(FrmBuf::CalculateStride(Format(l.first), 6, 1), l.second) << "format " << l.first;

    // The stride Configure programs, by side.
    const struct {
        // The side decides the alignment. The same line of 1366 x 3 = 4098 bytes becomes 17 x 256
        // = 4352 on the read side and 129 x 32 = 4128 on the write side.
        Side side;
        unsigned format, width, stride;
    } strides[] = {
        {WRITE, 19, 1920, 1920}, // 1 byte a pixel
        {WRITE, 22, 1920, 2560}, // 4/3
        {READ, 20, 1366, 4352},  // 4098 bytes, aligned to 256
        {WRITE, 40, 1920, 7680}, // outside 12-39: 4 bytes
        {READ, 11, 1366, 5632},  // 5464 bytes, aligned to 256
        {WRITE, 20, 1366, 4128}, // 4098 bytes, aligned to 32
    };
    for (const auto& s : strides) {
        TestSupport::RegisterModel mem;
        // The idle bit is up from the start, so a wait for idle cannot run out here and add a
        // warning to the captured lines.
        mem.Preset(s.side.core + CONTROL, IDLE);
        FrmBuf core(s.side.read, mem);
        TestSupport::LogCapture log("qrl.vcufrmbuf", true);
        EXPECT_TRUE(core.Configure(Format(s.format), s.width, 1080));
        const unsigned c = s.side.core;
        // The order counts as well as the values: geometry and format come first, the control
        // register last. It is left at 0, so Configure does not set the core running; that takes a
        // Start.
        EXPECT_EQ(mem.Writes(), (Writes{{c + 0x10, s.width}, {c + 0x18, 1080}, {c + 0x20, s.stride},
                                    {c + 0x28, s.format}, {c + 0x08, 1}, {c + 0x04, 1}, {c + 0x00, 0}}))
            << s.side.name << " format " << s.format;
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"set format: format " + std::to_string(s.format) +
                                   ", stride " + std::to_string(s.stride) + ", width " + std::to_string(s.width) +
                                   ", height 1080"}));
    }
}

TEST(FrmBuf, StartKeepsTheAutoRestartBit)
{
    // Control word before and after Start. Bit 7 survives, bit 0 is set and the rest is dropped:
    // 0x84 becomes 0x81, while 0x7e, which lacks bit 7, becomes 0x01.
    const std::pair<unsigned, unsigned> controls[] = {{0x84, 0x81}, {0x7e, 0x01}, {0xffffffff, 0x81}, {0, 1}};
    for (const Side& side : SIDES) {
        for (const auto& c : controls) {
            TestSupport::RegisterModel mem;
            mem.Preset(side.core, c.first);
            FrmBuf core(side.read, mem);
            core.Start();
            EXPECT_EQ(mem.Writes(), (Writes{{side.core, c.second}})) << side.name << std::hex << c.first;
            // The new value depends on the one read, so the read and the write belong in one hold;
            // a change made between them would be lost.
            EXPECT_TRUE(InOneHold(mem));
        }
    }
}

TEST(FrmBuf, StopAndWaitForIdleGiveUpAfterTwentyFivePolls)
{
    // Reads of the control register: one at once, then up to 25 more.
    const struct {
        // Read 26 is the last one made, so a bit that first shows on read 27 comes too late and
        // gives the same result as one that never shows.
        unsigned setOnRead; // the read that first shows the bit; 0 never
        bool result;
        size_t reads;
    } cases[] = {{1, true, 1}, {2, true, 2}, {26, true, 26}, {27, false, 26}, {0, false, 26}};
    for (const Side& side : SIDES) {
        for (const auto& c : cases) {
            for (const unsigned bit : {FLUSH_DONE, IDLE}) {
                TestSupport::RegisterModel mem;
                std::vector<unsigned> answers;
                // Until its turn the awaited bit is the only one clear in the low byte, so a poll
                // that looked at another bit would succeed too early. For 0, 39 such answers come
                // first, well past the 26 reads that are made.
                for (unsigned r = 1; r < (c.setOnRead ? c.setOnRead : 40); ++r)
                    answers.push_back(~bit & 0xff);
                answers.push_back(bit);
                mem.Script(side.core + CONTROL, answers);
                FrmBuf core(side.read, mem);
                const bool done = bit == FLUSH_DONE ? core.Stop() : core.WaitForIdle();
                EXPECT_EQ(done, c.result) << side.name << " bit " << bit << " on read " << c.setOnRead;
                // The count also shows that Stop writes the control register without reading it
                // first; a read-modify-write would add one.
                EXPECT_EQ(mem.ReadCount(side.core + CONTROL), c.reads);
                // Stop writes 0 and then 0x20 before it polls, and does so even when the poll
                // fails. WaitForIdle only reads.
                if (bit == FLUSH_DONE)
                    EXPECT_EQ(mem.WritesTo(side.core + CONTROL), (std::vector<unsigned>{0, 0x20}));
                else
                    EXPECT_TRUE(mem.Writes().empty());
            }
        }
    }
}

TEST(FrmBuf, AddressesAndTheFrameDoneInterrupt)
{
    TestSupport::RegisterModel mem;
    FrmBuf core(false, mem);
    // Each plane address is wider than 32 bits and is split over two registers: 0x87b000000 gives
    // 0x7b000000 and, 4 bytes on, 8.
    core.SetBufAddress(0x87b000000, 0x87b7e9000);
    EXPECT_EQ(mem.Writes(), (Writes{{0x98030, 0x7b000000}, {0x98034, 8}, {0x9803c, 0x7b7e9000}, {0x98040, 8}}));
    EXPECT_TRUE(InOneHold(mem));
    // Only the low word comes back, so callers cannot compare this with a full address.
    EXPECT_EQ(core.GetFrameAddress(), 0x7b000000u);

    // Bit 0 alone means done; bit 1 by itself does not count.
    mem.Preset(0x9800c, 2);
    EXPECT_FALSE(core.IsTransactionDone());
    mem.Preset(0x9800c, 3);
    EXPECT_TRUE(core.IsTransactionDone());
    mem.ClearLog();
    core.ClearInterruptStatus();
    // The register still holds 3, yet just 1 is written: the clear touches the done bit and does
    // not write back what was read.
    EXPECT_EQ(mem.Writes(), (Writes{{0x9800c, 1}}));
}

struct FrmBufWrapperTest : ::testing::TestWithParam<Side> {
    TestSupport::RegisterModel mem;
    const Side side = GetParam();
    // Built from side and mem, so it must stay declared after them. Its constructor already writes
    // registers, which is why the tests that compare writes clear the log first.
    FrmBufWrapper wrapper{side.read, mem};
    unsigned W(unsigned offset) const { return side.wrapper + offset; }
    unsigned C(unsigned offset) const { return side.core + offset; }
};

TEST_P(FrmBufWrapperTest, TheTimerIsSetUpAtConstruction)
{
    // The pulse 0, 1, 0 on 0x78 follows the two values, and starting from 0 it gives a rising edge
    // whatever the register held before.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0x70), 1}, {W(0x74), 300}, {W(0x78), 0}, {W(0x78), 1}, {W(0x78), 0}}));
    EXPECT_TRUE(InOneHold(mem));
}

TEST_P(FrmBufWrapperTest, StartLoadsTheSafePlanesWhateverWasLatched)
{
    mem.Preset(C(CONTROL), 0x80);
    wrapper.SetSafeAddress(0x87b000000, 0x87b400000);
    mem.ClearLog();
    wrapper.SetBufAddress(0x87c000000, 0x87c400000);
    // The addresses go to the block and not to the core, and the pulse on 0x50 comes after all
    // four words, so no half-written address is latched.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0x20), 0x7c000000}, {W(0x24), 8}, {W(0x28), 0x7c400000}, {W(0x2c), 8},
                                {W(0x50), 0}, {W(0x50), 1}, {W(0x50), 0}}));
    EXPECT_TRUE(InOneHold(mem));

    mem.ClearLog();
    wrapper.Start();
    // The core gets the safe planes although other ones were latched just before, and its control
    // register is written last, so it does not start on old addresses. 0x81 is the preset bit 7
    // plus the start bit.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0x18), 1}, {C(0x30), 0x7b000000}, {C(0x34), 8}, {C(0x3c), 0x7b400000},
                                {C(0x40), 8}, {C(CONTROL), 0x81}}));
    EXPECT_EQ(wrapper.GetCurrenFrameAddress(), 0x7b000000u);
    EXPECT_EQ(mem.Peek(W(0x30)), 0x7b000000u) << "the block's own safe registers";
    EXPECT_EQ(mem.Peek(W(0x3c)), 8u);

    mem.ClearLog();
    wrapper.Stop();
    // Stop changes the block's register only; the core's flush belongs to Configure.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0x18), 0}}));
}

TEST_P(FrmBufWrapperTest, ConfigureWarnsAndProgramsAnywayWhenTheCoreNeverAnswers)
{
    mem.ClearLog();
    TestSupport::LogCapture log("qrl.vcufrmbuf");
    // The control register never shows either awaited bit, so both waits run out. Configure still
    // returns true, and the idle wait alone leaves a warning.
    EXPECT_TRUE(wrapper.Configure(Format(19), 1920, 1080));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Configure WaitForIdle failed\n"}));
    // 1920 bytes round up to 8 x 256 = 2048 on the read side; on the write side they are already
    // 60 x 32.
    const unsigned stride = side.read ? 2048 : 1920;
    EXPECT_EQ(mem.Writes(), (Writes{{C(CONTROL), 0}, {C(CONTROL), 0x20}, {W(0x10), 1}, {W(0x10), 0},
                                {C(0x10), 1920}, {C(0x18), 1080}, {C(0x20), stride}, {C(0x28), 19}, {C(0x08), 1},
                                {C(0x04), 1}, {C(CONTROL), 0}}));
    EXPECT_EQ(mem.ReadCount(C(CONTROL)), 52u) << "26 reads for the flush, 26 for idle";

    // A core that answers: no warning; the given stride.
    mem.ClearLog();
    log.Clear();
    // One answer per wait: the first read ends the flush, the second the wait for idle.
    mem.Script(C(CONTROL), {FLUSH_DONE, IDLE});
    // In this overload the stride stands between format and width, and it is programmed as given,
    // without alignment.
    EXPECT_TRUE(wrapper.Configure(Format(22), 4096, 1920, 1080));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(mem.Peek(C(0x20)), 4096u);
}

TEST_P(FrmBufWrapperTest, TimesInMicroseconds)
{
    const struct {
        unsigned nanoseconds, seconds;
        // Seconds x 1000000 plus nanoseconds / 1000, cut off: 1999 ns give 1. The row with
        // 0xffffffff seconds fails if the product is formed in 32 bits.
        uint64_t micros;
    } times[] = {{999999999, 3, 3999999}, {1999, 0, 1}, {0, 0xffffffff, 4294967295000000}, {500000, 12, 12000500}};
    for (const auto& t : times) {
        for (const unsigned reg : {0x80u, 0x88u, 0x90u}) {
            mem.Preset(W(reg), t.nanoseconds);
            mem.Preset(W(reg + 4), t.seconds);
        }
        EXPECT_EQ(wrapper.GetTimeUsTicks(), t.micros);
        EXPECT_EQ(wrapper.GetFrameBeginTimeStamp(), t.micros);
        EXPECT_EQ(wrapper.GetFrameEndTimeStamp(), t.micros);
    }
    // Different times in the two pairs show that begin reads 0x88 and end 0x90, which the equal
    // values above cannot tell.
    mem.Preset(W(0x88), 1000);
    mem.Preset(W(0x8c), 7);
    mem.Preset(W(0x90), 2000);
    mem.Preset(W(0x94), 8);
    EXPECT_EQ(wrapper.GetFrameBeginTimeStamp(), 7000001u);
    EXPECT_EQ(wrapper.GetFrameEndTimeStamp(), 8000002u);
    mem.ClearLog();
    wrapper.GetTimeUsTicks();
    // Both halves must come from one hold: if the second rolled over between the reads, the sum
    // could be off by nearly a whole second.
    EXPECT_TRUE(InOneHold(mem));
}

TEST_P(FrmBufWrapperTest, FrameStatusRegisters)
{
    mem.Preset(W(0x40), 0x7c000000);
    mem.Preset(W(0xa0), 540);
    EXPECT_EQ(wrapper.GetReadyFrameAddress(), 0x7c000000u);
    EXPECT_EQ(wrapper.GetLineCnt(), 540u);
    EXPECT_FALSE(wrapper.IsReadDone());
    mem.Preset(W(0xb0), 2);
    EXPECT_TRUE(wrapper.IsReadDone());
    mem.ClearLog();
    wrapper.ClearReadDone();
    // Clearing pulses 0xb4, a different register from the status at 0xb0 that IsReadDone reads.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0xb4), 1}, {W(0xb4), 0}}));
    EXPECT_TRUE(InOneHold(mem));
}

TEST_P(FrmBufWrapperTest, ColorFormatConvertKeepsTheOtherOptionBits)
{
    const struct {
        // Bit 4 is the switch and the others must stay: 0xa5 becomes 0xb5 when it is set, 0xff
        // becomes 0xef when it is cleared.
        unsigned before;
        bool convert;
        unsigned after;
    } cases[] = {{0xa5, true, 0xb5}, {0xff, false, 0xef}, {0, true, 0x10}, {0x10, true, 0x10}};
    for (const auto& c : cases) {
        mem.Preset(W(0x14), c.before);
        mem.ClearLog();
        wrapper.SetColorFormatConvert(c.convert);
        EXPECT_EQ(mem.Peek(W(0x14)), c.after) << std::hex << c.before;
        EXPECT_TRUE(InOneHold(mem));
    }
}

TEST_P(FrmBufWrapperTest, OutputControlsOnlyOnTheReadSide)
{
    mem.ClearLog();
    wrapper.ConfigureRdDelay(100, 200);
    wrapper.ConfigureFifoDepth(0x1ff, 0x56);
    wrapper.EnableRdOuput(true);
    if (!side.read) {
        // The whole log is checked, not just the writes: on the write side these calls must not
        // even read a register.
        EXPECT_TRUE(mem.Log().empty());
        return;
    }
    // The two depths share one word, a byte each. 0x1ff is cut to 0xff; uncut, its ninth bit would
    // run into the upper byte and give 0x57ff.
    EXPECT_EQ(mem.Writes(), (Writes{{W(0x60), 100}, {W(0x64), 200}, {W(0x6c), 0x56ff}, {W(0x54), 1}}));
    wrapper.EnableRdOuput(false);
    EXPECT_EQ(mem.Peek(W(0x54)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, FrmBufWrapperTest, ::testing::ValuesIn(SIDES),
    [](const ::testing::TestParamInfo<Side>& info) { return std::string(info.param.name); });

} // namespace
