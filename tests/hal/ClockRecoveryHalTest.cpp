// Recovery of the decoded video's pixel clock.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/ClockRecoveryHal.h"
#include "hal/VideoInputFpgaHal.h"

#include <log4cpp/Category.hh>

#include <gtest/gtest.h>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

constexpr unsigned JPEG_CLOCK = 0x91a30, JPEG_DIVIDER = 0x91a38, OUTPUT_RESET = 0x9a018;
constexpr auto CTA = VIDEO_TIMING_STANDARD_CTA861;
// The video clock of 2160p60 (4 pixels per clock): 148.5 MHz.
constexpr unsigned C2160P60 = 148500000;
// The first value limits how far the clock moves in one step, the second scales the buffer
// correction, and the third is the largest RTCP clock difference that is accepted.
const ClockRecoveryConfig_t TUNING{30, 30, 6291456};

struct ClockRecoveryHalTest : ::testing::Test {
    TestSupport::RegisterModel mem;
    VideoInputFpgaHal input{mem};
    ClockRecoveryHal hal{mem, input};

    // 2160p60 in and out, the clock applied at its nominal value.
    void Start2160p60()
    {
        // Seamless switching is on and the formats match, so the nominal clock is applied
        // directly. The assertion leaves only this helper, not the calling test.
        hal.ConfigClockByVideoFormat(0, DISPLAY_TYPE_3840x2160P_6000, DISPLAY_TYPE_3840x2160P_6000, CTA, CTA, 0,
            ENABLE_ON);
        ASSERT_EQ(mem.Peek(JPEG_CLOCK), C2160P60);
        mem.ClearLog();
    }
    // Runs one regulation step. An RTCP clock of 0 means that none is available, which leaves the
    // nominal clock plus any stored buffer correction.
    ClockRecoveryStatus_t Step(unsigned rtcpClock, ClockRecoveryConfig_t tuning = TUNING)
    {
        return hal.CheckUpdateVideoInput(false, tuning, false, CTA, CTA, rtcpClock, ENABLE_OFF);
    }
};

// The adjustment is the upper half of the second read minus the lower half of the first: 0x10 -
// 0x20 = -16 lowers the clock by 16. The stored value is limited to 200 either way, while the
// returned magnitude stays whole, as with 500 and 65535.
TEST_F(ClockRecoveryHalTest, FrequencyAdjustIsLimitedButReportedWhole)
{
    struct Case {
        unsigned first, second;
        unsigned magnitude;
        unsigned clockAfter; // a step of buffer step 1 from the nominal clock shows the stored value
    } cases[] = {
        {500u << 16, 500u << 16, 500, C2160P60 + 200},
        {0x0020, 0x0010u << 16, 16, C2160P60 - 16},
        {0xffff, 0, 65535, C2160P60 - 200},
        {0x0007, 0x0007u << 16, 0, C2160P60},
    };
    for (const Case& c : cases) {
        Start2160p60();
        mem.Script(0x9a0c8, {c.first, c.second});
        EXPECT_EQ(hal.UpdateFreqAdjustValue(), c.magnitude);
        // Checked before Step(), which reads the same register for the buffer level.
        EXPECT_EQ(mem.ReadCount(0x9a0c8), 2u);
        // The step limit of 1000 lies above the 200 limit, so the stored adjustment shows in the
        // clock uncut.
        Step(0, {1000, 1, 6291456});
        EXPECT_EQ(mem.Peek(JPEG_CLOCK), c.clockAfter) << std::hex << c.first << " " << c.second;
    }
}

// The channel is selected in 0x92090 before the count is read from 0x92094; 10 is still invalid
// and 11 is the first valid count.
TEST_F(ClockRecoveryHalTest, InputIsValidAboveTenAndScaleAndAdjustFactors)
{
    const std::pair<unsigned, bool> counts[] = {{0, false}, {10, false}, {11, true}, {0xffffffff, true}};
    for (const auto& c : counts) {
        mem.ClearLog();
        mem.Preset(0x92094, c.first);
        EXPECT_EQ(hal.CheckInputValid(3), c.second) << c.first;
        EXPECT_EQ(mem.Writes(), (Writes{{0x92090, 3}}));
        EXPECT_TRUE(InOneHold(mem));
    }

    // The factor is the larger value divided by the smaller, rounded to nearest with halves up,
    // whichever comes first: 10 / 4 = 2.5 gives 3. A zero on either side gives 0, and the last
    // case shows that the rounding does not overflow.
    struct Scale {
        unsigned a, b, factor;
    } scales[] = {{3, 10, 3}, {4, 10, 3}, {0, 10, 0}, {10, 0, 0}, {10, 3, 3}, {C2160P60, C2160P60 / 2, 2},
        {C2160P60, C2160P60, 1}, {1, 0xffffffff, 0xffffffff}};
    for (const Scale& s : scales)
        EXPECT_EQ(hal.GetClockScaleFactor(s.a, s.b), s.factor) << s.a << " " << s.b;

    // The pairs straddle the format number limits 53, 40 and 16. Below each one the step shrinks
    // from 30 to 15, 10 and 7.
    const std::pair<uint32_t, unsigned> adjusts[] = {{68, 30}, {53, 30}, {52, 15}, {40, 15}, {39, 10}, {16, 10},
        {15, 7}, {0, 7}};
    for (const auto& a : adjusts)
        EXPECT_EQ(hal.GetClockAdjustValue(static_cast<DisplayType_e>(a.first), 30), a.second) << a.first;
}

// The clock is always brought to 148.5 MHz, with the multiplier in the upper digit of the divider
// register: 1 for 2160p60, 2 for 2160p30. The low bit is set and cleared again after the values
// are in place.
TEST_F(ClockRecoveryHalTest, ClockValuesAreProgrammedWithTheirDivider)
{
    // Seamless switching on applies the output format's nominal clock.
    const std::pair<DisplayType_e, Writes> cases[] = {
        {DISPLAY_TYPE_3840x2160P_6000, {{JPEG_CLOCK, C2160P60}, {0x91a34, 200000000}, {JPEG_DIVIDER, 0x11},
                                           {JPEG_DIVIDER, 0x10}}},
        {DISPLAY_TYPE_3840x2160P_3000, {{JPEG_CLOCK, C2160P60}, {0x91a34, 200000000}, {JPEG_DIVIDER, 0x21},
                                           {JPEG_DIVIDER, 0x20}}}, // 74.25 MHz x 2
    };
    for (const auto& c : cases) {
        mem.ClearLog();
        hal.ConfigClockByVideoFormat(0, c.first, c.first, CTA, CTA, 0, ENABLE_ON);
        Writes clock;
        for (const auto& w : mem.Writes())
            if (w.first >= JPEG_CLOCK && w.first <= JPEG_DIVIDER)
                clock.push_back(w);
        ASSERT_GE(clock.size(), 4u);
        // Only the last four writes are compared, since the same registers may be written earlier
        // in the call.
        EXPECT_EQ(Writes(clock.end() - 4, clock.end()), c.second) << c.first;
    }
}

// With a distance of 100 and a limit of 30, the clock takes three full steps and a last one of 10,
// so it lands on the target without overshooting.
TEST_F(ClockRecoveryHalTest, StepsTowardsTheRtcpClockByTheAdjustLimit)
{
    Start2160p60();
    const unsigned expected[] = {C2160P60 + 30, C2160P60 + 60, C2160P60 + 90, C2160P60 + 100};
    for (unsigned clock : expected) {
        const ClockRecoveryStatus_t s = Step(C2160P60 + 100);
        EXPECT_EQ(s.lastClock, clock);
        EXPECT_EQ(s.rtcpClock, C2160P60 + 100);
        EXPECT_EQ(mem.Peek(JPEG_CLOCK), clock);
    }

    // At the target: nothing is written, the status still comes back.
    mem.ClearLog();
    mem.Preset(0x9a0c8, 0x01230456);
    const ClockRecoveryStatus_t s = Step(C2160P60 + 100);
    EXPECT_EQ(s.lastClock, C2160P60 + 100);
    // The buffer level is the upper half of the register: 0x01230456 gives 0x123.
    EXPECT_EQ(s.bufferLevel, 0x123u);
    EXPECT_TRUE(mem.Writes().empty());

    // Downwards the same way.
    Step(C2160P60 + 20);
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60 + 70);
}

// The limit itself still counts as small: a difference of exactly 89100 Hz moves the clock by only
// 30. The next target is 99970 Hz away from there and is taken in one jump.
TEST_F(ClockRecoveryHalTest, DifferencesAbove600PpmAreAppliedAtOnce)
{
    log4cpp::Category& category = log4cpp::Category::getInstance("quorlin.clockrecoveryfpgahal");
    const auto priority = category.getPriority();
    // The priority is lowered so that the debug messages reach the capture. Categories are shared
    // by the whole process, so the old priority is put back at the end.
    category.setPriority(log4cpp::Priority::DEBUG);
    TestSupport::LogCapture log("quorlin.clockrecoveryfpgahal");
    Start2160p60();
    // 6 x 148500000 / 10000 = 89100 Hz.
    Step(C2160P60 + 89100);
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60 + 30);
    EXPECT_EQ(log.Count("big clock diff"), 0u);
    Step(C2160P60 + 100000);
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60 + 100000);
    EXPECT_EQ(log.Count("big clock diff"), 1u);
    category.setPriority(priority);
}

TEST_F(ClockRecoveryHalTest, RtcpClockFartherThanTheMaximumKeepsTheLastDifference)
{
    Start2160p60();
    // The large step limit lets a difference of 5000 be applied in one step, so the clock shows
    // the stored difference directly.
    const ClockRecoveryConfig_t wide{1000000, 30, 6291456};
    Step(C2160P60 + 5000, wide);
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60 + 5000);
    Step(C2160P60 + 7000000, wide); // refused: the accepted difference of 5000 stays
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60 + 5000);
    Step(0, wide); // no RTCP clock: back to the nominal clock
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60);
    Step(C2160P60 + 7000000, wide); // and the stored difference is now 0
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), C2160P60);
}

// The input to output ratio is written as 1 and 4 and latched by a pulse on 0x91a48. The 0 in
// 0x91a4c marks different formats; it becomes 1 when they match.
TEST_F(ClockRecoveryHalTest, FormatChangeScalesByTheRatioAndResetsTheOutput)
{
    // 1080p60 in (37.125 MHz), 2160p60 out: four times the pixel rate.
    hal.ConfigClockByVideoFormat(0, DISPLAY_TYPE_1920x1080P_6000, DISPLAY_TYPE_3840x2160P_6000, CTA, CTA, 0,
        ENABLE_OFF);
    const Writes ratio = {{0x91a40, 1}, {0x91a44, 4}, {0x91a48, 1}, {0x91a48, 0}, {0x91a4c, 0}};
    const auto writes = mem.Writes();
    ASSERT_GE(writes.size(), ratio.size());
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 5), ratio);
    EXPECT_EQ(mem.Peek(JPEG_CLOCK), 4u * 37125000);
    EXPECT_EQ(mem.WritesTo(OUTPUT_RESET), (std::vector<unsigned>{1, 0}));

    // State 2 always resets; state 1 resets only when something changed.
    struct Case {
        Enable_e state;
        DisplayType_e output;
        bool reset;
    } cases[] = {{ENABLE_OFF, DISPLAY_TYPE_3840x2160P_6000, true}, {ENABLE_ON, DISPLAY_TYPE_3840x2160P_6000, true},
        {ENABLE_ON, DISPLAY_TYPE_3840x2160P_6000, false}, {ENABLE_ON, DISPLAY_TYPE_1920x1080P_6000, true}};
    // The cases build on each other. The second resets because the state changed, the third
    // repeats it unchanged, and the fourth changes the output to the input's format, which the
    // final check relies on.
    for (const Case& c : cases) {
        mem.ClearLog();
        hal.ConfigClockByVideoFormat(0, DISPLAY_TYPE_1920x1080P_6000, c.output, CTA, CTA, 0, c.state);
        EXPECT_EQ(mem.WritesTo(OUTPUT_RESET).size(), c.reset ? 2u : 0u) << c.state << " " << c.output;
    }
    // Same format in and out: M = N.
    EXPECT_EQ(mem.Peek(0x91a4c), 1u);
}

} // namespace
