// The RS-232 bridge in the assembled server on the simulated board, through
// the client protocol: its group and statuses in both unit modes, and a raw
// command reaching the far end of the simulated serial line.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using SerialServerTest = ServerProcessTest;

// Up to count bytes from the serial device's end of the line.
std::string ReadLine(int fd, size_t count)
{
    std::string got;
    char buffer[256];
    while (got.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 20000) != 1)
            break;
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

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
        ASSERT_EQ(Ctl({"set", "serialCmdHexMode.1=1", "serialRawCmd.1=48690d0a"}).status, 0);
        // The second start sent the stored command once already.
        const std::string sent = std::string(mode.first) == "rx" ? "Hi\r\n" : "Hi\r\nHi\r\n";
        EXPECT_EQ(ReadLine(device, sent.size()), sent);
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
