// The status monitor on an in-process engine and a register model; its
// private schedule runs on a manual clock, so a pass comes when the test
// moves the clock.

#include "core/CommonInterface.h"
#include "core/StatusMonitor.h"
#include "trm/Convert.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using TRM::COid;
using TRM::COp;

using TestSupport::WaitFor;

class Monitor : public ::testing::Test {
protected:
    void Build(unsigned unitMode)
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", COid(0));
        monitor.reset(new StatusMonitor(server->Server(), schedule, regs, &clock));
    }
    void TearDown() override
    {
        monitor.reset();
        server.reset();
    }
    // Moves the clock until one more pass has read the last watched
    // register; the line of that field follows the read at once.
    void Pass(unsigned lastRegister)
    {
        const size_t before = regs.ReadCount(lastRegister);
        for (int i = 0; i < 100 && regs.ReadCount(lastRegister) == before; ++i) {
            clock.Advance(StatusMonitor::STATUS_PERIOD_MS);
            // The schedule's thread looks at the clock at least every 100 ms.
            WaitFor([&] { return regs.ReadCount(lastRegister) > before; }, 250);
        }
        EXPECT_GT(regs.ReadCount(lastRegister), before);
        WaitFor([] { return false; }, 50);
    }

    TestSupport::LogCapture log{"statusMonitor", true};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel regs;
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<StatusMonitor> monitor;
};

TEST_F(Monitor, ReceiverLogsMaskedRegisterAndInputChanges)
{
    Build(1);
    regs.Preset(0x91a28, 0x1234);
    regs.Preset(0x91eb4, 0x0305);
    regs.Preset(0x91014, 0x7); // a transmit-side field: not watched here
    server->Set("inputselectionActiveSrc", COid(0), "3");
    server->Set("inputselectionIpGroup", COid(0), "1");
    server->Set("inputselectionActiveInputStatus", COid(0), "1");
    ASSERT_TRUE(server->Txn({COp("statusmonitorState", COid(0), "1")}));
    Pass(0x9915c);
    EXPECT_TRUE(log.Contains("JPEG XS rtp input buffer have overflow error from 0x0 to 0x1200"));
    EXPECT_TRUE(log.Contains("VCU rtp input have sequence error from 0x0 to 0x300"));
    EXPECT_TRUE(log.Contains("VCU rtp input have RTP overflow error from 0x0 to 0x5"));
    EXPECT_TRUE(log.Contains("JPEG-XS input lock status is from Unlock to Lock"));
    EXPECT_EQ(log.Count("error from"), 3u);
    EXPECT_EQ(regs.ReadCount(0x91014), 0u);
    EXPECT_EQ(regs.ReadCount(0x91eb4), regs.ReadCount(0x9915c)); // two fields, one read

    // Bits outside a mask, and a source change alone, log nothing.
    log.Clear();
    regs.Preset(0x91a28, 0x12ff);
    server->Set("inputselectionActiveSrc", COid(0), "1");
    Pass(0x9915c);
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();

    regs.Preset(0x91a28, 0x3400);
    const DisplayType_e format = DISPLAY_TYPE_1920x1080P_6000;
    server->Set("inputselectionActiveVideoFormat", COid(0), TRM::NumberToText(format));
    Pass(0x9915c);
    EXPECT_TRUE(log.Contains("JPEG XS rtp input buffer have overflow error from 0x1200 to 0x3400"));
    EXPECT_TRUE(log.Contains("HDMI input video format is from " +
                             CommonInterface::GetDisplayTypeString(DISPLAY_TYPE_NONE) + " to " +
                             CommonInterface::GetDisplayTypeString(format)));

    // Off: no pass; the same value again changes nothing.
    ASSERT_TRUE(server->Txn({COp("statusmonitorState", COid(0), "2")}));
    ASSERT_TRUE(server->Txn({COp("statusmonitorState", COid(0), "2")}));
    WaitFor([&] { return false; }, 100);
    const size_t reads = regs.ReadCount(0x91a20);
    for (int i = 0; i < 5; ++i) {
        clock.Advance(StatusMonitor::STATUS_PERIOD_MS);
        WaitFor([&] { return false; }, 20);
    }
    EXPECT_EQ(regs.ReadCount(0x91a20), reads);
}

TEST_F(Monitor, TransmitterWatchesOnlyTheSendSideFields)
{
    Build(2);
    regs.Preset(0x9021c, 0x1ff);
    regs.Preset(0x91a20, 0x1);
    ASSERT_TRUE(server->Txn({COp("statusmonitorState", COid(0), "1")}));
    Pass(0x9021c);
    EXPECT_TRUE(log.Contains("RTP output copy overflow error from 0x0 to 0xff"));
    EXPECT_EQ(log.Count("error from"), 1u);
    EXPECT_EQ(regs.ReadCount(0x91a20), 0u);
}

TEST_F(Monitor, StoredStateStartsThePassesAtConstruction)
{
    server.reset(new CoreTest::UnitServer(1));
    server->Group("StatusMonitor", COid(0));
    server->Set("statusmonitorState", COid(0), "1");
    server->Group("InputSelection", COid(0));
    monitor.reset(new StatusMonitor(server->Server(), schedule, regs, &clock));
    Pass(0x9915c);
    EXPECT_GE(regs.ReadCount(0x91a20), 1u);
}

} // namespace
