// The output clock recovery in process on a manual clock, over the simulated
// FPGA window: the recovery states pass by pass, the configuration of each
// new format, the statistics and their clearing, and the client's tuning.

#include "control/ClockRecovery.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/VideoInputFpgaHal.h"
#include "trm/DataEngine.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "OutputFixture.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using TRM::COid;
using TRM::COp;

constexpr unsigned RATIO_N = 0x91a40, RATIO_M = 0x91a44, RATIO_LOAD = 0x91a48, RATIO_UNITY = 0x91a4c;
constexpr unsigned RX_CHANNEL = 0x92090, RX_ACTIVITY = 0x92094, BUFFER_MEASURE = 0x9a0c8;
constexpr unsigned JPEG_CLOCK = 0x91a30, JPEG_DIVIDER = 0x91a38;
// The video clock of 1080p60 (4 pixels per clock).
constexpr unsigned C1080P60 = 37125000;
constexpr auto P1080_60 = DISPLAY_TYPE_1920x1080P_6000;
constexpr auto P2160_60 = DISPLAY_TYPE_3840x2160P_6000;
constexpr auto CTA = VIDEO_TIMING_STANDARD_CTA861;
constexpr char UNSET_MIN[] = "4294967295";

const std::vector<std::string> STATUS_LABELS = {
    "clockrecoveryCurrentRecoveryClock", "clockrecoveryCurrentRtcpClock", "clockrecoveryCurrentBufferLevel",
    "clockrecoveryMaxRecoveryClock",     "clockrecoveryMaxRtcpClock",     "clockrecoveryMaxBufferLevel",
    "clockrecoveryMinRecoveryClock",     "clockrecoveryMinRtcpClock",     "clockrecoveryMinBufferLevel"};

class ClockRecoveryTest : public ::testing::Test {
protected:
    ClockRecoveryTest()
    {
        server.Group("InputSelection", COid(0));
        server.Group("Output", COid(0), {{"outputVideoFormat", "42"}});
        server.Group("VideoDecode", COid(1));
        // The activity count of the receive channel selected for reading.
        model.OnWrite(RX_CHANNEL, [this](unsigned channel) {
            const auto it = activity.find(channel);
            model.Preset(RX_ACTIVITY, it == activity.end() ? 0 : it->second);
        });
        model.Preset(BUFFER_MEASURE, 0);
    }
    ~ClockRecoveryTest() override
    {
        controller.reset();
        model.OnWrite(RX_CHANNEL, nullptr);
    }

    void Build()
    {
        controller.reset(new ClockRecovery(COid(1), server.Server(), schedule, hal));
        Run();
    }
    // Runs what is due, its notifications included.
    void Run()
    {
        do
            server.Engine().Flush();
        while (schedule.RunDue() > 0);
    }
    // One receive pass of the RTCP controller, then 100 ms on.
    void Pass(DisplayType_e type, unsigned rtcpClock, VideoTimingStandard_e standard = CTA)
    {
        controller->AdjustClock(type, standard, rtcpClock);
        Run();
        clock.Advance(100);
        Run();
    }
    // Passes of one format up to the first adjustment (the first pass
    // reports the format and configures).
    void UpToAdjusting(DisplayType_e type, unsigned rtcpClock)
    {
        for (int i = 0; i < 4; ++i)
            Pass(type, rtcpClock);
        ASSERT_EQ(controller->GetRecoveryState(), 3u);
    }
    std::vector<std::string> Status()
    {
        std::vector<std::string> values;
        for (const auto& label : STATUS_LABELS)
            values.push_back(server.Read(label + ".1"));
        return values;
    }
    // To the next status publication (at most 2000 ms on, in passes of the format).
    void ToStatus(DisplayType_e type, unsigned rtcpClock, ControlTest::Recorder& recorder)
    {
        recorder.Take();
        for (int i = 0; i < 20 && recorder.Take().empty(); ++i)
            Pass(type, rtcpClock);
    }

    CoreTest::UnitServer server{1};
    FpgaMemAdapter& window = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    VideoInputFpgaHal videoInput{window};
    ClockRecoveryHal hal{window, videoInput};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::map<unsigned, unsigned> activity; // by receive channel
    std::unique_ptr<ClockRecovery> controller;
};

TEST_F(ClockRecoveryTest, ReportsOfOneFormatStepThroughTheStatesThenAdjustEveryPass)
{
    const struct {
        const char* name;
        unsigned group1, group2;           // activity of the video channels 0 and 3
        std::vector<unsigned> checked;     // the channels a waiting pass reads
        std::vector<unsigned> states;      // after each pass
    } cases[] = {
        {"IP group 1 receives", 20, 0, {0}, {0, 1, 2, 3, 3, 3}},
        {"IP group 2 receives", 0, 11, {0, 3}, {0, 1, 2, 3, 3, 3}},
        {"nothing received", 10, 10, {0, 3}, {0, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activity = {{0, c.group1}, {3, c.group2}};
        Build();
        for (size_t pass = 0; pass < c.states.size(); ++pass) {
            model.ClearJournal();
            Pass(P1080_60, C1080P60);
            EXPECT_EQ(controller->GetRecoveryState(), c.states[pass]) << "pass " << pass;
            if (pass == 2) {
                EXPECT_EQ(model.WritesTo(RX_CHANNEL), c.checked);
            }
        }
        // One configuration only (the first report), and on each adjusting
        // pass the buffer measure read three times (twice for the frequency
        // adjust, once for the level).
        model.ClearJournal();
        const unsigned adjusting = c.states.back() == 3 ? 2 : 0;
        Pass(P1080_60, C1080P60);
        EXPECT_EQ(model.WritesTo(RATIO_LOAD).size(), 0u);
        EXPECT_EQ(model.ReadCount(BUFFER_MEASURE), adjusting ? 3u : 0u);
        controller.reset();
    }
}

TEST_F(ClockRecoveryTest, ANewFormatIsConfiguredAtOnceAndClearsTheStatistics)
{
    activity = {{0, 20}};
    ControlTest::Recorder recorder(server.Engine(), STATUS_LABELS);
    Build();
    UpToAdjusting(P1080_60, C1080P60);
    model.Preset(BUFFER_MEASURE, 7u << 16 | 7u);
    ToStatus(P1080_60, C1080P60, recorder);
    EXPECT_EQ(Status()[1], "37125000");
    EXPECT_EQ(Status()[2], "7");

    const struct {
        const char* name;
        DisplayType_e input;
        bool unity;
    } formats[] = {{"2160p60 in, 1080p60 out", P2160_60, false}, {"back to 1080p60", P1080_60, true}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        model.ClearJournal();
        controller->AdjustClock(f.input, CTA, C1080P60);
        // Configured within the call, before any task ran.
        EXPECT_EQ(model.WritesTo(RATIO_LOAD), (std::vector<unsigned>{1, 0}));
        const unsigned n = model.Peek(RATIO_N), m = model.Peek(RATIO_M);
        EXPECT_EQ(model.Peek(RATIO_UNITY), f.unity ? 1u : 0u);
        if (f.unity) {
            EXPECT_EQ(n, m);
        } else {
            EXPECT_EQ(n, 4 * m) << "a quarter of the pixel rate out";
        }
        EXPECT_EQ(controller->GetRecoveryState(), 0u);
        Run();
        // The next pass clears; a receiver without adjustments publishes the clearing.
        activity.clear();
        ToStatus(f.input, C1080P60, recorder);
        EXPECT_EQ(Status(), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", UNSET_MIN, UNSET_MIN, UNSET_MIN}));
        EXPECT_EQ(controller->GetRecoveryState(), 1u);
        activity = {{0, 20}};
    }
}

TEST_F(ClockRecoveryTest, OutputFormatChangesCommitButAZeroFormatIsIgnored)
{
    Build();
    const struct {
        const char* label;
        const char* value;
        bool commits;
    } changes[] = {
        {"outputVideoFormat", "0", false},
        {"outputVideoFormat", "60", true},
        {"outputVideoTimingStandard", "0", true},
        {"outputVideoTimingStandard", "1", true},
        {"inputselectionSeamlessSwitchingState", "1", true},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(std::string(c.label) + "=" + c.value);
        model.ClearJournal();
        server.Set(c.label, COid(0), c.value);
        Run();
        EXPECT_EQ(model.WritesTo(RATIO_LOAD).size(), c.commits ? 2u : 0u);
    }
    // 60 as the output: 1080p60 in (the native format reported) is a quarter of it.
    controller->AdjustClock(P1080_60, CTA, 0);
    EXPECT_EQ(model.Peek(RATIO_M), 4 * model.Peek(RATIO_N));
}

TEST_F(ClockRecoveryTest, AClearingDropsTheNextResultAndPublishesTheClearedStatistics)
{
    activity = {{3, 50}};
    ControlTest::Recorder recorder(server.Engine(), STATUS_LABELS);
    Build();
    UpToAdjusting(P1080_60, C1080P60);
    model.Preset(BUFFER_MEASURE, 9u << 16 | 9u);
    Pass(P1080_60, C1080P60 + 100);
    ToStatus(P1080_60, C1080P60, recorder);
    std::vector<std::string> adjusted = Status();
    EXPECT_EQ(adjusted[4], "37125100") << "the largest RTCP clock";
    EXPECT_EQ(adjusted[7], "37125000") << "the smallest";

    // Asked for between two passes: the next result is dropped, the
    // statistics read cleared until the one after it.
    ASSERT_TRUE(server.Txn({COp("clockrecoveryClearStatusApply", COid(1), "1")}).IsSuccess());
    Pass(P1080_60, C1080P60);
    controller->UpdateStatus();
    EXPECT_EQ(Status(), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", UNSET_MIN, UNSET_MIN, UNSET_MIN}));
    Pass(P1080_60, C1080P60 + 200);
    controller->UpdateStatus();
    const std::vector<std::string> after = Status();
    EXPECT_EQ(after[1], "37125200");
    EXPECT_EQ(after[4], "37125200");
    EXPECT_EQ(after[7], "37125200");
    EXPECT_EQ(after[2], "9");
    EXPECT_EQ(after[5], "9");
    EXPECT_EQ(after[8], "9");
}

TEST_F(ClockRecoveryTest, TuningIsReadBackAndUsedFromTheNextAdjustment)
{
    activity = {{0, 20}};
    ControlTest::Recorder recorder(server.Engine(), STATUS_LABELS);
    Build();
    EXPECT_EQ(server.Read("clockrecoveryMaxDiff.1"), "6291456");
    EXPECT_EQ(server.Read("clockrecoveryAdjustValue.1"), "30");
    EXPECT_EQ(server.Read("clockrecoveryBufferStepValue.1"), "30");

    // Configured on the nominal clock (no RTCP clock yet), then a sender
    // 1000 Hz faster: steps of 15 (half the adjust value for 1080p60).
    UpToAdjusting(P1080_60, 0);
    // The register holds the clock times its divider.
    const unsigned divider = model.Peek(JPEG_DIVIDER) >> 4 & 0xff;
    ASSERT_EQ(divider, 4u);
    const unsigned nominal = model.Peek(JPEG_CLOCK) / divider;
    EXPECT_EQ(nominal, C1080P60);
    Pass(P1080_60, nominal + 1000);
    EXPECT_EQ(model.Peek(JPEG_CLOCK), divider * (nominal + 15));

    model.ClearJournal();
    const struct {
        const char* label;
        const char* value;
        unsigned rtcpOffset, bufferAdjust;
        unsigned clockOffset; // where the clock is after the next pass
    } steps[] = {
        {"clockrecoveryAdjustValue", "100000", 1000, 0, 1000},   // the target at once
        {"clockrecoveryMaxDiff", "500", 3000, 0, 1000},          // not followed: the last difference kept
        {"clockrecoveryMaxDiff", "6291456", 3000, 0, 3000},
        {"clockrecoveryBufferStepValue", "1", 1000, 5, 1005},    // 5 x 1 for the buffer
        {"clockrecoveryBufferStepValue", "30", 1000, 5, 1150},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.label) + "=" + s.value);
        ASSERT_TRUE(server.Txn({COp(s.label, COid(1), s.value)}).IsSuccess());
        EXPECT_EQ(server.Read(std::string(s.label) + ".1"), s.value);
        model.Preset(BUFFER_MEASURE, s.bufferAdjust << 16);
        Pass(P1080_60, nominal + s.rtcpOffset);
        EXPECT_EQ(model.Peek(JPEG_CLOCK), divider * (nominal + s.clockOffset));
    }
    EXPECT_EQ(model.WritesTo(RATIO_LOAD).size(), 0u) << "no configuration for a tuning change";
    model.Preset(BUFFER_MEASURE, 0);

    // The status every 2000 ms, in its order.
    recorder.Take();
    for (int i = 0; i < 20; ++i)
        Pass(P1080_60, nominal);
    std::vector<std::string> labels;
    for (const auto& value : recorder.Take())
        labels.push_back(value.substr(0, value.find('=')));
    ASSERT_GE(labels.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 9), STATUS_LABELS);
}

} // namespace
