// The epoch counter and media timer interface: its arithmetic as tables, and
// its register sequences and refusals on a register window of the test.

#include "Capture.h"
#include "RegisterCallbacks.h"
#include "src/arch/ptp_api.h"
#include "virivi/src/core/ptp_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t BASE = 0x90a00;
using Writes = std::vector<std::pair<unsigned, unsigned>>;

__extension__ typedef __int128 i128;

// The stack log's lines while a test looks.
std::string g_StackLog;
void StackLogSink(const char* format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    g_StackLog += line;
}

TEST(PtpApiArithmetic, DoubleToRatio)
{
    ptp_api_class api;
    api.verbose = 0;
    // Exact ratios come out in lowest terms with no error.
    struct Exact {
        double x;
        uint32_t num, den;
    } exact[] = {
        {0.5, 1, 2}, {0.00045, 9, 20000}, {0.00024, 3, 12500}, {0.0, 0, 1}, {0.75, 3, 4},
    };
    for (const Exact& c : exact) {
        uint32_t num = 0, den = 0;
        double error = -1;
        api.double_to_ratio(c.x, false, 0, &num, &den, &error);
        EXPECT_EQ(num, c.num) << c.x;
        EXPECT_EQ(den, c.den) << c.x;
        EXPECT_EQ(error, 0.0) << c.x;
    }
    // Long expansions stop at the first convergent within x / 2^32.
    for (double x : {0.5000125, 0.4999875, M_PI / 10, 1 / M_E, 0.00045001, 0.123456789}) {
        uint32_t num = 0, den = 0;
        double error = -1;
        api.double_to_ratio(x, false, 0, &num, &den, &error);
        ASSERT_NE(den, 0u) << x;
        EXPECT_LE(std::fabs(double(num) / den - x), x / 4294967296.0) << x;
        EXPECT_DOUBLE_EQ(error, std::fabs(double(num) / den - x)) << x;
    }
    // N-rounding scales p and q by floor(N / q / step) x step.
    struct Rounded {
        double x;
        uint32_t n;
        double step;
        uint32_t num, den;
    } rounded[] = {
        {0.00045, 100000, 0.1, 45, 100000}, // k = 5
        {0.00045, 70000, 1.0, 27, 60000},   // k = 3
        {0.00045, 70000, 0.5, 31, 70000},   // k = 3.5: 31.5 and 70000
        {0.5, 7, 1.0, 3, 6},                // k = 3
    };
    for (const Rounded& c : rounded) {
        uint32_t num = 0, den = c.n;
        double error = 0;
        api.double_to_ratio(c.x, true, c.step, &num, &den, &error);
        EXPECT_EQ(num, c.num) << c.x << " N " << c.n;
        EXPECT_EQ(den, c.den) << c.x << " N " << c.n;
    }
}

// The timer value at the next tick and the reference clocks to it, in exact
// integer arithmetic: n = floor(t x f / 10^9), r = t - n x P in 5 ns clocks
// rounded halves up, count = n + 1 modulo 2^32, phase = round(P / 5 ns) - r.
void Oracle(uint32_t s, uint32_t ns, uint32_t f, uint32_t* count, uint32_t* phase, double* error)
{
    const i128 t = i128(s) * 1000000000 + ns;
    const i128 n = t * f / 1000000000;
    const i128 rest = t * f - n * 1000000000; // (t - nP) x f
    const i128 r = (2 * rest + 5 * i128(f)) / (10 * i128(f));
    const i128 ticks = (2 * i128(1000000000) + 5 * i128(f)) / (10 * i128(f));
    *count = static_cast<uint32_t>(n + 1);
    *phase = static_cast<uint32_t>(ticks - r);
    *error = (double(rest) - double(r) * 5 * f) / f;
}

TEST(PtpApiArithmetic, CalcRtpValPhase)
{
    ptp_api_class api;
    struct Case {
        uint32_t s, ns;
        double f;
        uint32_t count, phase;
        double error;
    } cases[] = {
        // n rounds to 1, the remainder is negative, so n = 0; r = 1111.
        {0, 5556, 90000, 1, 1111, 1.0},
        {0, 0, 90000, 1, 2222, 0.0},
        // 48 kHz: P = 20833.3 ns, 4167 clocks a period.
        {0, 20834, 48000, 2, 4167, 2.0 / 3},
        {1, 10417, 48000, 48001, 2084, 2.0},
        {0, 10000, 48000, 1, 2167, 0.0},
        // Past 2^32 counts: 47722 s at 90 kHz is 4294980000 periods.
        {47722, 5556, 90000, 4294980001u - 4294967296u, 1111, 1.0},
        {4294967295u, 999999999, 48000, 0, 0, 0}, // filled in by the oracle below
    };
    for (Case& c : cases) {
        if (c.s == 4294967295u)
            Oracle(c.s, c.ns, static_cast<uint32_t>(c.f), &c.count, &c.phase, &c.error);
        uint32_t count = 0, phase = 0;
        double error = 0;
        api.calc_rtp_val_phase(c.s, c.ns, c.f, &count, &phase, &error);
        EXPECT_EQ(count, c.count) << c.s << " s " << c.ns << " ns at " << c.f;
        EXPECT_EQ(phase, c.phase) << c.s << " s " << c.ns << " ns at " << c.f;
        EXPECT_NEAR(error, c.error, 1e-6) << c.s << " s " << c.ns << " ns at " << c.f;
    }
    // Any time at either frequency agrees with the integer oracle.
    std::mt19937_64 rng(43);
    for (int i = 0; i < 20000; ++i) {
        const auto s = static_cast<uint32_t>(rng());
        const auto ns = static_cast<uint32_t>(rng() % 1000000000);
        const uint32_t f = i % 2 ? 90000 : 48000;
        uint32_t count = 0, phase = 0, wantCount = 0, wantPhase = 0;
        double error = 0, wantError = 0;
        api.calc_rtp_val_phase(s, ns, f, &count, &phase, &error);
        Oracle(s, ns, f, &wantCount, &wantPhase, &wantError);
        if (count != wantCount || phase != wantPhase || std::fabs(error - wantError) > 1e-3)
            ADD_FAILURE() << s << " s " << ns << " ns at " << f << ": " << count << "/" << phase << "/" << error
                          << " want " << wantCount << "/" << wantPhase << "/" << wantError;
    }
}

struct TimeBaseRegisters : testing::Test {
    TestSupport::RegisterModel mem;
    RegisterCallbacks callbacks{mem};
    ptp_api_class api;

    TimeBaseRegisters()
    {
        api.init(RegisterCallbacks::Read, RegisterCallbacks::Write, BASE);
        api.verbose = 0;
    }
    static unsigned R(unsigned offset) { return BASE + offset; }
    // The writes of one operation, its printed lines aside.
    Writes Run(const std::function<void()>& operation, std::string* printed = nullptr)
    {
        mem.ClearLog();
        const std::string out = CaptureStdout(operation);
        if (printed)
            *printed = out;
        return mem.Writes();
    }
    // A timer whose latch answers these values (the object last latched 0 s 0 ns).
    void Latched(unsigned timer, uint32_t s, uint32_t ns, uint32_t label)
    {
        const auto& r = ptp_api_class::timer_regs[timer];
        mem.Preset(R(r.latch_sec), s);
        mem.Preset(R(r.latch_nsec), ns);
        mem.Preset(R(r.latch_count), label);
    }
    // Locked, with both timers at their nominal ratio.
    void Locked()
    {
        double actual = 0, error = 0;
        api.select_timer(1);
        api.set_timer_freq(48000, false, false, &actual, &error);
        api.select_timer(0);
        api.set_timer_freq(90000, false, false, &actual, &error);
        api.lock_status = 1;
    }
};

TEST_F(TimeBaseRegisters, SetEpochTimeTakesUpToOneSecondOfNanoseconds)
{
    EXPECT_EQ(Run([&] { EXPECT_EQ(api.set_epoch_time(7, 1000000000, 0), 0); }),
              (Writes{{R(0x24), 1000000000}, {R(0x20), 7}, {R(0x28), 0}, {R(0x28), 1}, {R(0x28), 0}}));
    std::string printed;
    EXPECT_TRUE(Run([&] { EXPECT_EQ(api.set_epoch_time(7, 1000000001, 0), 1); }, &printed).empty());
    EXPECT_EQ(printed, "ERROR: Maximum nanosecond set value is 1000000000\n");
}

TEST_F(TimeBaseRegisters, AddSubtractCarriesTheIncrement)
{
    std::string printed;
    EXPECT_TRUE(Run([&] { EXPECT_EQ(api.add_sub_epoch_time(0, 5), 1); }, &printed).empty());
    EXPECT_EQ(printed, "ERROR: Attempted to add / subtract epoch time value before epoch counter increment set. "
                       "Rather use 'set_epoch_time' function.\n");
    Run([&] { EXPECT_EQ(api.set_epoch_timer_increment(0), 1); }, &printed);
    EXPECT_EQ(printed, "ERROR: Tried to set 0ns. Min is 1ns, max is 255ns.\n");
    Run([&] { EXPECT_EQ(api.set_epoch_timer_increment(256), 1); }, &printed);
    EXPECT_EQ(printed, "ERROR: Tried to set 256ns. Min is 1ns, max is 255ns.\n");
    ASSERT_EQ(api.set_epoch_timer_increment(10), 0);

    struct Case {
        int32_t s, ns;
        uint32_t wroteS, wroteNs;
    } cases[] = {
        {0, 999999995, 1, 5},                                   // carried into the seconds
        {0, 999999990, 0, 1000000000},                          // exactly one second is no carry
        {-1, -500, static_cast<uint32_t>(-1), static_cast<uint32_t>(-490)}, // subtract
        {3, 250, 3, 260},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Run([&] { EXPECT_EQ(api.add_sub_epoch_time(c.s, c.ns), 0); }),
                  (Writes{{R(0x40), c.wroteS}, {R(0x44), c.wroteNs}, {R(0x48), 0}, {R(0x48), 1}, {R(0x48), 0}}))
            << c.s << " s " << c.ns << " ns";
}

TEST_F(TimeBaseRegisters, ValueRegistersAreWrittenBeforeTheirStrobe)
{
    double actual = 0, error = 0;
    std::string printed;
    // The epoch frequency: 100 MHz is 1/2 exactly (the timers follow only
    // when locked, which they are not).
    EXPECT_EQ(Run([&] { EXPECT_EQ(api.set_epoch_timer_freq(100000000.0, &actual, &error), 0); }),
              (Writes{{R(0x30), 1}, {R(0x34), 2}, {R(0x38), 0}, {R(0x38), 1}, {R(0x38), 0}}));
    EXPECT_EQ(actual, 100000000.0);
    EXPECT_EQ(error, 0.0);
    EXPECT_EQ(api.epoch_ratio, 0.5);
    // Refused, but the request is in the stack log (at its debug level).
    g_StackLog.clear();
    ptp_set_log_fnc(StackLogSink);
    ptp_set_log_level(PTP_LOG_LEVEL_DEBUG);
    Run([&] { EXPECT_EQ(api.set_epoch_timer_freq(200000001.0, &actual, &error), 1); }, &printed);
    ptp_set_log_level(0);
    ptp_set_log_fnc(nullptr);
    EXPECT_EQ(printed, "ERROR: Requested frequency of 200000001.000000 must be lower than reference frequency of "
                       "200000000.000000.\n");
    EXPECT_EQ(g_StackLog, "[VIRIVI](DEBUG)   Sample Offset the req_frequency is 200000001.000000\n");

    // A timer frequency, then the same locked to an epoch running 25 ppm fast.
    ASSERT_EQ(api.select_timer(1), 0);
    EXPECT_EQ(Run([&] { EXPECT_EQ(api.set_timer_freq(48000, false, true, &actual, &error), 0); }),
              (Writes{{R(0xd0), 3}, {R(0xd4), 12500}, {R(0xd8), 0}, {R(0xd8), 1}, {R(0xd8), 0}}));
    api.set_epoch_timer_increment(10);
    api.lock_status = 1;
    api.set_epoch_timer_freq(100002500.0, &actual, &error);
    EXPECT_NEAR(api.timer_num[0] * 200e6 / api.timer_den[0], 90002.25, 1e-4);
    EXPECT_NEAR(api.timer_num[1] * 200e6 / api.timer_den[1], 48001.2, 1e-4);

    // A slew (after the latch): ratio, period count, strobe.
    Locked();
    Latched(0, 1, 4165, 90000); // one period behind
    const Writes slew = Run([&] { EXPECT_EQ(api.adjust_timer_offset(100000), 0); });
    ASSERT_EQ(slew.size(), 8u);
    EXPECT_EQ((Writes{slew.begin(), slew.begin() + 2}), (Writes{{R(0x8c), 1}, {R(0x8c), 0}}));
    EXPECT_EQ(slew[2].first, R(0xb0));
    EXPECT_EQ(slew[3].first, R(0xb4));
    EXPECT_EQ(slew[4].first, R(0xbc));
    EXPECT_EQ((Writes{slew.begin() + 5, slew.end()}), (Writes{{R(0xb8), 0}, {R(0xb8), 1}, {R(0xb8), 0}}));
}

TEST_F(TimeBaseRegisters, EachRefusalHasItsCodeAndText)
{
    double actual = 0, error = 0;
    uint32_t count = 0, phase = 0, label = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        const char* printed;
    } cases[] = {
        {"precalc before a timer is selected", [&] { return api.timer_set_adj_precalc(false, &count, &phase, &label, &error); }, 2,
         "ERROR: Attempt to pre-calculate timer values without timer selected.\n"},
        {"set_timer_freq before a timer is selected", [&] { return api.set_timer_freq(90000, false, false, &actual, &error); }, 1,
         "ERROR: set_timer_freq: Attempting to set timer frequency without timer selected.\n"},
        {"adjust before a timer is selected", [&] { return api.adjust_timer_offset(100); }, 5, ""},
        {"timer 2", [&] { return api.select_timer(2); }, 1, "ERROR: Invalid timer number 2 selected. Valid range is 0-2.\n"},
        {"timer 1 not in mode 2", [&] { api.rtp48_mode = 1; const int r = api.select_timer(1); api.rtp48_mode = 2; return r; }, 2,
         "ERROR: RTP 48 Counter is not in independent mode (mode 2) - it is in mode 1. All other modes are depracated. Select mode 2.\n"},
        {"timer 0 not in mode 2", [&] { api.rtp90_mode = 3; const int r = api.select_timer(0); api.rtp90_mode = 2; return r; }, 2,
         "ERROR: RTP 90 Counter is not in independent mode (mode 2) - it is in mode 3. All other modes are depracated. Select mode 2.\n"},
        {"set_timer_freq out of mode 2", [&] { api.select_timer(0); api.rtp90_mode = 0; const int r = api.set_timer_freq(90000, false, false, &actual, &error); api.rtp90_mode = 2; return r; }, 1,
         "ERROR: set_timer_freq[0]: requires independent_mode of 2 (other modes are depracated) - mode set to 0 \n"},
        {"set_timer_freq above the reference", [&] { return api.set_timer_freq(300e6, false, false, &actual, &error); }, 1,
         "ERROR: set_timer_freq: Requested frequency of 300000000.000000 must be lower than reference frequency of 200000000.000000.\n"},
        {"set_timer_freq locked to an unlocked epoch", [&] { return api.set_timer_freq(90000, true, false, &actual, &error); }, 1, ""},
        {"precalc while unlocked", [&] { return api.timer_set_adj_precalc(false, &count, &phase, &label, &error); }, 1, ""},
        {"precalc before the frequency", [&] { api.lock_status = 1; return api.timer_set_adj_precalc(false, &count, &phase, &label, &error); }, 1, ""},
        {"adjust while the precalc refuses", [&] { return api.adjust_timer_offset(100); }, 3, ""},
        {"adjust with too large a limit", [&] { return api.adjust_timer_offset(1000000001); }, 4,
         "ERROR: Max time difference of 1000000001 ns is too large.\n"},
    };
    for (const Case& c : cases) {
        std::string printed;
        int code = -1;
        EXPECT_TRUE(Run([&] { code = c.call(); }, &printed).empty()) << c.what << " writes nothing";
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
    }
    // While verbose the warnings of the quiet refusals show.
    api.verbose = 1;
    api.lock_status = 0;
    std::string printed;
    Run([&] { api.set_timer_freq(90000, true, false, &actual, &error); }, &printed);
    EXPECT_EQ(printed, "WARNING: set_timer_freq: Tried to lock timer to epoch frequency while epoch timer unlocked.\n");

    // The texts of the slew codes.
    const char* texts[] = {"Adjust started", "ERROR: Excessive Offset", "Adjust ongoing", "PTP Not Locked",
                           "Arg1 too large", "Timer not selected", "No Adjust needed"};
    for (int code = 0; code <= 6; ++code)
        EXPECT_STREQ(ptp_api_class::adjust_text(code), texts[code]);
}

TEST_F(TimeBaseRegisters, SlewCodesFollowTheDifference)
{
    Locked();
    // At 1 s + 4165 ns the 90 kHz timer is 0.375 periods into period 90000:
    // count 90001, phase 1389 less its 1389. A label of 90001 is on time.
    struct Case {
        uint32_t ns, label;
        int code;
    } cases[] = {
        {4165, 90001, 6},       // on time
        {4160, 90001, 6},       // 5 ns ahead: under two clocks
        {9720, 90001, 0},       // phase 278: 1.39 us ahead
        {4165, 90000, 0},       // 11.1 us behind
        {4165, 90001 - 9, 0},   // 100 us behind
        {4165, 90001 - 10, 1},  // 111 us behind: excessive
        {4165, 90001 + 10, 1},  // 111 us ahead: excessive
    };
    for (const Case& c : cases) {
        Latched(0, 1, c.ns, c.label);
        api.latched_sec[0] = 0; // a fresh latch (the precalc waits for one)
        std::string printed;
        int code = -1;
        const Writes writes = Run([&] { code = api.adjust_timer_offset(100000); }, &printed);
        EXPECT_EQ(code, c.code) << c.ns << " ns, label " << c.label;
        EXPECT_EQ(writes.size(), 2u + (code == 0 ? 6u : 0u)) << "the latch, and the slew when started";
        EXPECT_NE(printed.find("DEBUG: adjust_timer_offset: TimerFreq 90000.000000 (200000000.000000 * 9/20000); "
                               "Period 11111.111111\n"),
                  std::string::npos);
    }
    // One period behind: 256 periods, each shorter by 11111 / 256 ns.
    Latched(0, 1, 4165, 90000);
    api.latched_sec[0] = 0;
    const Writes writes = Run([&] { api.adjust_timer_offset(100000); });
    ASSERT_EQ(writes.size(), 8u);
    const double slewed = 1e9 / (writes[2].second * 200e6 / writes[3].second);
    const double step = 11111 / 256.0;
    EXPECT_NEAR(11111.111 - slewed, step, 0.01);
    EXPECT_NEAR(writes[4].second * step, 11111, step);

    // A slew in progress: 2, and nothing written.
    mem.Preset(R(0xac), 1);
    EXPECT_TRUE(Run([&] { EXPECT_EQ(api.adjust_timer_offset(100000), 2); }).empty());
}

TEST_F(TimeBaseRegisters, AdjustAllPacksTheCodesAndRealignsAnExcessiveTimer)
{
    Locked();
    Latched(0, 1, 4165, 90001 - 10); // excessive
    // Timer 1 at 1 s + 20000 ns: n = 48000, r = round(20000 / 5) = 4000,
    // count 48001, phase 167; difference 0 - 167 x 5 ns: 835 ns ahead.
    Latched(1, 1, 20000, 48001);
    // Each precalc waits for a fresh latch: the latch strobe moves the
    // latched nanoseconds on by 10.
    for (unsigned timer : {0u, 1u}) {
        const auto& r = ptp_api_class::timer_regs[timer];
        mem.OnWrite(R(r.latch_ctrl), [this, r](unsigned value) {
            if (value == 1)
                mem.Preset(R(r.latch_nsec), mem.Peek(R(r.latch_nsec)) + 10);
        });
    }
    mem.Preset(R(0x9c), 1000);
    // Running seconds that move on between the printed lines (the seconds
    // read waits for a new pair).
    unsigned secondsReads = 0;
    mem.Model().OnRead(R(0x50), [&](unsigned) { return 1000 + secondsReads++ / 2; });
    std::string printed;
    uint32_t codes = 0;
    const Writes writes = Run([&] { codes = api.adjust_all_timer_offsets(100000, 3); }, &printed);
    EXPECT_EQ(codes, (1u << 16) | (0u << 8));
    // Timer 0 was realigned at once: offset + count - label, phase with bit 31.
    bool offset = false, phase = false;
    for (const auto& w : writes) {
        offset |= w.first == R(0x9c) && w.second == 1000 + 10;
        phase |= w.first == R(0xa4) && (w.second & 0x80000000u);
    }
    EXPECT_TRUE(offset);
    EXPECT_TRUE(phase);
    EXPECT_NE(printed.find(") Timer 0 Adjust returned 1 (ERROR: Excessive Offset).\n"), std::string::npos);
    EXPECT_NE(printed.find(") Timer 1 Adjust returned 0 (Adjust started).\n"), std::string::npos);
}

TEST_F(TimeBaseRegisters, SampleOffsetsStoreAndReadBack)
{
    for (auto offset : {std::pair<int32_t, int32_t>{0, 0}, {-1, -500000000}, {2, 999999999}, {0, -1}}) {
        api.set_sample_offset(offset.first, offset.second);
        int32_t s = 7, ns = 7;
        EXPECT_EQ(api.get_sample_offset(&s, &ns), offset.second);
        EXPECT_EQ(s, offset.first);
        EXPECT_EQ(ns, offset.second);
    }
}

TEST_F(TimeBaseRegisters, RunningSecondsAndTheirText)
{
    // Two agreeing pairs that differ from the last pair returned.
    mem.Script(R(0x50), {5, 6, 6, 6});
    mem.Preset(R(0x54), 0);
    EXPECT_EQ(api.get_ptp_seconds(), 6u);
    EXPECT_STREQ(api.display_seconds(90061), "     1 01:01:01");
}

} // namespace
