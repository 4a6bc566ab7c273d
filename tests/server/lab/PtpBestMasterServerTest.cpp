// The server in a lab's unit namespace among several ptp4l grandmasters:
// it follows the best of them as `PtpMaster`, `ptpCurrentClockIdentity` and
// `ptpRefClock` show, moves when their priorities change or the followed
// one goes, breaks a tie by the lower clock identity, and follows only its
// own domain until `ptpDomain` changes it (each change restarts the stack),
// and lists only the masters of the stack that runs.
// Both grandmasters keep announcing (--masterOnly 1); the receiver's server
// serves for both unit modes (the controller is the same). tshark decodes
// the run's PTP traffic on the unit's port.

#include "PtpLabServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using ServerTest::PtpLabServerTest;

// A: gm0 (its identity the lower one), B: gm1.
const Sys::Argv MASTER_ONLY = {"--masterOnly", "1"};

TEST_F(PtpLabServerTest, TheServerFollowsTheBestGrandmasterAndMovesWhenItChanges)
{
    ASSERT_LT(lab.ClockIdentity("gm0"), lab.ClockIdentity("gm1"));
    ASSERT_NO_FATAL_FAILURE(StartInLab("rx", "1"));
    // The run's PTP traffic as the unit's port sees it.
    TestSupport::NetnsLab::Capture capture(lab, dir, "udp port 319 or udp port 320", "unit", "eth0");
    ASSERT_TRUE(capture.Listening());
    StartGrandmaster("gm0", 127, 100, MASTER_ONLY);
    pid_t b = StartGrandmaster("gm1", 127, 110, MASTER_ONLY);

    // Both listed, A followed.
    ASSERT_TRUE(Within(30000, [&] { return Follows("gm0", 127) && MasterRows() == 2; })) << Logs();
    EXPECT_EQ(Master("gm1", "ptpmasterIsSyncMaster"), "0");
    EXPECT_EQ(Master("gm1", "ptpmasterPriority1"), "110");

    // A worse than B: the unit moves to B within a few announce intervals
    // and stays (or comes back to) locked.
    const std::string set = Manage("gm0", "SET PRIORITY1 120");
    ASSERT_NE(set.find("priority1 120"), std::string::npos) << set;
    EXPECT_TRUE(Within(10000, [&] { return Follows("gm1", 127); })) << Status();
    EXPECT_EQ(Master("gm0", "ptpmasterIsSyncMaster"), "0");
    EXPECT_EQ(Master("gm0", "ptpmasterPriority1"), "120");

    // B goes: back to A after the receipt time-outs, B's row gone within 6 s.
    const auto stopped = std::chrono::steady_clock::now();
    lab.Stop(b);
    const double removed = Seconds(20000, [&] { return Master("gm1", "ptpmasterDomainNumber").empty(); }, stopped);
    ASSERT_GE(removed, 0) << Logs();
    EXPECT_LE(removed, 6.0);
    EXPECT_TRUE(Within(10000, [&] { return Follows("gm0", 127); })) << Status();
    EXPECT_EQ(MasterRows(), 1u);

    // B again, better: followed; then equal to A: the lower identity, A's.
    b = StartGrandmaster("gm1", 127, 110, MASTER_ONLY);
    EXPECT_TRUE(Within(30000, [&] { return Follows("gm1", 127); })) << Status();
    const std::string again = Manage("gm1", "SET PRIORITY1 120");
    ASSERT_NE(again.find("priority1 120"), std::string::npos) << again;
    EXPECT_TRUE(Within(10000, [&] { return Follows("gm0", 127); })) << Status();
    EXPECT_EQ(Master("gm1", "ptpmasterIsSyncMaster"), "0");
    EXPECT_EQ(Master("gm1", "ptpmasterPriority1"), "120");
    ExpectCleanStop();

    // tshark decodes all of it, from both grandmasters and the unit; the
    // unit's frames carry TOS 0xB8 and TTL 1.
    capture.Stop();
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-r", capture.File(), "-Y", "ptp", "-T", "fields", "-E", "separator=,",
                                    "-e", "ip.src", "-e", "ip.dsfield", "-e", "ip.ttl"},
                                   out),
              0);
    size_t unit = 0;
    for (const std::string& frame : TestSupport::PeerLines(out)) {
        if (frame.rfind(lab.Address("unit") + ",", 0) == 0) {
            ++unit;
            EXPECT_EQ(frame, lab.Address("unit") + ",0xb8,1");
        }
    }
    EXPECT_GE(unit, 10u);
    for (const char* host : {"gm0", "gm1"})
        EXPECT_NE(out.find(lab.Address(host) + ","), std::string::npos) << host;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-r", capture.File(), "-Y", "_ws.malformed || _ws.expert.severity == error"},
                                   out),
              0);
    EXPECT_EQ(out, "");
}

TEST_F(PtpLabServerTest, OnlyTheConfiguredDomainIsFollowedAndADomainChangeRestartsTheStack)
{
    ASSERT_NO_FATAL_FAILURE(StartInLab("tx", "2"));
    // The grandmaster of domain 0 is the better clock: it must not matter.
    StartGrandmaster("gm0", 127, 100);
    StartGrandmaster("gm1", 0, 90);
    ASSERT_TRUE(Within(30000, [&] { return Follows("gm0", 127); })) << Status();
    ASSERT_TRUE(Within(10000, [&] { return Master("gm1", "ptpmasterDomainNumber") == "0"; })) << Logs();
    EXPECT_EQ(Master("gm1", "ptpmasterIsSyncMaster"), "0");

    // Domain 0: a restart, then the other grandmaster followed.
    ASSERT_EQ(Ctl({"set", "ptpDomain.1=0"}).status, 0);
    EXPECT_TRUE(Within(30000, [&] { return PtpLogCount("ptp_task_kezo_start finished") == 2; })) << PtpLog();
    EXPECT_EQ(PtpLogCount("ptp_task_kezo_stop finished"), 1u);
    EXPECT_TRUE(Within(30000, [&] { return Follows("gm1", 0); })) << Status();
    // The new stack lists the other domain's grandmaster once it hears it.
    EXPECT_TRUE(Within(10000, [&] { return Master("gm0", "ptpmasterIsSyncMaster") == "0"; })) << Status();

    // And back.
    ASSERT_EQ(Ctl({"set", "ptpDomain.1=127"}).status, 0);
    EXPECT_TRUE(Within(30000, [&] { return PtpLogCount("ptp_task_kezo_start finished") == 3; })) << PtpLog();
    EXPECT_EQ(PtpLogCount("ptp_task_kezo_stop finished"), 2u);
    EXPECT_TRUE(Within(30000, [&] { return Follows("gm0", 127); })) << Status();
    EXPECT_TRUE(Within(10000, [&] { return Master("gm1", "ptpmasterIsSyncMaster") == "0"; })) << Status();
    ExpectCleanStop();
}

TEST_F(PtpLabServerTest, TheMasterRowsAreThoseTheRunningStackHears)
{
    ASSERT_NO_FATAL_FAILURE(StartInLab("rx", "1"));
    const pid_t a = StartGrandmaster("gm0", 127, 100);
    ASSERT_TRUE(Within(30000, [&] { return Follows("gm0", 127) && MasterRows() == 1; })) << Logs();

    // Stopped: no stack, so no master.
    ASSERT_EQ(Ctl({"set", "ptpSyncMode.1=3"}).status, 0);
    ASSERT_TRUE(Within(10000, [&] { return PtpLogCount("ptp_task_kezo_stop finished") == 1; })) << PtpLog();
    EXPECT_TRUE(Within(10000, [&] { return MasterRows() == 0 && Value("ptpState.1") == "2"; })) << Status();

    // The grandmaster changes while the stack is stopped: started again, the
    // unit follows the new one, and the one that went has no row.
    lab.Stop(a);
    StartGrandmaster("gm1", 127, 110);
    ASSERT_EQ(Ctl({"set", "ptpSyncMode.1=1"}).status, 0);
    EXPECT_TRUE(Within(30000, [&] { return Follows("gm1", 127); })) << Status();
    EXPECT_TRUE(Within(10000, [&] { return MasterRows() == 1 && Master("gm0", "ptpmasterDomainNumber").empty(); }))
        << Status();
    ExpectCleanStop();
}

} // namespace
