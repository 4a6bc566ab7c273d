// The status monitor on an in-process engine and a register model; its
// private schedule runs on a manual clock, so a pass comes when the test
// moves the clock.

#include "common/CommonInterface.h"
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
#include <cstdio>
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

// Every watched field: its register, its mask and its line, from the value
// of the pass before to the new one. Each register holds its own value, so
// a field read from another offset or masked otherwise shows.
TEST_F(Monitor, EveryFieldLogsItsOwnRegisterMaskedWithItsLine)
{
    struct Field {
        unsigned offset;
        uint32_t first, second; // register contents at the two passes
        const char* line;       // with the masked values
    };
    const struct {
        unsigned unitMode;
        unsigned lastRegister;
        std::vector<Field> fields;
    } modes[] = {
        {2, 0x9021c, {
            {0x91014, 0x11, 0x12, "JPEG XS rtp mux error from 0x%x to 0x%x"},
            {0x91020, 0x22, 0x23, "VCU rtp mux error from 0x%x to 0x%x"},
            {0x9021c, 0x1233, 0x2234, "RTP output copy overflow error from 0x%x to 0x%x"},
        }},
        {1, 0x9915c, {
            {0x91a20, 0x44, 0x45, "JPEG XS rtp input have sequence error from 0x%x to 0x%x"},
            {0x91a28, 0x5555, 0x6655, "JPEG XS rtp input buffer have overflow error from 0x%x to 0x%x"},
            {0x91a18, 0x66, 0x67, "JPEG XS codestream have error from 0x%x to 0x%x"},
            {0x91894, 0x77, 0x78, "JPEG XS decoder output have error from 0x%x to 0x%x"},
            {0x99224, 0x99, 0x9a, "VCU rtp input have Ring buffer overflow error from 0x%x to 0x%x"},
            {0x99228, 0xaa, 0xab, "VCU rtp input have Ring buffer underflow error from 0x%x to 0x%x"},
            {0x9915c, 0x1bbb, 0x2cbb, "VCU rtp input have Ring buffer sequence error from 0x%x to 0x%x"},
        }},
    };
    // The two fields of 0x91eb4 (0xf00 and 0xf), in the receiver's pass.
    const char* const SEQUENCE = "VCU rtp input have sequence error from 0x%x to 0x%x";
    const char* const OVERFLOW = "VCU rtp input have RTP overflow error from 0x%x to 0x%x";
    auto text = [](const char* line, uint32_t from, uint32_t to) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), line, from, to);
        return std::string(buf);
    };
    // The masks as the unit watches them.
    auto masked = [](unsigned offset, uint32_t value) {
        switch (offset) {
        case 0x9021c: return value & 0xffu;
        case 0x91a28: return value & 0xff00u;
        case 0x9915c: return value & 0xf00u;
        default: return value;
        }
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.unitMode);
        monitor.reset();
        server.reset();
        Build(mode.unitMode);
        log.Clear();
        for (const auto& f : mode.fields)
            regs.Preset(f.offset, f.first);
        regs.Preset(0x91eb4, 0x1888);
        ASSERT_TRUE(server->Txn({COp("statusmonitorState", COid(0), "1")}));
        Pass(mode.lastRegister);
        for (const auto& f : mode.fields)
            EXPECT_TRUE(log.Contains(text(f.line, 0, masked(f.offset, f.first)))) << f.line;
        const size_t receiverExtra = mode.unitMode == 1 ? 2 : 0;
        if (receiverExtra) {
            EXPECT_TRUE(log.Contains(text(SEQUENCE, 0, 0x800)));
            EXPECT_TRUE(log.Contains(text(OVERFLOW, 0, 0x8)));
        }
        EXPECT_EQ(log.Count("error from"), mode.fields.size() + receiverExtra);

        log.Clear();
        for (const auto& f : mode.fields)
            regs.Preset(f.offset, f.second);
        regs.Preset(0x91eb4, 0x1989);
        Pass(mode.lastRegister);
        for (const auto& f : mode.fields)
            EXPECT_TRUE(log.Contains(text(f.line, masked(f.offset, f.first), masked(f.offset, f.second)))) << f.line;
        if (receiverExtra) {
            EXPECT_TRUE(log.Contains(text(SEQUENCE, 0x800, 0x900)));
            EXPECT_TRUE(log.Contains(text(OVERFLOW, 0x8, 0x9)));
        }
        EXPECT_EQ(log.Count("error from"), mode.fields.size() + receiverExtra);
    }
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
