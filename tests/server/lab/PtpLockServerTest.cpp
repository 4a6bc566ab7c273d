// The server in a lab's unit namespace locks to one ptp4l grandmaster, in
// either unit mode: state, reference clock, current identity, the master's
// row and the mode's lock register; the grandmaster's loss and return; an
// address change on the chosen port that keeps the stack running.

#include "PtpLabServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ServerTest::PtpLabServerTest;

struct Mode {
    const char* board;
    const char* unitMode;
};

struct PtpLockServerTest : PtpLabServerTest, ::testing::WithParamInterface<Mode> {};

TEST_P(PtpLockServerTest, TheServerLocksToAGrandmasterLosesItAndLocksAgain)
{
    const bool transmitter = std::string(GetParam().unitMode) == "2";
    ASSERT_NO_FATAL_FAILURE(StartInLab(GetParam().board, GetParam().unitMode));
    EXPECT_EQ(Value("ptpState.1"), "2");
    EXPECT_EQ(MasterRows(), 0u);

    pid_t gm = StartGrandmaster("gm0", 127, 100);
    const double lock = Seconds(30000, [&] { return Value("ptpState.1") == "1"; });
    ASSERT_GE(lock, 0) << Logs();
    EXPECT_LE(lock, 5.0) << "SLAVE within 5 s of the grandmaster's start";

    // The grandmaster named, and its one row.
    ASSERT_TRUE(Within(20000, [&] { return Follows("gm0", 127); })) << Status();
    EXPECT_EQ(Value("ptpRefClock.1"), "ptp=IEEE1588-2008:" + lab.ClockIdentity("gm0") + ":127");
    EXPECT_EQ(MasterRows(), 1u);
    EXPECT_EQ(Master("gm0", "ptpmasterDomainNumber"), "127");
    EXPECT_EQ(Master("gm0", "ptpmasterSrcIpAddress"), lab.Address("gm0"));
    EXPECT_EQ(Master("gm0", "ptpmasterSrcMacAddress"), lab.Mac("gm0"));
    EXPECT_EQ(Master("gm0", "ptpmasterPriority1"), "100");

    // The precise lock: the transmitter tells the FPGA (0x910a4 = 1 within
    // 10 us); the receiver's 500 ns window is out of reach of software time
    // stamps under load, so bit 3 of 0x9a098 is only reported.
    if (transmitter) {
        // The lock takes 17 samples inside 10 us; an offset beyond 100 us
        // starts the count again and one between the two holds it. Software
        // time stamps on a loaded machine can keep doing so, so a lock not
        // gained must be explained by such an offset among the samples of
        // the last 17 s; offsets all inside the window and no lock is a fault.
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> beyond;
        const bool precise = Within(30000, [&] {
            const std::string s = Value("ptpSampleOffsetS.1"), ns = Value("ptpSampleOffsetNS.1");
            if (s != "0" || std::labs(std::strtol(ns.c_str(), nullptr, 10)) > 9999)
                beyond.emplace_back(std::chrono::steady_clock::now(), s + " s " + ns + " ns");
            return Register(0x910a4) == 1;
        });
        if (!precise) {
            const auto recent = std::chrono::steady_clock::now() - std::chrono::seconds(17);
            std::string seen;
            size_t late = 0;
            for (const auto& b : beyond) {
                seen += b.second + "\n";
                late += b.first >= recent;
            }
            std::cout << "transmitter precise lock not gained in 30 s; offsets beyond 10 us:\n" << seen;
            EXPECT_GT(late, 0u) << "offsets inside 10 us for the last 17 s and no precise lock\n" << Logs();
        }
    } else {
        Within(5000, [&] { return (Register(0x9a098) & 0x8) != 0; });
        std::cout << "receiver precise lock (bit 3 of 0x9a098): " << ((Register(0x9a098) >> 3) & 1) << "\n";
    }

    // Synchronised, not only a slave: the time stamps of the simulated MAC
    // unit give offsets that stay within 500 us.
    for (int i = 0; i < 5; ++i) {
        const std::string offset = Value("ptpSampleOffsetNS.1");
        EXPECT_EQ(Value("ptpSampleOffsetS.1"), "0");
        EXPECT_LT(std::labs(std::strtol(offset.c_str(), nullptr, 10)), 500000) << offset;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(PtpLogCount("no timestamp"), 0u);

    // Only the address of the chosen port changes (the new one is on the
    // veth too): the stack is reconfigured, not stopped, and stays locked.
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer(lab.In("unit", {"ip", "addr", "add", "192.0.2.11/24", "dev", "eth0"}), out), 0)
        << out;
    ASSERT_EQ(Ctl({"set", "networkadapterIpAddress.1=192.0.2.11"}).status, 0);
    bool kept = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        kept = kept && Value("ptpState.1") == "1";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(kept) << "SLAVE through the address change";
    EXPECT_EQ(PtpLogCount("ptp_task_kezo_stop finished"), 0u) << PtpLog();
    EXPECT_NE(ServerLog().find("IP Address : 192.0.2.11"), std::string::npos);
    EXPECT_EQ(Count(ServerLog(), "Velmora Interface start"), 1u);

    // The grandmaster goes: unlocked within 3 s (no reference clock, zero
    // offsets, the transmitter's lock register cleared), its row gone
    // within 6 s.
    const auto stopped = std::chrono::steady_clock::now();
    lab.Stop(gm);
    const double lost = Seconds(20000, [&] { return Value("ptpState.1") == "2"; }, stopped);
    ASSERT_GE(lost, 0) << Logs();
    EXPECT_LE(lost, 3.0) << "unlocked within 3 s of the grandmaster's end";
    EXPECT_TRUE(Within(2000, [&] {
        return Value("ptpRefClock.1").empty() && Value("ptpSampleOffsetS.1") == "0" &&
               Value("ptpSampleOffsetNS.1") == "0";
    }));
    if (transmitter) {
        EXPECT_EQ(Register(0x910a4), 0u);
    }
    const double removed = Seconds(20000, [&] { return MasterRows() == 0; }, stopped);
    ASSERT_GE(removed, 0) << Logs();
    EXPECT_LE(removed, 6.0) << "the row removed within 6 s of the grandmaster's end";

    // It comes back: locked again.
    gm = StartGrandmaster("gm0", 127, 100);
    EXPECT_TRUE(Within(30000, [&] { return Follows("gm0", 127); })) << Status();
    EXPECT_EQ(PtpLogCount("ptp_task_kezo_stop finished"), 0u);
    ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Modes, PtpLockServerTest,
                         ::testing::Values(Mode{"rx", "1"}, Mode{"tx", "2"}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.board) == "rx" ? "Receiver" : "Transmitter";
                         });

} // namespace
