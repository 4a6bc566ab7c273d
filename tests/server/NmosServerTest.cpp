// The NMOS node in the assembled server on the simulated board: its group
// through the client protocol in both unit modes, the port check, and the
// node library's log below the root with the senders or receivers it got,
// where a device variable's change shows as an update of its tag.

#include "ServerProcess.h"

#include "HttpServer.h"

#include "trm/Oid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::ReadFile;
using ServerTest::WaitFor;

using NmosServerTest = ServerProcessTest;

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST_F(NmosServerTest, BothModesRunTheNodeAndRefuseAPublicPort)
{
    for (const auto& mode : {std::make_pair("rx", "1"), std::make_pair("tx", "2")}) {
        SCOPED_TRACE(mode.first);
        const std::string log = root + "/var/log/server/nmos.log";
        const size_t earlier = ReadFile(log).size(); // of the run before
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

        // The node started: its library logged the start.
        EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("started") != std::string::npos; }, 20000))
            << log << ": " << ReadFile(log);
        // Before it, the six senders of a transmitter or the six receivers
        // of a receiver, and none of the other kind.
        const std::string text = ReadFile(log).substr(earlier);
        const bool tx = std::string(mode.first) == "tx";
        for (const char* kind : {"Video", "Audio", "Anc"}) {
            for (const char* group : {".1", ".2"}) {
                const std::string sender = std::string("add ") + kind + "Sender " + kind + "_sender" + group;
                const std::string receiver = std::string("add ") + kind + "Receiver " + kind + "_receiver" + group;
                EXPECT_EQ(text.find(sender) != std::string::npos, tx) << sender << "\n" << text;
                EXPECT_EQ(text.find(receiver) != std::string::npos, !tx) << receiver << "\n" << text;
            }
        }
        EXPECT_NE(text.find("add Device T-QRX-7"), std::string::npos) << text;
        // The port change re-registers the node (a second start); a change of
        // a device variable then updates its tag.
        auto since = [&] { return ReadFile(log).substr(earlier); };
        EXPECT_TRUE(WaitFor([&] { return Count(since(), "started\n") >= 2; }, 20000)) << since();
        EXPECT_EQ(Ctl({"set", "unitUidLed.0=1"}).status, 0);
        EXPECT_TRUE(WaitFor([&] { return since().find("tags deviceUidCtl=1\n") != std::string::npos; }, 20000))
            << since();
        ExpectCleanStop();
    }
}

// This server has no profile store: a remote profile ends at once with the
// failure status of the upload row's profile, the log saying why, nothing
// fetched; a temporary profile is refused with the reason.
TEST_F(NmosServerTest, WithoutAProfileStoreProfilesFailAndSayWhy)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    std::ofstream(http.File("a/profile.json")) << R"({"profile": 1})";
    DebugLog({"qrl.nmos.controller"});
    StartAs("rx", "1");
    const std::string row = TRM::COid::Str2Oid("Profile").OidStr();
    ASSERT_EQ(Ctl({"set", "nmosRemoteProfileFtpPath.0=" + http.Base() + "{a,b}/profile.json"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Value("uploadFileStatus" + row) == "3"; }, 20000))
        << Value("uploadFileStatus" + row);
    EXPECT_TRUE(WaitFor([&] { return ServerLog().find("the unit has no profile store") != std::string::npos; }, 20000))
        << ServerLog();
    EXPECT_EQ(Value("uploadProcessFile" + row), "0");
    EXPECT_EQ(Count(http.Output(), "\"GET /"), 0u) << http.Output();

    const auto refused = Ctl({"set", "nmosTemporaryProfile.0=Demo"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("no profile store"), std::string::npos) << refused.err;
    ExpectCleanStop();
}

} // namespace
