// The NMOS node in the assembled server on the simulated board: its group
// through the client protocol in both unit modes, the port check, and the
// node library's log below the root.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::ReadFile;
using ServerTest::WaitFor;

using NmosServerTest = ServerProcessTest;

TEST_F(NmosServerTest, BothModesRunTheNodeAndRefuseAPublicPort)
{
    for (const auto& mode : {std::make_pair("rx", "1"), std::make_pair("tx", "2")}) {
        SCOPED_TRACE(mode.first);
        StartAs(mode.first, mode.second);
        const std::string list = Ctl({"list", "nmos%"}).out;
        for (const char* row : {"nmosPort.0=", "nmosStartup.0=1\n", "nmosGroupName.0="})
            EXPECT_NE(list.find(row), std::string::npos) << row << list;
        const std::string port = Value("nmosPort.0");

        const auto refused = Ctl({"set", "nmosPort.0=80"});
        EXPECT_NE(refused.status, 0);
        EXPECT_NE((refused.out + refused.err).find("The public port like 21,22,80,139,445,5353 are not supported"),
                  std::string::npos)
            << refused.out << refused.err;
        EXPECT_EQ(Value("nmosPort.0"), port);
        // A private port is taken (and kept for the next start).
        EXPECT_EQ(Ctl({"set", "nmosPort.0=8182"}).status, 0);
        EXPECT_EQ(Value("nmosPort.0"), "8182");

        const std::string log = root + "/var/log/server/nmos.log";
        // The node started: its library logged the start.
        EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("started") != std::string::npos; }, 20000))
            << log << ": " << ReadFile(log);
        ExpectCleanStop();
    }
}

} // namespace
