// The simulated board's PTP blocks, driven through their registers: the time
// base (epoch counter and media timers) on a host clock moved by hand, and
// the MAC's time-stamp FIFOs.

#include "RegisterModel.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using SimBoard::PtpTimerModel;
using SimBoard::PtpTimestampModel;

constexpr int64_t SECOND = 1000000000;

struct TimeBase {
    TestSupport::RegisterModel mem;
    int64_t host = 1700000000 * SECOND;
    PtpTimerModel model{mem.Model(), PtpTimerModel::BASE, [this] { return host; }};

    void Strobe(unsigned offset)
    {
        for (unsigned v : {0u, 1u, 0u})
            mem.Write(PtpTimerModel::BASE + offset, v);
    }
    void Set(unsigned offset, unsigned value) { mem.Write(PtpTimerModel::BASE + offset, value); }
    unsigned Get(unsigned offset) { return mem.Read(PtpTimerModel::BASE + offset); }
    void SetEpoch(unsigned seconds, unsigned nanoseconds)
    {
        Set(PtpTimerModel::SET_SECONDS, seconds);
        Set(PtpTimerModel::SET_NANOSECONDS, nanoseconds);
        Strobe(PtpTimerModel::SET_STROBE);
    }
    void EpochRatio(unsigned num, unsigned den)
    {
        Set(PtpTimerModel::FREQ_NUM, num);
        Set(PtpTimerModel::FREQ_DEN, den);
        Strobe(PtpTimerModel::FREQ_STROBE);
    }
    void TimerRatio(unsigned timer, unsigned num, unsigned den)
    {
        Set(PtpTimerModel::TIMER[timer].freqNum, num);
        Set(PtpTimerModel::TIMER[timer].freqDen, den);
        Strobe(PtpTimerModel::TIMER[timer].freqStrobe);
    }
    struct Latched {
        unsigned seconds, nanoseconds, count;
    };
    Latched Latch(unsigned timer)
    {
        const auto& r = PtpTimerModel::TIMER[timer];
        Set(r.latch, 1);
        Latched l{Get(r.latchedSeconds), Get(r.latchedNanoseconds), Get(r.latchedCount)};
        Set(r.latch, 0);
        return l;
    }
};

TEST(PtpTimerModel, EpochFollowsItsRatioTheReferenceAndItsStrobes)
{
    TimeBase tb;
    tb.SetEpoch(100, 999999990);
    EXPECT_EQ(tb.model.EpochNs(), 100 * SECOND + 999999990);
    EXPECT_EQ(tb.Get(PtpTimerModel::SECONDS), 100u);
    tb.host += 10;
    EXPECT_EQ(tb.Get(PtpTimerModel::SECONDS), 101u) << "nominal 1/2 of 200 MHz x 10 ns: one ns per ns";
    EXPECT_EQ(tb.Get(PtpTimerModel::SECONDS_HIGH), 0u);

    // +25 ppm: 25 us gained per host second, from the strobe on.
    const int64_t before = tb.model.EpochNs();
    tb.EpochRatio(1000025, 2000000);
    EXPECT_EQ(tb.model.EpochNs(), before) << "a frequency change re-bases without a jump";
    tb.host += SECOND;
    EXPECT_NEAR(tb.model.EpochNs() - before, SECOND + 25000, 1);
    EXPECT_NEAR(tb.model.EpochRate(), 1.000025, 1e-12);

    // A step moves by the signed amount in place of one increment, once per
    // rising edge.
    const int64_t e = tb.model.EpochNs();
    tb.Set(PtpTimerModel::STEP_SECONDS, static_cast<unsigned>(-2));
    tb.Set(PtpTimerModel::STEP_NANOSECONDS, static_cast<unsigned>(-500));
    for (unsigned v : {0u, 1u, 1u, 0u})
        tb.Set(PtpTimerModel::STEP_STROBE, v);
    EXPECT_EQ(tb.model.EpochNs() - e, -2 * SECOND - 500 - 10);

    // The reference runs 1000 ppb fast: the epoch at the nominal ratio gains
    // 1 us per host second; the true offset to the host clock shows it.
    tb.EpochRatio(1, 2);
    tb.model.SetReferenceErrorPpb(1000);
    const int64_t offset = tb.model.OffsetNs();
    tb.host += SECOND;
    EXPECT_NEAR(tb.model.OffsetNs() - offset, 1000, 1);

    // A divider of 0 stops the counter.
    tb.EpochRatio(0, 2);
    const int64_t stopped = tb.model.EpochNs();
    tb.host += SECOND;
    EXPECT_EQ(tb.model.EpochNs(), stopped);
}

// A past instant (a frame's kernel time stamp) is turned into the epoch with
// the mapping in force then, across sets, steps and ratio changes made
// since; beyond the kept changes the oldest kept one answers.
TEST(PtpTimerModel, PastInstantsTakeTheMappingOfTheirTime)
{
    TimeBase tb;
    const int64_t h0 = tb.host;
    tb.SetEpoch(100, 0);
    tb.host += SECOND;
    tb.EpochRatio(1000025, 2000000);   // +25 ppm from h0 + 1 s
    tb.host += SECOND;
    tb.Set(PtpTimerModel::STEP_SECONDS, 7);
    tb.Strobe(PtpTimerModel::STEP_STROBE);   // +7 s from h0 + 2 s
    tb.host += SECOND;

    const struct {
        int64_t at;
        int64_t epoch;
    } cases[] = {
        {h0, 100 * SECOND},
        {h0 + SECOND / 2, 100 * SECOND + SECOND / 2},
        {h0 + SECOND + SECOND / 2, 101 * SECOND + SECOND / 2 + 12500},
        {h0 + 2 * SECOND + SECOND / 2, 109 * SECOND + SECOND / 2 + 25000 + 12500 - 10},
        {h0 + 3 * SECOND, tb.model.EpochNs()},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(tb.model.EpochAtNs(c.at), c.epoch, 1) << (c.at - h0);

    for (size_t i = 0; i < PtpTimerModel::MAPPINGS; ++i) {
        tb.host += SECOND;
        tb.EpochRatio(1, 2);
    }
    EXPECT_EQ(tb.model.EpochAtNs(h0), tb.model.EpochAtNs(h0 + 2 * SECOND) - 2 * SECOND)
        << "older than every kept change: the oldest kept mapping, nominal rate";
}

TEST(PtpTimerModel, TimersCountTheirRatioAndLatchAtTheirTicks)
{
    TimeBase tb;
    tb.SetEpoch(0, 0);
    tb.TimerRatio(0, 9, 20000);  // 90 kHz
    tb.TimerRatio(1, 3, 12500);  // 48 kHz
    tb.host += 100;
    const auto start = tb.model.Now();
    tb.host += SECOND;
    const auto later = tb.model.Now();
    EXPECT_EQ(later.count[0] - start.count[0], 90000u);
    EXPECT_EQ(later.count[1] - start.count[1], 48000u);
    EXPECT_NEAR(tb.model.TimerHz(0), 90000.0, 1e-6);

    // The latch takes the latest tick: epoch and count of that tick, alike
    // within one period, new after the next tick.
    tb.host += 3000;
    const auto a = tb.Latch(0);
    tb.host += 5000;
    const auto b = tb.Latch(0);
    EXPECT_EQ(a.seconds, b.seconds);
    EXPECT_EQ(a.nanoseconds, b.nanoseconds);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.count, tb.model.Now().count[0]);
    tb.host += 11112;
    const auto c = tb.Latch(0);
    EXPECT_EQ(c.count, a.count + 1);
    EXPECT_NEAR(double(c.nanoseconds) - a.nanoseconds, 11111.1, 1.0);

    // The count offset shifts what the timer reads and latches.
    const uint32_t count = tb.model.Now().count[0];
    tb.Set(PtpTimerModel::TIMER[0].countOffset, 1000);
    EXPECT_EQ(tb.model.Now().count[0], count + 1000);
    EXPECT_EQ(tb.Latch(0).count, count + 1000);
}

TEST(PtpTimerModel, PhaseLoadSlewAndRatioChangePlaceTheTicks)
{
    TimeBase tb;
    tb.SetEpoch(0, 0);
    tb.TimerRatio(0, 9, 20000); // ticks every 11111.1 ns, the first one period after the strobe
    const int64_t strobe = tb.host;
    auto ticksAt = [&](int64_t t) {
        tb.host = t;
        return tb.model.Now().count[0];
    };

    // A phase write without bit 31 is only stored.
    tb.Set(PtpTimerModel::TIMER[0].phase, 100);
    EXPECT_EQ(ticksAt(strobe + 11112) - ticksAt(strobe + 11110), 1u);

    // With bit 31 the divider restarts from the latest tick (no latch yet:
    // strobe + 1 period): the next tick comes 1389 + 1000 reference clocks
    // (11945 ns) after it, then the period again.
    tb.host = strobe + 11112;
    tb.Set(PtpTimerModel::TIMER[0].phase, PtpTimerModel::PHASE_LOAD | 1000);
    const uint32_t base = ticksAt(strobe + 23054);
    EXPECT_EQ(ticksAt(strobe + 23057), base + 1);
    EXPECT_EQ(ticksAt(strobe + 23057 + 11111), base + 2);

    // After a latch the restart is from the tick it captured (34167.2), with
    // its count, whatever ticked since: 41112.2, 52223.3, then 63334.4.
    tb.host = strobe + 34170;
    tb.Latch(0);
    EXPECT_EQ(ticksAt(strobe + 56400), base + 4);
    tb.Set(PtpTimerModel::TIMER[0].phase, PtpTimerModel::PHASE_LOAD | 0);
    EXPECT_EQ(tb.model.Now().count[0], base + 4);
    EXPECT_EQ(ticksAt(strobe + 63330), base + 4);
    EXPECT_EQ(ticksAt(strobe + 63340), base + 5);

    // A slew of 10 periods, each 100 ns shorter, runs at once: the next
    // tick (74445.5) comes 1 us earlier; the status bit reads 0.
    tb.host = strobe + 63440;
    const uint32_t before = tb.model.Now().count[0];
    // 10^9 / (11111.1 - 100) / 200 MHz = 9 / 19820
    tb.Set(PtpTimerModel::TIMER[0].slewNum, 9);
    tb.Set(PtpTimerModel::TIMER[0].slewDen, 19820);
    tb.Set(PtpTimerModel::TIMER[0].slewPeriods, 10);
    tb.Strobe(PtpTimerModel::TIMER[0].slewStrobe);
    EXPECT_EQ(tb.Get(PtpTimerModel::TIMER[0].slewStatus), 0u);
    EXPECT_EQ(ticksAt(strobe + 73400), before);
    EXPECT_EQ(ticksAt(strobe + 73500), before + 1);

    // A ratio change keeps the fraction of the period already run: half way
    // to the next tick (84556.6), doubling the frequency halves the rest.
    tb.host = strobe + 79000;
    tb.TimerRatio(0, 9, 10000);
    EXPECT_EQ(ticksAt(strobe + 79000 + 2770), before + 1);
    EXPECT_EQ(ticksAt(strobe + 79000 + 2790), before + 2);

    // Ratio 0 stops the timer.
    tb.TimerRatio(0, 0, 10000);
    const uint32_t stopped = ticksAt(tb.host);
    EXPECT_EQ(ticksAt(tb.host + SECOND), stopped);
}

struct MacUnit {
    TestSupport::RegisterModel mem;
    PtpTimestampModel model{mem.Model()};

    unsigned Get(PtpTimestampModel::Fifo fifo, unsigned offset)
    {
        return mem.Read(PtpTimestampModel::BASE + (fifo == PtpTimestampModel::Fifo::Rx ? 0x100 : 0) + offset);
    }
    void Pop(PtpTimestampModel::Fifo fifo)
    {
        for (unsigned v : {0u, 1u, 0u})
            mem.Write(PtpTimestampModel::BASE + (fifo == PtpTimestampModel::Fifo::Rx ? 0x100 : 0) + 0x50, v);
    }
    void Enable(PtpTimestampModel::Fifo fifo)
    {
        mem.Write(PtpTimestampModel::BASE + (fifo == PtpTimestampModel::Fifo::Rx ? 0x100 : 0) + 0x24, 1);
    }
};

TEST(PtpTimestampModel, QueuesRecordsWhileCapturingAndPopsThemIntoTheDataRegisters)
{
    using Fifo = PtpTimestampModel::Fifo;
    for (Fifo fifo : {Fifo::Tx, Fifo::Rx}) {
        SCOPED_TRACE(fifo == Fifo::Tx ? "transmit" : "receive");
        MacUnit unit;
        PtpTimestampModel::Record r;
        r.clockIdentity = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x10, 0x20, 0x30};
        r.portNumber = 1;
        r.sequenceId = 0xBEEF;
        r.messageType = 0x1;
        r.seconds = 1234;
        r.nanoseconds = 999999999;
        EXPECT_FALSE(unit.model.Push(fifo, r)) << "capture is off";
        EXPECT_EQ(unit.Get(fifo, 0x70), PtpTimestampModel::STATUS_EMPTY);

        unit.Enable(fifo);
        ASSERT_TRUE(unit.model.Push(fifo, r));
        r.sequenceId = 7;
        ASSERT_TRUE(unit.model.Push(fifo, r));
        EXPECT_EQ(unit.Get(fifo, 0x70), 2u << 8);
        EXPECT_EQ(unit.model.Level(fifo == Fifo::Tx ? Fifo::Rx : Fifo::Tx), 0u) << "the other FIFO is apart";

        unit.Pop(fifo);
        EXPECT_EQ(unit.Get(fifo, 0x54), 0x02005EFFu);
        EXPECT_EQ(unit.Get(fifo, 0x58), 0xFE102030u);
        EXPECT_EQ(unit.Get(fifo, 0x5c), 1u);
        EXPECT_EQ(unit.Get(fifo, 0x60), 0xBEEFu);
        EXPECT_EQ(unit.Get(fifo, 0x64), 1u);
        EXPECT_EQ(unit.Get(fifo, 0x68), 1234u);
        EXPECT_EQ(unit.Get(fifo, 0x6c), 999999999u);
        EXPECT_EQ(unit.Get(fifo, 0x70), 1u << 8);
        unit.Pop(fifo);
        EXPECT_EQ(unit.Get(fifo, 0x60), 7u);
        EXPECT_EQ(unit.Get(fifo, 0x70), PtpTimestampModel::STATUS_EMPTY);
        unit.Pop(fifo);
        EXPECT_EQ(unit.Get(fifo, 0x60), 7u) << "a pop of an empty FIFO changes nothing";
    }
}

TEST(PtpTimestampModel, OverflowsPastItsDepthUntilDrained)
{
    using Fifo = PtpTimestampModel::Fifo;
    MacUnit unit;
    unit.Enable(Fifo::Rx);
    PtpTimestampModel::Record r;
    for (size_t i = 0; i < PtpTimestampModel::DEPTH; ++i)
        ASSERT_TRUE(unit.model.Push(Fifo::Rx, r));
    EXPECT_EQ(unit.Get(Fifo::Rx, 0x70), 255u << 8);
    EXPECT_FALSE(unit.model.Push(Fifo::Rx, r));
    EXPECT_EQ(unit.Get(Fifo::Rx, 0x70), PtpTimestampModel::STATUS_OVERFLOW | 255u << 8);

    // The overflow stays while records remain and goes with the last pop.
    unsigned pops = 0;
    while (!(unit.Get(Fifo::Rx, 0x70) & PtpTimestampModel::STATUS_EMPTY)) {
        EXPECT_TRUE(unit.model.Overflow(Fifo::Rx));
        unit.Pop(Fifo::Rx);
        ASSERT_LE(++pops, 255u);
    }
    EXPECT_EQ(pops, 255u);
    EXPECT_FALSE(unit.model.Overflow(Fifo::Rx));
    EXPECT_EQ(unit.Get(Fifo::Rx, 0x70), PtpTimestampModel::STATUS_EMPTY);
}

} // namespace
