#include "RawClient.h"
#include "ServerProcess.h"
#include "UpdateArchive.h"
#include "trm/TrmClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ServerTest::BIN;
using ServerTest::Process;
using ServerTest::ReadFile;
using ServerTest::ServerProcessTest;
using ServerTest::ToolResult;
using ServerTest::WaitFor;

TEST_F(ServerProcessTest, PublishesStatusAndTheSampleBoardsInventory)
{
    // The board's identity as the options give it (on a board made before).
    ASSERT_EQ(ServerTest::RunTool({"/bin/sh", ServerTest::SOURCE + "/scripts/sim-board", "--serial", "QRX7-SIM-0042",
                                   "--mac", "02:51:52:00:00:2A", "--ip", "198.18.7.42", root},
                                  dir)
                  .status,
              0);
    Start();
    const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"unitServerStatus.0", "1"},        {"unitStatus.0", "1"},
        {"unitModel.0", "T-QRX-7"},          {"unitSerialNumber.0", "QRX7-SIM-0042"},
        {"hardwareName.1", "QRX7-MAIN"},     {"hardwareLocation.1", "Main Board"},
        {"hardwareName.2", "QRX7-IO"},       {"hardwareLocation.2", "Daughter Board"},
        {"modelId.1", "QRX7"},               {"modelName.2", "T-QRX-7 I/O"},
        {"networkadapterMacAddress.1", "02:51:52:00:00:2a"}, {"networkadapterMacAddress.2", "02:51:52:00:00:2b"},
        {"networkadapterName.3", "eth2"},    {"networkadapterIpAddress.1", "198.18.7.42"},
        {"networkadapterSubnetMask.1", "255.254.0.0"},
    };
    for (const auto& c : cases) {
        const ToolResult r = Ctl({"get", c.path});
        EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.value) + "\n") << c.path;
    }
    const ToolResult rows = Ctl({"list", "hardware%"});
    EXPECT_NE(rows.out.find("hardwareSerial.1=MB2407001\n"), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("hardwareSerial.2=DB2407001\n"), std::string::npos) << rows.out;
    const ToolResult versions = Ctl({"versions"});
    EXPECT_NE(versions.out.find("TRM trunk.r8641\n"), std::string::npos) << versions.out;
    EXPECT_NE(versions.out.find("TRM SVN# b'8641'\n"), std::string::npos) << versions.out;
}

// Boards made without identity options differ in all of it; in a lab a
// stored address off the lab's link is replaced by the board's own.
TEST_F(ServerProcessTest, EveryBoardHasAnIdentityOfItsOwn)
{
    struct Identity {
        std::string serial, mac, address;
    };
    const auto identity = [&](const std::string& board) {
        const std::string config = ReadFile(board + "/tmp/systemconfig.json");
        const size_t at = config.find("\"UnitSerial\": \"") + 15;
        std::string mac = ReadFile(board + "/sys/class/net/eth0/address");
        mac.erase(mac.find_last_not_of("\n") + 1);
        const std::string stored = ReadFile(board + "/var/config/save/NetworkAdapter.0");
        const size_t ip = stored.find("\"networkadapterIpAddress\": \"") + 28;
        return Identity{config.substr(at, config.find('"', at) - at), mac, stored.substr(ip, stored.find('"', ip) - ip)};
    };
    const std::string sim = ServerTest::SOURCE + "/scripts/sim-board";
    std::vector<Identity> made;
    for (const char* name : {"/a/unit", "/b/unit"}) {
        ASSERT_EQ(ServerTest::RunTool({"/bin/sh", sim, dir + name}, dir).status, 0);
        made.push_back(identity(dir + name));
        EXPECT_EQ(made.back().serial.compare(0, 9, "QRX7-SIM-"), 0) << made.back().serial;
        EXPECT_EQ(made.back().mac.compare(0, 9, "02:51:52:"), 0) << made.back().mac;
        EXPECT_EQ(made.back().address.compare(0, 4, "198."), 0) << made.back().address;
    }
    EXPECT_NE(made[0].serial, made[1].serial);
    EXPECT_NE(made[0].mac, made[1].mac);
    EXPECT_NE(made[0].address, made[1].address);

    // Made again: kept. An option replaces; --lab replaces an address off the link.
    ASSERT_EQ(ServerTest::RunTool({"/bin/sh", sim, dir + "/a/unit"}, dir).status, 0);
    EXPECT_EQ(identity(dir + "/a/unit").address, made[0].address);
    ASSERT_EQ(ServerTest::RunTool({"/bin/sh", sim, "--ip", "10.0.0.61", dir + "/a/unit"}, dir).status, 0);
    EXPECT_EQ(identity(dir + "/a/unit").address, "10.0.0.61");
    ASSERT_EQ(ServerTest::RunTool({"/bin/sh", sim, "--lab", dir + "/a/unit"}, dir).status, 0);
    EXPECT_EQ(identity(dir + "/a/unit").address, made[0].address);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--mac", "03:00:00:00:00:01"},
                                                 {"--mac", "02:00:00"}, {"--ip", "10.0.0.256"}, {"--serial", "a b"}}) {
        std::vector<std::string> argv = {"/bin/sh", sim};
        argv.insert(argv.end(), bad.begin(), bad.end());
        argv.push_back(dir + "/a/unit");
        EXPECT_EQ(ServerTest::RunTool(argv, dir).status, 2) << bad[0] << " " << bad[1];
    }
}

TEST_F(ServerProcessTest, RefusedWritesReturnTheirMessage)
{
    Start();
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"set", "unitStatus.0=2"}, "status variable"},
        {{"set", "unitDarkMode.0=1", "unitServerStatus.0=2"}, "status variable"},
        {{"set", "noSuchLabel.0=1"}, "unknown label"},
        {{"get", "noSuchLabel.0"}, "unknown label"},
        {{"upload", ".9.9", "/dev/null"}, "no upload row"},
        // The row as typed; a missing value said once.
        {{"upload", "NoSuchRow", "/dev/null"}, "trmctl: no upload row NoSuchRow\n"},
        {{"get", "alarmState.99"}, "trmctl: alarmState.99 has no value\n"},
    };
    for (const auto& c : cases) {
        const ToolResult r = Ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No value"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Ctl({"get", "unitDarkMode.0"}).out, "2\n"); // the refused transaction changed nothing
    EXPECT_EQ(Ctl({"frobnicate"}).status, 2);
}

// The unit's alarm list has room for what the unit raises, not for what a
// client makes up; nor does a transaction take any number of operations.
TEST_F(ServerProcessTest, AClientCannotFillTheAlarmListNorSendEndlessTransactions)
{
    Start();
    auto raise = [](size_t from, size_t count) {
        std::vector<std::string> args{"set"};
        for (size_t i = from; i < from + count; ++i)
            args.push_back("alarmState." + std::to_string(i) + "=3");
        return args;
    };
    ToolResult r = Ctl(raise(1, 65));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("List Alarm holds at most 64 rows"), std::string::npos) << r.err;
    EXPECT_EQ(Ctl({"list", "alarmState.%"}).out, "");
    EXPECT_EQ(Value("unitStatus.0"), "1");

    ASSERT_EQ(Ctl(raise(1, 64)).status, 0);
    EXPECT_EQ(Value("unitStatus.0"), "2");
    EXPECT_EQ(Ctl(raise(65, 1)).status, 1);
    EXPECT_EQ(Ctl({"set", "alarmState.64=1"}).status, 0) << "a raised alarm stays clearable";

    std::vector<std::string> many{"set"};
    many.resize(1026, "unitDarkMode.0=1");
    r = Ctl(many);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("at most 1024 operations"), std::string::npos) << r.err;
    EXPECT_EQ(Value("unitDarkMode.0"), "2");
    EXPECT_EQ(Stop(), 0);
}

// One server per root: a second one on a held root exits non-zero naming
// the holder, before it opens the settings journal; the first one's
// settings stay as they are.
TEST_F(ServerProcessTest, ASecondServerOnAHeldRootRefusesToStart)
{
    Start();
    ASSERT_EQ(Ctl({"set", "unitDarkMode.0=1"}).status, 0);
    const std::string journal = ReadFile(root + "/var/config/save/journal");
    Process second({BIN + "/qrl-server", "--hw", "sim", "--root", root, "--listen", "127.0.0.1:0"},
                   dir + "/second.log", dir + "/second.log");
    EXPECT_EQ(second.Wait(30000), 1);
    const std::string said = ReadFile(dir + "/second.log");
    EXPECT_NE(said.find("is held by the server with pid " + std::to_string(server->Pid()) + "\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Starting server"), std::string::npos) << said;
    // The first server may go on appending (its own records, or zeros ahead
    // of them): what it had written stays as it was; a start-up's fold would
    // have emptied it.
    const std::string written = journal.substr(0, journal.find_last_not_of('\0') + 1);
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(ReadFile(root + "/var/config/save/journal").compare(0, written.size(), written), 0);
    EXPECT_EQ(Value("unitDarkMode.0"), "1");
    EXPECT_EQ(Stop(), 0);
    Start();
    EXPECT_EQ(Value("unitDarkMode.0"), "1");
    EXPECT_EQ(Stop(), 0);
}

// A server nobody could reach does not run: its client port taken, it
// exits non-zero with the listener's message.
TEST_F(ServerProcessTest, AServerWhoseClientPortIsTakenExits)
{
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    server.reset(new Process({BIN + "/qrl-server", "--hw", "sim", "--root", root, "--listen", address},
                             dir + "/server.log", dir + "/server.log"));
    EXPECT_EQ(server->Wait(60000), 1) << ServerLog();
    close(taken);
    EXPECT_NE(ServerLog().find("ERROR trm.server.listener: cannot listen on " + address + ": Address already in use\n"),
              std::string::npos)
        << ServerLog();
}

// Outside a lab the fixed ports are one per network: a unit beside another
// (here sockets that hold them) says once which port is taken by which
// service, logs no error for it, and takes each port over once it is free.
TEST_F(ServerProcessTest, AUnitBesideAnotherSaysOnceWhichPortIsTakenAndTakesItOver)
{
    const auto hold = [](int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << port;
        EXPECT_EQ(listen(s, 1), 0);
        return s;
    };
    const auto reachable = [](int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        close(s);
        return connected;
    };
    const struct {
        const char* mode;
        const char* unitMode;
        std::vector<std::pair<int, const char*>> ports;
    } cases[] = {
        {"tx", "2", {{65129, "RS-232 bridge"}, {65128, "USB/IP control"}, {8181, "NMOS APIs"}}},
        {"rx", "1", {{3240, "USB/IP daemon"}, {8181, "NMOS APIs"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<int> held;
        for (const auto& p : c.ports)
            held.push_back(hold(p.first));
        fs::remove(dir + "/server.log");
        StartAs(c.mode, c.unitMode);
        for (const auto& p : c.ports)
            EXPECT_TRUE(WaitFor([&] { return ServerLog().find("port " + std::to_string(p.first) + " (" + p.second +
                                                              ") is taken") != std::string::npos; },
                                30000))
                << p.first << "\n" << ServerLog();
        for (int s : held)
            close(s);
        for (const auto& p : c.ports)
            EXPECT_TRUE(WaitFor([&] { return reachable(p.first); }, 30000)) << p.first << "\n" << ServerLog();
        EXPECT_EQ(Stop(), 0);
        const std::string log = ServerLog();
        for (const auto& p : c.ports) {
            const std::string said = "port " + std::to_string(p.first) + " (" + p.second + ") is taken on this machine";
            EXPECT_EQ(log.find(said), log.rfind(said)) << "said once: " << said;
        }
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" ERROR ") != std::string::npos)
                ADD_FAILURE() << line;
    }
}

TEST_F(ServerProcessTest, TrmctlReportsBadUsageBeforeConnecting)
{
    address = "127.0.0.1:1"; // no server there
    const std::vector<std::string> cases[] = {
        {}, {"get"}, {"set", "unitDarkMode.0"}, {"frobnicate"}, {"-t", "soon", "versions"},
    };
    for (const auto& args : cases) {
        const ToolResult r = Ctl(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "no command" : args[0]) << ": " << r.err;
    }
    // Nothing listens there: said, with how a server is started; a host
    // without a port takes the default port (nothing listens on it in this
    // test's own network either).
    const struct {
        const char* server;
        const char* said;
    } unreachable[] = {{"127.0.0.1:1", "trmctl: cannot connect to 127.0.0.1:1: nothing listens there\n"},
                       {"127.0.0.1", "trmctl: cannot connect to 127.0.0.1:4810: nothing listens there\n"},
                       {"[::1]", "trmctl: cannot connect to [::1]:4810: "}};
    for (const auto& u : unreachable) {
        const ToolResult get = ServerTest::RunTool({BIN + "/trmctl", "-c", u.server, "get", "unitStatus.0"}, dir);
        EXPECT_EQ(get.status, 1) << u.server;
        EXPECT_EQ(get.err.find(u.said), 0u) << get.err;
        if (std::string(u.said).find("nothing listens") != std::string::npos) {
            EXPECT_NE(get.err.find("scripts/run starts a server"), std::string::npos) << get.err;
        }
    }
}

TEST_F(ServerProcessTest, ToolsPrintTheirUsageOnHelp)
{
    const ToolResult help = Ctl({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // One line per command, the command first.
    for (const char* command : {"get PATH", "set LABEL.INST=VALUE", "list PATTERN", "watch PATTERN",
                                "upload ROW FILE", "versions ", "sysevents "})
        EXPECT_NE(help.out.find(std::string("\n  ") + command), std::string::npos) << command << "\n" << help.out;

    // Usage, not a benchmark run (which would start a server of its own).
    if (!fs::exists(BIN + "/client_bench"))
        return; // a build without the benchmarks
    const ToolResult bench = ServerTest::RunTool({BIN + "/client_bench", "--help"}, dir, 10000);
    EXPECT_EQ(bench.status, 0);
    EXPECT_EQ(bench.out.compare(0, 20, "usage: client_bench "), 0) << bench.out;
    EXPECT_EQ(bench.out.find("per second:"), std::string::npos) << bench.out;
    EXPECT_EQ(ServerTest::RunTool({BIN + "/client_bench", "-x"}, dir, 10000).status, 2);
}

// A new user's first start on a fresh simulated board, in either mode: the
// stored unit mode matches the image, the log reaches its file while the
// server runs, the pid file is written and removed, and nothing is logged
// as an error, the exit included.
TEST_F(ServerProcessTest, AFirstStartIsCleanInEitherMode)
{
    const struct {
        const char* mode;
        const char* unitMode;
    } cases[] = {{"rx", "1"}, {"tx", "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        root = dir + "/root-" + c.mode;
        fs::remove(dir + "/server.log");
        const ToolResult board =
            ServerTest::RunTool({"/bin/sh", ServerTest::SOURCE + "/scripts/sim-board", "--mode", c.mode, root}, dir);
        ASSERT_EQ(board.status, 0) << board.err;
        const std::string pidFile = root + "/var/run/qrl-server.pid";
        Start({"--pidfile", "/var/run/qrl-server.pid"});
        EXPECT_EQ(Value("unitMode.0"), c.unitMode);
        EXPECT_NE(ServerLog().find("listening for clients on"), std::string::npos) << "log held back";
        EXPECT_EQ(ReadFile(pidFile), std::to_string(server->Pid()) + "\n");
        EXPECT_EQ(Stop(), 0);
        EXPECT_FALSE(fs::exists(pidFile));

        // Nothing is an error, the exit included; what the simulated board cannot
        // do outside a lab (PTP on a link) is one warning; every line is the
        // logger's (time stamp, level, category), none printed past it.
        const std::string log = ServerLog();
        std::istringstream lines(log);
        size_t ptp = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.') << "not logged: " << line;
            if (line.find(" ERROR ") != std::string::npos)
                ADD_FAILURE() << line;
            ptp += line.find("WARN  qrl.linkgate: PTP on \"eth0\" not made") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(ptp, 1u) << log;
    }
}

TEST_F(ServerProcessTest, AWatchSeesAChange)
{
    Start();
    Process watcher({BIN + "/trmctl", "-c", address, "watch", "unitDarkMode.%"}, dir + "/watch.out",
                    dir + "/watch.err");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/watch.err").find("following") != std::string::npos; }, 20000));
    ASSERT_EQ(Ctl({"set", "unitDarkMode.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/watch.out") == "unitDarkMode.0=1\n"; }, 20000))
        << ReadFile(dir + "/watch.out");
    watcher.Signal(SIGTERM);
    EXPECT_EQ(watcher.Wait(10000), 0);
}

TEST_F(ServerProcessTest, StopsCleanlyAndKeepsSettingsAcrossARestart)
{
    Start();
    ASSERT_EQ(Ctl({"set", "unitDarkMode.0=1", "unitMode.0=2"}).status, 0);
    EXPECT_EQ(Stop(), 0);
    const std::string log = ServerLog();
    EXPECT_NE(log.find(" INFO  qrl.server.main: exiting"), std::string::npos) << log;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << log;

    Start();
    EXPECT_EQ(Ctl({"get", "unitDarkMode.0"}).out, "1\n");
    EXPECT_EQ(Ctl({"get", "unitMode.0"}).out, "2\n");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerProcessTest, BadClientsDoNotDisturbTheOthers)
{
    using TrmServerTest::RawClient;
    Start();
    RawClient good(address);
    auto served = [&] {
        return good.Ask(R"({"id":1,"op":"get","path":"unitStatus.0"})")["value"].ToString("") == "1";
    };

    EXPECT_FALSE(good.Ask("{not json")["ok"].ToBool(true));
    RawClient silent(address);
    {
        RawClient half(address);
        half.Send(R"({"id":7,"op":"txn","ops":[{"label":"unitDark)");
    }
    RawClient flood(address);
    flood.Send(std::string(10 << 20, 'x'), 20000); // may stop part-way once the server drops it
    EXPECT_TRUE(flood.WaitEnded(20000));
    EXPECT_TRUE(served());

    // A crowd from four addresses (one address may hold only 64 connections).
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 200; ++i)
        crowd.emplace_back(new RawClient(address, 0, "127.0.1." + std::to_string(1 + i % 4)));
    for (auto& c : crowd)
        c->Send(R"({"id":1,"op":"get","path":"unitModel.0"})" "\n");
    EXPECT_TRUE(served());
    int answered = 0;
    for (auto& c : crowd) {
        TRM::CParam reply;
        if (reply.Deserialize(c->ReadLine(20000)) && reply["value"].ToString("") == "T-QRX-7")
            ++answered;
    }
    EXPECT_EQ(answered, 200);
    crowd.clear();
    EXPECT_TRUE(served());
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerProcessTest, AnUploadedUpdateIsCheckedAndInstalledOnTheSimulatedBoard)
{
    Start();
    TestSupport::UpdateImage image;
    image.files["etc/motd"] = "image b";
    TestSupport::WriteUpdateArchive(dir + "/update.tar", image);
    ASSERT_EQ(Ctl({"upload", "ImageUpdate", dir + "/update.tar"}).status, 0);
    auto value = [&](const char* path) {
        const ToolResult r = Ctl({"get", path});
        return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
    };
    ASSERT_TRUE(WaitFor([&] { return value("updateFileStatus.0") == "1"; }, 20000)) << ServerLog();
    EXPECT_EQ(value("updateUploadVersion.0"), "2.0.0");
    EXPECT_EQ(value("updateCurrentVersion.0"), "1.0.0-sim");
    EXPECT_TRUE(fs::exists(root + "/mnt/upload/update.tar"));

    ASSERT_EQ(Ctl({"set", "unitMode.0=1"}).status, 0);
    ASSERT_EQ(Ctl({"set", "updateStart.0=1"}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return value("updateStage.0") == "3"; }, 30000)) << ServerLog();
    EXPECT_EQ(value("updateCompletionCode.0"), "1") << ServerLog();
    EXPECT_EQ(value("updateProgress.0"), "100");
    EXPECT_EQ(fs::read_symlink(root + "/rfs/active"), "image-b");
    EXPECT_FALSE(fs::exists(root + "/rfs/image-a"));
    EXPECT_EQ(ReadFile(root + "/rfs/active/etc/motd"), "image b");
    EXPECT_EQ(fs::read_symlink(root + "/rfs/image-b/boot/system.bit"), "lite_receive.bit") << "unit mode applied";
    ASSERT_EQ(Ctl({"set", "updateRebootUnit.0=1"}).status, 0);
    EXPECT_EQ(Stop(), 0);

    // The archive's script and the reboot are recorded by the simulated
    // board, not run (the log is complete once the server has ended).
    const std::string log = ServerLog();
    const size_t script = log.find("simulated board, recorded: /tmp/qrl-update-");
    ASSERT_NE(script, std::string::npos) << log;
    EXPECT_NE(log.find("/update.sh (status 0)", script), std::string::npos) << log;
    EXPECT_NE(log.find("simulated board, recorded: /usr/sbin/reboot.sh", script), std::string::npos) << log;
}

TEST_F(ServerProcessTest, PublishesPortStatusFromThePhysAndKeepsAStoredHostName)
{
    Start();
    // The first status pass runs 2000 ms after the start.
    TRM::CTrmClient client(address, 5000);
    ASSERT_TRUE(WaitFor([&] { return client.Get("test", "networkconnectLinkStatus.3").GetValue().ToString("") == "1"; },
                        10000))
        << ServerLog();
    const ToolResult list = Ctl({"list", "networkconnect%", "networkadapterAlias%", "networksettingsHostname%"});
    for (const char* line : {
             "networkconnectName.1=eth0", "networkconnectLinkStatus.1=2", "networkconnectLinkSpeedStatus.1=3",
             "networkconnectName.2=eth1", "networkconnectLinkStatus.2=2", "networkconnectLinkSpeedStatus.2=4",
             "networkconnectName.3=eth2", "networkconnectLinkStatus.3=1", "networkconnectLinkSpeedStatus.3=8",
             "networkconnectTotalTxBitrate.3=0", "networkconnectTotalRxBitrate.3=0",
             "networkadapterAlias.1=ETH1/POE+", "networkadapterAlias.2=ETH2", "networkadapterAlias.3=SFP",
             })
        EXPECT_NE(list.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << list.out;
    // The host name is the model's and the board's MAC.
    std::string mac = ReadFile(root + "/sys/class/net/eth0/address");
    mac.erase(mac.find_last_not_of("\n") + 1);
    for (const char* label : {"networksettingsHostnameNew.0=", "networksettingsHostname.0="})
        EXPECT_NE(list.out.find(label + ("T-QRX-7_" + mac) + "\n"), std::string::npos) << mac << "\n" << list.out;

    // Stored network settings: the next start keeps the host name.
    ASSERT_EQ(Ctl({"set", "networksettingsHostnameNew.0=lab-7"}).status, 0);
    EXPECT_EQ(Stop(), 0);
    Start();
    EXPECT_EQ(Ctl({"get", "networksettingsHostnameNew.0"}).out, "lab-7\n");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerProcessTest, PublishesTheTemperatureAndRunsTheFanAtASetPercentage)
{
    Start();
    TRM::CTrmClient client(address, 5000);
    auto read = [&](const char* path) { return client.Get("test", path).GetValue().ToString(""); };
    // The first reading comes 5000 ms after the start: the sample sensor's 45.00 degrees.
    ASSERT_TRUE(WaitFor([&] { return !read("tempReading.0").empty(); })) << ServerLog();
    EXPECT_EQ(read("tempReading.0"), "4500");
    EXPECT_EQ(read("fanspeedStatus.0"), "40") << "level 2 at start, and 45 degrees keeps it";
    EXPECT_EQ(read("fanspeedControlMode.0"), "1");
    EXPECT_EQ(read("fanspeedPercentage.0"), "20");

    ASSERT_EQ(Ctl({"set", "fanspeedControlMode.0=2", "fanspeedPercentage.0=60"}).status, 0);
    // The fan's PWM register in the simulated device (FPGA window at 0x80000000).
    auto fanRegister = [&] {
        std::ifstream mem(root + "/dev/mem", std::ios::binary);
        mem.seekg(0x80000000 + 0x90140);
        uint32_t value = 0;
        mem.read(reinterpret_cast<char*>(&value), sizeof value);
        return value;
    };
    EXPECT_TRUE(WaitFor([&] { return fanRegister() == 614; })) << fanRegister();
    EXPECT_TRUE(WaitFor([&] { return read("fanspeedStatus.0") == "60"; })) << read("fanspeedStatus.0");
    EXPECT_EQ(Ctl({"get", "fanspeedControlMode.0"}).out, "2\n");
    EXPECT_EQ(Ctl({"get", "fanspeedPercentage.0"}).out, "60\n");
    EXPECT_EQ(Stop(), 0);
}

} // namespace
