// The epoch counter and media timer interface against the simulated time
// base on a host clock moved by hand: the epoch runs at the rate the stack
// programs and steps by what it asks, and once locked both media timers
// count PTP time in their own units, through frequency changes, their
// slews and a reference clock that runs off nominal.

#include "RegisterCallbacks.h"
#include "simboard/PtpTimerModel.h"
#include "src/arch/ptp_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using SimBoard::PtpTimerModel;

constexpr int64_t SECOND = 1000000000;
constexpr uint32_t BASE = 0x90a00;

struct TimeBase {
    TestSupport::RegisterModel mem;
    int64_t host = 1700000000 * SECOND;
    // Each look at the clock moves it on by this much (register accesses
    // take time): a latch at the tick it latched before waits for the next.
    int64_t access = 0;
    PtpTimerModel model{mem.Model(), BASE, [this] { return host += access; }};
    RegisterCallbacks callbacks{mem};
    ptp_api_class api;

    // As the stack's device layer opens the counter.
    explicit TimeBase(double referenceErrorPpb = 0)
    {
        model.SetReferenceErrorPpb(referenceErrorPpb);
        api.init(RegisterCallbacks::Read, RegisterCallbacks::Write, BASE);
        api.verbose = 0;
        api.set_epoch_timer_increment(10);
        api.set_epoch_time(0, 0, 0);
        SetFrequencyPpm(0);
        api.set_lock_status(0);
    }

    void SetFrequencyPpm(double ppm)
    {
        double actual = 0, error = 0;
        EXPECT_EQ(api.set_epoch_timer_freq(100000000.0 * (1 + ppm * 1e-6), &actual, &error), 0);
    }

    // How far a timer's latched count is from the latched PTP time in the
    // timer's units, at several instants over about one second.
    double WorstMisalignment(unsigned timer)
    {
        const double f = timer == 0 ? 90000.0 : 48000.0;
        const auto& r = ptp_api_class::timer_regs[timer];
        double worst = 0;
        for (int i = 0; i < 27; ++i) {
            host += 37123457 + 1011 * i;
            mem.Write(BASE + r.latch_ctrl, 1);
            const uint32_t s = mem.Read(BASE + r.latch_sec);
            const uint32_t ns = mem.Read(BASE + r.latch_nsec);
            const uint32_t count = mem.Read(BASE + r.latch_count);
            mem.Write(BASE + r.latch_ctrl, 0);
            const long double units = (static_cast<long double>(s) * 1e9L + ns) * f / 1e9L;
            const long double whole = std::floor(units);
            const long double diff =
                static_cast<int32_t>(count - static_cast<uint32_t>(static_cast<uint64_t>(whole))) - (units - whole);
            if (std::fabs(static_cast<double>(diff)) > std::fabs(worst))
                worst = static_cast<double>(diff);
        }
        return worst;
    }
    void ExpectAligned(const std::string& when)
    {
        // One count, and the reference clock the alignment is rounded to.
        for (unsigned timer : {0u, 1u}) {
            const double limit = 1 + 5.0 / (timer == 0 ? 11111.1 : 20833.3);
            const double worst = WorstMisalignment(timer);
            EXPECT_LE(std::fabs(worst), limit) << "timer " << timer << " " << when;
        }
    }
};

TEST(PtpTimeBase, TheEpochRunsAtTheProgrammedRateAndStepsByTheAmount)
{
    TimeBase tb;
    ASSERT_EQ(tb.api.set_epoch_time(1000, 0, 0), 0);
    EXPECT_EQ(tb.model.EpochNs(), 1000 * SECOND);
    tb.SetFrequencyPpm(25);
    const int64_t e = tb.model.EpochNs();
    tb.host += SECOND;
    EXPECT_NEAR(tb.model.EpochNs() - e, SECOND + 25000, 1) << "25 us gained per host second";

    struct Step {
        int32_t s, ns;
    } steps[] = {{-3, -250}, {2, 999999995}, {0, 1}, {-1, 0}, {0, -999999999}};
    for (const Step& step : steps) {
        const int64_t before = tb.model.EpochNs();
        ASSERT_EQ(tb.api.add_sub_epoch_time(step.s, step.ns), 0);
        EXPECT_EQ(tb.model.EpochNs() - before, step.s * SECOND + step.ns) << step.s << " s " << step.ns << " ns";
    }
    // The running seconds follow.
    tb.api.set_epoch_time(86400 + 3661, 0, 0);
    EXPECT_EQ(tb.api.get_ptp_seconds(), 86400u + 3661);
    EXPECT_STREQ(tb.api.display_seconds(tb.api.get_ptp_seconds()), "     1 01:01:01");
}

TEST(PtpTimeBase, LockedTimersCountPtpTimeThroughFrequencyChangesAndReferenceErrors)
{
    for (double ppb : {0.0, 20000.0, -35000.0}) {
        SCOPED_TRACE("reference error " + std::to_string(ppb) + " ppb");
        TimeBase tb(ppb);
        // A servo steps the epoch to the master's time and takes the
        // reference error out, then locks.
        ASSERT_EQ(tb.api.set_epoch_time(1700000000, 123456789, 0), 0);
        tb.SetFrequencyPpm(-ppb / 1000);
        tb.host += 1234567;
        ASSERT_EQ(tb.api.set_lock_status(1), 0);
        EXPECT_NEAR(tb.model.TimerHz(0), 90000.0 * (1 - ppb * 1e-9) * (1 + ppb * 1e-9), 1e-3);
        tb.ExpectAligned("after the lock");

        // The servo's corrections, each followed by the timers' slews.
        for (double ppm : {3.0, -7.5, 0.25, -0.5, 11.0}) {
            tb.SetFrequencyPpm(-ppb / 1000 + ppm);
            tb.host += 125000000;
            const uint32_t codes = tb.api.adjust_all_timer_offsets(100000, 0);
            for (uint32_t code : {codes >> 16, (codes >> 8) & 0xFF})
                EXPECT_TRUE(code == 0 || code == 6) << std::hex << codes;
            tb.ExpectAligned("at " + std::to_string(ppm) + " ppm");
        }
        // Settled: no slew left to do.
        tb.host += 125000000;
        const uint32_t codes = tb.api.adjust_all_timer_offsets(100000, 0);
        tb.host += 125000000;
        EXPECT_EQ(tb.api.adjust_all_timer_offsets(100000, 0), (6u << 16) | (6u << 8)) << std::hex << codes;
    }
}

TEST(PtpTimeBase, AnExcessiveOffsetIsRealignedAtOnce)
{
    TimeBase tb;
    ASSERT_EQ(tb.api.set_epoch_time(5000, 0, 0), 0);
    ASSERT_EQ(tb.api.set_lock_status(1), 0);
    tb.host += 50000000;
    // The epoch jumps by 1 ms (a step while locked): both timers are far off.
    ASSERT_EQ(tb.api.add_sub_epoch_time(0, 1000000), 0);
    EXPECT_GT(std::fabs(tb.WorstMisalignment(0)), 80.0);
    tb.host += 50000000;
    tb.access = 20;
    EXPECT_EQ(tb.api.adjust_all_timer_offsets(100000, 0), (1u << 16) | (1u << 8));
    tb.ExpectAligned("after the realignment");
}

} // namespace
