/*
 * Runs whole servers on a temporary root and checks what they leave outside themselves: the port
 * file, saved settings, recorded system commands and log files. MakeServer builds the options and
 * the server on them, and tests then attach groups, network settings or clients to it. Servers
 * made one after another in a test share the root, which is how saved settings are seen to
 * survive. The command journal and the log4cpp categories are shared by the whole process, so they
 * are emptied between uses.
 */
#include "RawClient.h"
#include "TempRoot.h"
#include "TestEngine.h"
#include "sys/CommandRunner.h"
#include "sys/Root.h"
#include "trm/DataEngine.h"
#include "trm/DebugLogConfig.h"
#include "trm/NetworkSettings.h"
#include "trm/TrmClient.h"
#include "trm/TrmServer.h"
#include "trm/Utility.h"
#include "zq/Schedule.h"
#include "zq/ServiceBounds.h"

#include <log4cpp/Appender.hh>
#include <log4cpp/Category.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// A framework server on the test's root and a free loopback port.
class TrmServerTest : public ::testing::Test {
protected:
    // The journal belongs to the process and not to a server, so commands recorded by another test
    // would otherwise show up in this one.
    void SetUp() override { Sys::CommandRunner::ClearJournal(); }
    void TearDown() override { Sys::CommandRunner::ClearJournal(); }

    // Builds the server on *opts, and the next call replaces both args and opts. An earlier server
    // should therefore be gone before MakeServer is called again, as the inner scopes in the
    // settings test see to.
    std::unique_ptr<TRM::CTrmServer> MakeServer()
    {
        // Port 0 lets the system choose a free port, so the real one is known only from
        // GetListenAddress or the port file.
        args = {"qrl-server", "--root", root.Dir(), "--listen", "127.0.0.1:0", "--port-file", root.Dir() + "/port"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        opts.reset(new TRM::CServerOpts(static_cast<int>(argv.size()), argv.data(), "", ""));
        return std::unique_ptr<TRM::CTrmServer>(new TRM::CTrmServer(*opts));
    }
    std::string Read(TRM::CTrmServer& server, const std::string& path)
    {
        return TestSupport::ReadVar(server.GetDataEngine(), path);
    }

    TestSupport::TempRoot root;
    std::vector<std::string> args;
    std::unique_ptr<TRM::CServerOpts> opts;
};

// Both kinds of client connect while the server listens, one by address and one by service name,
// and StopListening must end the first and make the name unreachable. The leading :: before
// RawClient's namespace is needed because inside a test TrmServerTest names the fixture class.
TEST_F(TrmServerTest, ListensWritesItsAddressAndStopsItsClients)
{
    auto server = MakeServer();
    ASSERT_TRUE(server->StartServer());
    ASSERT_TRUE(server->StartListening());
    const std::string address = server->GetListenAddress();
    std::ifstream portFile(root.Dir() + "/port");
    std::string written;
    std::getline(portFile, written);
    EXPECT_EQ(written, address);

    ::TrmServerTest::RawClient client(address);
    // Only an answer object is asked for, not a value; it shows that the connection was being
    // served before the stop.
    EXPECT_TRUE(client.Ask(R"({"id":1,"op":"get","path":"uploadProcessFile.1"})").IsObject());
    TRM::CTrmClient local("trm.server", 2000);
    EXPECT_TRUE(local.Connect());
    server->StopListening();
    EXPECT_TRUE(client.WaitEnded(2000));
    EXPECT_EQ(server->GetListenAddress(), "");
    TRM::CTrmClient after("trm.server", 300);
    EXPECT_FALSE(after.Connect());
}

// Three servers run in turn on one root. The first saves 1, the second reads that 1 back and asks
// for the reset, and the third reads 2, the value that holds when nothing is saved. The reset is
// checked on a new server, so the test says nothing about what the second one reads after it.
TEST_F(TrmServerTest, SettingsPersistUntilTheUtilityClearsThem)
{
    {
        auto server = MakeServer();
        // The utility needs the server's engine, and CreateGroup needs the utility's address, so
        // they are made in this order for each server.
        TRM::CUtility utility(server->GetDataEngine());
        server->GetDataEngine().CreateGroup("Unit", TRM::COid(0), &utility);
        TRM::CTxnS txn("tester");
        txn.AddOp(TRM::COp("unitDarkMode", TRM::COid(0), "1"));
        ASSERT_TRUE(server->GetDataEngine().ExecuteTransaction(txn).IsSuccess());
    }
    {
        auto server = MakeServer();
        TRM::CUtility utility(server->GetDataEngine());
        server->GetDataEngine().CreateGroup("Unit", TRM::COid(0), &utility);
        EXPECT_EQ(Read(*server, "unitDarkMode.0"), "1");
        TRM::CTxnS txn("tester");
        txn.AddOp(TRM::COp("utilityResetSettings", TRM::COid(0), "1"));
        ASSERT_TRUE(server->GetDataEngine().ExecuteTransaction(txn).IsSuccess());
    }
    auto server = MakeServer();
    TRM::CUtility utility(server->GetDataEngine());
    server->GetDataEngine().CreateGroup("Unit", TRM::COid(0), &utility);
    EXPECT_EQ(Read(*server, "unitDarkMode.0"), "2");
}

// An adapter's instance is its interface number plus one: eth0 has instance 1 and index 0, eth2
// has instance 3 and index 2. The missing eth1 leaves instance 2 empty and does not move eth2 up.
TEST_F(TrmServerTest, NetworkAdaptersComeFromTheSimulatedSysfsAndApplyingIsRecorded)
{
    // The address files must be there before CNetworkSettings is built, as the adapters are read
    // back right after it. The capital A and the line end are there to show that the address comes
    // out trimmed and in lower case.
    root.Write("/sys/class/net/eth0/address", "02:51:52:00:00:0A\n");
    root.Write("/sys/class/net/eth2/address", "02:51:52:00:00:0c\n");
    auto server = MakeServer();
    ZQ::CSchedule schedule;
    TRM::CNetworkSettings network(*server, schedule, ZQ::CIpAddress("10.0.0.61"), {}, {});
    EXPECT_EQ(Read(*server, "networkadapterName.1"), "eth0");
    EXPECT_EQ(Read(*server, "networkadapterIndex.1"), "0");
    EXPECT_EQ(Read(*server, "networkadapterMacAddress.1"), "02:51:52:00:00:0a");
    EXPECT_EQ(Read(*server, "networkadapterAlias.1"), "eth0");
    EXPECT_EQ(Read(*server, "networkadapterIpAddress.1"), "10.0.0.61");
    EXPECT_EQ(Read(*server, "networkadapterName.2"), ""); // no eth1 on this board
    EXPECT_EQ(Read(*server, "networkadapterName.3"), "eth2");
    EXPECT_EQ(Read(*server, "networkadapterIndex.3"), "2");
    EXPECT_EQ(Read(*server, "networkinterfaceType.3"), "1");
    EXPECT_EQ(Read(*server, "networkinterfaceRefInst.3"), ".3");
    EXPECT_EQ(Read(*server, "networkinterfaceChangeIndicator.1"), "0");

    TRM::CTxnS txn("tester");
    txn.AddOp(TRM::COp("networksettingsHostnameNew", TRM::COid(0), "unit-7"));
    // The new host name is only a proposal until this operation asks for it to be applied; both go
    // in one transaction.
    txn.AddOp(TRM::COp("networksettingsApplyNew", TRM::COid(0), "1"));
    ASSERT_TRUE(server->GetDataEngine().ExecuteTransaction(txn).IsSuccess());
    EXPECT_EQ(network.GetApplyCount(), 0u); // applied by the schedule
    // Applying happens here, on the test's own thread, so the counts before and after are certain
    // and no waiting is needed.
    schedule.RunDue();
    EXPECT_EQ(network.GetApplyCount(), 1u);
    EXPECT_EQ(Read(*server, "networksettingsHostname.0"), "unit-7");
    // The request goes back to 0 once it is carried out, while the change indicator, 0 before, now
    // stands at 1.
    EXPECT_EQ(Read(*server, "networksettingsApplyNew.0"), "0");
    EXPECT_EQ(Read(*server, "networkinterfaceChangeIndicator.1"), "1");
    const auto journal = Sys::CommandRunner::Journal();
    ASSERT_FALSE(journal.empty());
    // The host name command must be the very first entry, so building the server and the network
    // settings may not record a command of their own. The address command below may stand
    // anywhere.
    EXPECT_EQ(journal.front(), (Sys::Argv{"hostname", "unit-7"}));
    EXPECT_NE(std::find(journal.begin(), journal.end(),
                        Sys::Argv{"ip", "addr", "add", "10.0.0.61/24", "dev", "eth0"}),
              journal.end());
}

TEST_F(TrmServerTest, LogConfigurationPlacesLogFilesBelowTheRoot)
{
    root.Write("/etc/log4cpp/test.init",
               "log4cpp.rootCategory=INFO, file\n"
               "log4cpp.appender.file=FileAppender\n"
               "log4cpp.appender.file.fileName=/var/log/qrl-test.log\n"
               "log4cpp.appender.file.layout=BasicLayout\n");
    // The directory is made first because a file appender creates its file but not the directories
    // above it.
    std::error_code ec;
    std::filesystem::create_directories(root.Host("/var/log"), ec);
    {
        TRM::CDebugLogConfig config("/etc/log4cpp/test.init");
        EXPECT_TRUE(config.IsLoaded());
        // The configuration names only the root category; a line logged to qrl.test reaches its
        // appender because log4cpp categories pass their events up to their parents.
        log4cpp::Category::getInstance("qrl.test").info("a line for the file");
    }
    EXPECT_NE(root.Read("/var/log/qrl-test.log").find("a line for the file"), std::string::npos);
    TRM::CDebugLogConfig missing("/etc/log4cpp/none.init");
    EXPECT_FALSE(missing.IsLoaded());
}

// Whatever file appender the configuration names, and whatever size it
// gives, its file rotates at the cap and keeps at most one older file; a
// smaller size of the configuration holds.
TEST_F(TrmServerTest, EveryConfiguredLogFileRotatesWithinItsCap)
{
    // The cap comes from the same constant as the service's bounds, so the test follows when that
    // changes.
    const size_t cap = ZQ::ServiceBounds::LOG_FILE_BYTES;
    const std::string line(4000, 'l');
    const struct {
        const char* name;
        std::string appender;
        size_t fileBytes; // the size the file rotates at
    } cases[] = {
        {"a plain file", "FileAppender\nlog4cpp.appender.capped.append=false", cap},
        {"a rolling file of larger sizes",
         "RollingFileAppender\nlog4cpp.appender.capped.maxFileSize=104857600\n"
         "log4cpp.appender.capped.maxBackupIndex=9 # keep many",
         cap},
        {"a daily file", "org.apache.log4j.DailyRollingFileAppender", cap},
        {"a rolling file of a smaller size", "RollingFileAppender\nlog4cpp.appender.capped.maxFileSize=20000", 20000},
    };
    std::error_code ec;
    std::filesystem::create_directories(root.Host("/var/log"), ec);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the case before would make the checks on .1 and .2 meaningless. With ec
        // given, a file that is not there is no error.
        for (const char* file : {"/var/log/capped.log", "/var/log/capped.log.1", "/var/log/capped.log.2"})
            std::filesystem::remove(root.Host(file), ec);
        root.Write("/etc/log4cpp/capped.init", "log4cpp.rootCategory=INFO, capped\n"
                                               "log4cpp.appender.capped=" + c.appender + "\n"
                                               "log4cpp.appender.capped.fileName=/var/log/capped.log\n"
                                               "log4cpp.appender.capped.layout=BasicLayout\n");
        {
            TRM::CDebugLogConfig config("/etc/log4cpp/capped.init");
            ASSERT_TRUE(config.IsLoaded());
            // Two and a half caps' worth, the last line marked.
            const size_t lines = (5 * c.fileBytes / 2) / line.size() + 1;
            log4cpp::Category& log = log4cpp::Category::getInstance("qrl.test");
            // For the case of 20000 bytes this is 50000 / 4000 + 1 = 13 lines, at least 52000
            // bytes. That is enough to rotate twice, so a second older file would appear if one
            // were kept.
            for (size_t i = 0; i < lines; ++i)
                log.info("%s", line.c_str());
            log.info("the last line");
            // The configurator's appenders are not owned by the category.
            const log4cpp::AppenderSet appenders = log4cpp::Category::getRoot().getAllAppenders();
            // The set was copied above because this call empties the category's own. Detaching
            // comes before deleting so that the category holds no pointer to a dead appender, and
            // the next case's lines go to its own appender alone.
            log4cpp::Category::getRoot().removeAllAppenders();
            for (log4cpp::Appender* appender : appenders)
                delete appender; // closes the file
        }
        const std::string current = root.Read("/var/log/capped.log");
        // A file may pass its size by the line that sets off the rotation, plus up to 100 bytes
        // for what the layout adds: 24100 bytes for the case of 20000.
        EXPECT_LE(current.size(), c.fileBytes + line.size() + 100);
        EXPECT_NE(current.find("the last line"), std::string::npos);
        // The older file proves that a rotation took place; without this check a file that was
        // merely cut short could pass.
        EXPECT_TRUE(root.Exists("/var/log/capped.log.1"));
        EXPECT_LE(root.Read("/var/log/capped.log.1").size(), c.fileBytes + line.size() + 100);
        EXPECT_FALSE(root.Exists("/var/log/capped.log.2"));
    }
}

} // namespace
