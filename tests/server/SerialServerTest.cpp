// The RS-232 bridge in the assembled server on the simulated board, through
// the client protocol: its group and statuses in both unit modes, and a raw
// command reaching the far end of the simulated serial line.

#include "FdRead.h"
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using SerialServerTest = ServerProcessTest;

TEST_F(SerialServerTest, BothModesServeTheSerialGroup)
{
    for (const auto& mode : {std::make_pair("rx", "1"), std::make_pair("tx", "2")}) {
        SCOPED_TRACE(mode.first);
        StartAs(mode.first, mode.second);
        const std::string list = Ctl({"list", "serial%"}).out;
        for (const char* row : {"serialSpeed.1=8\n", "serialConnectServerStatus.1=2\n", "serialConnectClientStatus.1=2\n"})
            EXPECT_NE(list.find(row), std::string::npos) << row << list;

        const int device = open((root + "/dev/ttyUL2.peer").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device, 0) << ServerLog();
        // The first start stores "Hi", the second sends it again at start-up:
        // a line nobody reads yet may lose it, as a real one would, so the
        // second start sends a command of its own and may see "Hi" before it.
        const bool first = std::string(mode.first) == "rx";
        const std::string sent = first ? "Hi\r\n" : "Yo\r\n";
        ASSERT_EQ(Ctl({"set", "serialCmdHexMode.1=1", first ? "serialRawCmd.1=48690d0a" : "serialRawCmd.1=596f0d0a"}).status,
                  0);
        const std::string got = TestSupport::ReadUntilEnd(device, sent);
        EXPECT_TRUE(got == sent || (!first && got == "Hi\r\n" + sent)) << got;
        // What the device sends becomes a received-data row.
        ASSERT_EQ(write(device, "ok", 2), 2);
        EXPECT_TRUE(WaitFor([&] { return Ctl({"list", "serialdataMessage%"}).out.find("=ok\n") != std::string::npos; },
                            20000))
            << Ctl({"list", "serialdata%"}).out;
        close(device);
        EXPECT_EQ(Stop(), 0);
    }
}

} // namespace
