// The test-mode controller on an in-process engine, a schedule on a manual
// clock and a register model of the IPMX block.

#include "common/IpmxCommon.h"
#include "core/TestModeController.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Convert.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

namespace {

using TRM::COid;
using TRM::COp;

// Writes to this register show the switching: 1 when test mode goes on, 0 when it goes off.
const unsigned INPUT_SELECTION = 0x91028;
const std::string ONE = ".1";

// Keeps what the controller uses alive around it: the clock is declared before the schedule, the
// registers before the HAL bound to them, and the controller last. A test calls Build first, as
// server and controller are empty until then.
class TestMode : public ::testing::Test {
protected:
    void Build(unsigned unitMode)
    {
        // Build may run several times in one test. The old controller goes before the server whose
        // engine it was given, and the new server is made before the controller that needs it.
        controller.reset();
        server.reset();
        server.reset(new CoreTest::UnitServer(unitMode));
        controller.reset(new TestModeController(COid(1), server->Server(), schedule, ipmx));
    }
    void TearDown() override
    {
        controller.reset();
        server.reset();
    }
    // Reads format, chroma format and colour depth of instance 1, in the order of the expected
    // lists. The group is the variable prefix, "testmodeencode" for the transmitter or
    // "testmodedecode" for the receiver.
    std::vector<std::string> Published(const std::string& group)
    {
        return {server->Read(group + "VideoFormat" + ONE), server->Read(group + "VideoChromaFormat" + ONE),
                server->Read(group + "VideoColorDepth" + ONE)};
    }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel regs;
    IpmxFpgaHal ipmx{regs};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<TestModeController> controller;
};

TEST_F(TestMode, TransmitterSwitchesTheInputAndPublishesEvery2000MsWhileOn)
{
    Build(2);
    // Format mode 2 selects the manual format; resolution 2 with frame rate 8 is the 1920x1080 at
    // 60 expected below.
    server->Group("VideoEncode", COid(1),
                  {{"videoencodeFormatMode", "2"}, {"videoencodeManualResolution", "2"},
                   {"videoencodeManualFrameRate", "8"}, {"videoencodeChromaFormat", "3"},
                   {"videoencodeColorDepth", "2"}});
    // The stored setting (off) is committed first.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(regs.WritesTo(INPUT_SELECTION), std::vector<unsigned>{0});

    ASSERT_TRUE(server->Txn({COp("testmodeencodeEnable", COid(1), "1")}));
    // The first status pass is due at once, without moving the clock; only the following ones wait
    // for the period.
    EXPECT_EQ(schedule.RunDue(), 2u); // the commit and the first status pass
    EXPECT_EQ(regs.WritesTo(INPUT_SELECTION), (std::vector<unsigned>{0, 1}));
    const std::string hd60 = TRM::NumberToText(IpmxCommon::GetTranslateVideoFormat(
        VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60));
    EXPECT_EQ(Published("testmodeencode"), (std::vector<std::string>{hd60, "3", "2"}));

    // Next pass after 2000 ms, with what the settings are then.
    server->Set("videoencodeColorDepth", COid(1), "3");
    // 1999 ms leaves the pass one millisecond short, and the next step of 1 makes it due, which
    // pins the period to exactly 2000 ms.
    clock.Advance(1999);
    EXPECT_EQ(schedule.RunDue(), 0u);
    clock.Advance(1);
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(server->Read("testmodeencodeVideoColorDepth.1"), "3");

    // The same value again changes nothing: the pass goes on.
    ASSERT_TRUE(server->Txn({COp("testmodeencodeEnable", COid(1), "1")}));
    clock.Advance(2000);
    // A single job means the repeated value queued no commit and started no second chain of
    // passes. The register count below confirms that nothing was written either.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(regs.WritesTo(INPUT_SELECTION).size(), 2u);

    // Off: input selection 0, no further pass.
    ASSERT_TRUE(server->Txn({COp("testmodeencodeEnable", COid(1), "2")}));
    // Only the commit runs; it also ends the status passes.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(regs.WritesTo(INPUT_SELECTION), (std::vector<unsigned>{0, 1, 0}));
    // The changed depth is a probe: a pass that still ran in the next 10000 ms would publish 1 in
    // place of 3.
    server->Set("videoencodeColorDepth", COid(1), "1");
    clock.Advance(10000);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(server->Read("testmodeencodeVideoColorDepth.1"), "3");
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(TestMode, PublishedFormatFollowsTheSettingsOfEachUnitMode)
{
    const DisplayType_e hd60 = IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60);
    const DisplayType_e uhd50 = IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_3840x2160, VIDEO_FRAME_RATE_50);
    // The manual and the detected format must differ, or the table could not tell which source was
    // published.
    ASSERT_NE(hd60, uhd50);
    const std::string manual = TRM::NumberToText(hd60);
    const std::string detected = TRM::NumberToText(uhd50);
    const struct {
        const char* name;
        unsigned unitMode;
        // Applied on top of the group values set in the loop, so a case names only what it is
        // about.
        std::initializer_list<std::pair<const char*, std::string>> settings;
        std::vector<std::string> published;
    } cases[] = {
        {"auto, nothing detected: manual", 2,
         {{"videoencodeFormatMode", "1"}, {"hdmiinputVideoFormat", "0"}, {"videoencodeChromaFormat", "0"}},
         {manual, "0", "0"}},
        {"auto, detected", 2, {{"videoencodeFormatMode", "1"}, {"hdmiinputVideoFormat", detected}}, {detected, "0", "0"}},
        {"manual wins over detected", 2,
         {{"videoencodeFormatMode", "2"}, {"hdmiinputVideoFormat", detected}, {"videoencodeChromaFormat", "4"},
          {"videoencodeColorDepth", "1"}},
         {manual, "4", "1"}},
        {"receiver: video wall format wins", 1, {{"videowallVideoOutputFormat", detected}}, {detected, "3", "2"}},
        {"receiver: manual, chroma and depth default", 1,
         {{"videowallVideoOutputFormat", "0"}, {"videodecodeOutputChromaFormat", "0"}}, {manual, "3", "2"}},
        {"receiver: chroma and depth as set", 1,
         {{"videodecodeOutputChromaFormat", "1"}, {"videodecodeOutputColorDepth", "3"}}, {manual, "1", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The enabled controller of the previous case leaves its next status pass queued; emptying
        // the schedule keeps the cases apart.
        schedule.CancelAll();
        Build(c.unitMode);
        // Both directions get the same manual format, 1920x1080 at 60, so a single expected value
        // serves transmitter and receiver.
        server->Group("VideoEncode", COid(1),
                      {{"videoencodeManualResolution", "2"}, {"videoencodeManualFrameRate", "8"}});
        server->Group("VideoDecode", COid(1),
                      {{"videodecodeManualResolution", "2"}, {"videodecodeManualFrameRate", "8"}});
        server->Group("HdmiInput", COid(1));
        server->Group("VideoWall", COid(1));
        // The settings have to be in place before RunDue below, because the first status pass
        // publishes what it finds then.
        for (const auto& s : c.settings)
            server->Set(s.first, COid(1), s.second);
        const std::string group = c.unitMode == 2 ? "testmodeencode" : "testmodedecode";
        ASSERT_TRUE(server->Txn({COp(group + "Enable", COid(1), "1")}));
        // Runs the commit from construction, the one for the change and the first status pass
        // together, without moving the clock.
        schedule.RunDue();
        EXPECT_EQ(Published(group), c.published);
    }
}

TEST_F(TestMode, UnsetUnitModeCreatesNothingAndOnlyLogsEachCommit)
{
    TestSupport::LogCapture log("qrl.testmodeController");
    Build(0);
    // Construction queues a commit even without a unit mode; that commit logs the mode and writes
    // no register.
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(log.Count("CommitConfig"), 1u);
    EXPECT_TRUE(log.Contains("Unit mode(0) is not invalid")) << log.Lines().front();
    // Neither enable variable exists in this mode, so both transactions are refused, and the
    // schedule stays empty afterwards.
    EXPECT_FALSE(server->Txn({COp("testmodeencodeEnable", COid(1), "1")}));
    EXPECT_FALSE(server->Txn({COp("testmodedecodeEnable", COid(1), "1")}));
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_TRUE(regs.Writes().empty());
}

TEST_F(TestMode, NothingReachesADestroyedController)
{
    Build(1);
    ASSERT_TRUE(server->Txn({COp("testmodedecodeEnable", COid(1), "1")}));
    // The commit from construction has not run yet here, so it is still queued beside the one for
    // the change. The first of them applies the new value.
    EXPECT_EQ(schedule.RunDue(), 3u); // two commits (the second finds nothing) and a pass
    // Pending: the next status pass, and a commit for a change.
    ASSERT_TRUE(server->Txn({COp("testmodedecodeEnable", COid(1), "2")}));
    // Destroying the controller must withdraw both pending jobs, as they would otherwise call into
    // a deleted object.
    controller.reset();
    // 5000 ms is well past the 2000 ms period, so a job left behind would be due and counted.
    clock.Advance(5000);
    EXPECT_EQ(schedule.RunDue(), 0u);
    // The group stays; an operation on it is stored with no owner to call.
    EXPECT_TRUE(server->Txn({COp("testmodedecodeEnable", COid(1), "1")}));
}

} // namespace
