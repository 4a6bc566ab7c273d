// The PTP controller in the assembled server on the simulated board, in the
// machine's own namespace: its group through the client protocol, the stack
// stopped and restarted by its settings (as the stack's log file below the
// root tells), no PTP socket on a link, and a clean stop.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using PtpServerTest = ServerProcessTest;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(PtpServerTest, BothModesRunTheStackAsTheSettingsSay)
{
    for (const auto& mode : {std::make_pair("rx", "1"), std::make_pair("tx", "2")}) {
        SCOPED_TRACE(mode.first);
        root = dir + "/root-" + mode.first;   // the settings made below are stored
        StartAs(mode.first, mode.second);
        const std::string ptpLog = root + "/var/log/ptp.log";
        auto lines = [&](const char* what) { return Count(ServerTest::ReadFile(ptpLog), what); };

        const std::string list = Ctl({"list", "ptp%"}).out;
        for (const char* row : {"ptpState.1=2\n", "ptpDomain.1=127\n", "ptpSyncMode.1=1\n", "ptpPortConnector.1=1\n",
                                "ptpLogAnnounceInterval.1=-2\n", "ptpLogLevel.1=3\n", "ptpSampleOffsetNS.1=0\n"})
            EXPECT_NE(list.find(row), std::string::npos) << row << list;
        ASSERT_TRUE(WaitFor([&] { return lines("ptp_task_kezo_start finished") == 1; }, 30000))
            << ServerTest::ReadFile(ptpLog);
        EXPECT_EQ(Value("ptpState.1"), "2");

        // A domain change restarts the stack, and a restart leaves no
        // precise lock reported to the FPGA.
        SetRegister(0x910a4, 1);
        SetRegister(0x9a098, 0x8);
        ASSERT_EQ(Ctl({"set", "ptpDomain.1=5"}).status, 0);
        EXPECT_TRUE(WaitFor([&] { return lines("ptp_task_kezo_start finished") == 2; }, 30000));
        EXPECT_EQ(lines("ptp_task_kezo_stop finished"), 1u);
        EXPECT_EQ(Register(0x9a098) & 0x8, 0u);
        EXPECT_EQ(Register(0x910a4), std::string(mode.first) == "tx" ? 0u : 1u);

        // Sync mode 3 stops it and it stays stopped: the next restart finds
        // nothing to stop and starts nothing.
        ASSERT_EQ(Ctl({"set", "ptpSyncMode.1=3"}).status, 0);
        EXPECT_TRUE(WaitFor([&] { return lines("ptp_task_kezo_stop finished") == 2; }, 30000));
        const size_t refused = Count(ServerLog(), "Velmora Interface stop: -6");
        ASSERT_EQ(Ctl({"set", "ptpDomain.1=6"}).status, 0);
        EXPECT_TRUE(WaitFor([&] { return Count(ServerLog(), "Velmora Interface stop: -6") == refused + 1; }, 30000));
        EXPECT_EQ(lines("ptp_task_kezo_stop finished"), 2u);
        EXPECT_EQ(lines("ptp_task_kezo_start finished"), 2u);
        EXPECT_EQ(Value("ptpState.1"), "2");

        // Outside a lab nothing of PTP reaches a link.
        const std::string log = ServerLog();
        EXPECT_NE(log.find("PTP on \"eth0\" not made"), std::string::npos) << log;
        EXPECT_EQ(log.find("Connected PTP IP"), std::string::npos);
        ExpectCleanStop();
    }
}

} // namespace
