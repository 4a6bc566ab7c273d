// The bridge on the network, inside a lab of two namespaces (port 65129 is
// never bound in the machine's own): as server to socat clients, as client
// of socat and ser2net listeners, and two units joined over the lab's link.

#include "NetnsLab.h"
#include "PipedPeer.h"
#include "RealPeer.h"
#include "SerialRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using SerialTest::SerialRig;
using TestSupport::NetnsLab;
using TestSupport::PipedPeer;

namespace {

const char* const UNIT_ADDRESS = "192.0.2.10";
const char* const PEER_ADDRESS = "192.0.2.20";

std::string TcpTo(const std::string& address)
{
    return "TCP:" + address + ":65129";
}

// A command in one of the lab's namespaces.
std::vector<std::string> InLab(const NetnsLab& lab, const char* side, std::vector<std::string> argv)
{
    std::vector<std::string> all{NetnsLab::Script(), "exec", lab.Name(), side};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

int RunInLab(const NetnsLab& lab, const char* side, const std::vector<std::string>& argv)
{
    std::string out;
    const std::vector<std::string> all = InLab(lab, side, argv);
    return TestSupport::RunPeer(Sys::Argv(all.begin(), all.end()), out, true);
}

// The receiver's connection is bound to "eth0": a lab port takes that name.
bool NamePort(const NetnsLab& lab, const char* side, const char* port)
{
    return RunInLab(lab, side, {"ip", "link", "set", port, "down"}) == 0 &&
           RunInLab(lab, side, {"ip", "link", "set", port, "name", "eth0"}) == 0 &&
           RunInLab(lab, side, {"ip", "link", "set", "eth0", "up"}) == 0;
}

// The unit's port is "eth0", as is the peer's when it plays a second unit;
// the peer gets a second address.
bool NameThePorts(const NetnsLab& lab)
{
    return NamePort(lab, "peer", "peer") &&
           RunInLab(lab, "peer", {"ip", "addr", "add", "192.0.2.21/24", "dev", "eth0"}) == 0;
}

// socat and ser2net answer -V and -v, not -version.
bool Have(const std::string& program, const char* versionOption)
{
    std::string out;
    return TestSupport::RunPeer({program, versionOption}, out) == 0;
}

bool HaveSocat()
{
    return Have("socat", "-V");
}

} // namespace

TEST(SerialBridgeNetnsTest, ServerServesEveryPeer)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        rig.Start();
        EXPECT_EQ(rig.Read("serialConnectServerStatus.1"), "2");
        // Two peers from one address.
        PipedPeer a({"socat", "-", TcpTo(UNIT_ADDRESS)});
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1"));
        PipedPeer b({"socat", "-", TcpTo(UNIT_ADDRESS)});
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Log().Count("Accepting new client") == 2; }));

        rig.DeviceWrite("from the device\r\n");
        EXPECT_EQ(a.Read(17), "from the device\r\n");
        EXPECT_EQ(b.Read(17), "from the device\r\n");
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.DataRows().size() == 1; }));
        a.Write("from a\n");
        EXPECT_EQ(rig.DeviceRead(7), "from a\n");
        b.Write("from b\n");
        EXPECT_EQ(rig.DeviceRead(7), "from b\n");

        // Commands go to the peers and the UART.
        EXPECT_TRUE(rig.Set({{"serialCmdHexMode", "1"}, {"serialRawCmd", "0D0A"}}).IsSuccess());
        EXPECT_EQ(a.Read(2), "\r\n");
        EXPECT_EQ(b.Read(2), "\r\n");
        EXPECT_EQ(rig.DeviceRead(2), "\r\n");

        // The status goes back to "2" only when the last peer left.
        a.CloseInput();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Log().Contains("disconnected!"); }));
        EXPECT_EQ(rig.Read("serialConnectServerStatus.1"), "1");
        b.CloseInput();
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2"));
    }));
}

TEST(SerialBridgeNetnsTest, ServerThatCannotStartLeavesTheBridgeInert)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(65129);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        SerialRig rig(2);
        rig.Unit().Group("Serial", TRM::COid(1), {{"serialRawCmd", "stored"}});
        rig.Start();
        EXPECT_TRUE(rig.Log().Contains("start tcp server failed: Address already in use"));
        // Nothing was started: no stored command is sent, nothing is read.
        rig.DeviceWrite("x");
        EXPECT_EQ(rig.DeviceRead(1, 1500), "");
        EXPECT_TRUE(rig.DataRows().empty());
        rig.Stop();
        close(taken);
    }));
}

TEST(SerialBridgeNetnsTest, ClientConnectsFollowsItsServerAndReconnects)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed (scripts/install-deps installs it)";
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    ASSERT_TRUE(NameThePorts(lab));
    EXPECT_TRUE(lab.RunInUnit([&] {
        // Made here, so that no other process holds their input open.
        PipedPeer first(InLab(lab, "peer", {"socat", "-", "TCP-LISTEN:65129,bind=192.0.2.20,reuseaddr"}));
        PipedPeer second(InLab(lab, "peer", {"socat", "-", "TCP-LISTEN:65129,bind=192.0.2.21,reuseaddr"}));
        SerialRig rig(1);
        rig.Start();
        TestSupport::Follower status(rig.Engine(), "serialConnectClientStatus");
        EXPECT_TRUE(rig.Set({{"serialConnectIpAddress", PEER_ADDRESS}, {"serialConnectState", "1"}}).IsSuccess());
        EXPECT_TRUE(rig.WaitVar("serialConnectClientStatus.1", "1"));
        rig.DeviceWrite("ping");
        EXPECT_EQ(first.Read(4), "ping");
        first.Write("pong");
        EXPECT_EQ(rig.DeviceRead(4), "pong");

        // A new address: the connection is dropped, the new server taken.
        EXPECT_TRUE(rig.Set({{"serialConnectIpAddress", "192.0.2.21"}}).IsSuccess());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return status.Values() == std::vector<std::string>{"1", "2", "1"}; }));
        rig.DeviceWrite("again");
        EXPECT_EQ(second.Read(5), "again");
        second.Write("back");
        EXPECT_EQ(rig.DeviceRead(4), "back");

        // A server that goes away: status "2", and no connection while
        // nobody listens.
        second.CloseInput();
        EXPECT_TRUE(rig.WaitVar("serialConnectClientStatus.1", "2"));

    }));
}

TEST(SerialBridgeNetnsTest, ClientOfSer2net)
{
    if (!HaveSocat() || !Have("ser2net", "-v"))
        GTEST_SKIP() << "socat or ser2net is not installed (scripts/install-deps installs them)";
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    ASSERT_TRUE(NameThePorts(lab));
    TestSupport::TempRoot dir;
    // The far serial line of ser2net: a pseudo-terminal pair of socat.
    const std::string pty = dir.Host("/ser2net-tty");
    const std::string far = dir.Host("/ser2net-far");
    PipedPeer line({"socat", "PTY,raw,echo=0,link=" + pty, "PTY,raw,echo=0,link=" + far});
    ASSERT_TRUE(TestSupport::WaitFor([&] { return access(far.c_str(), F_OK) == 0 && access(pty.c_str(), F_OK) == 0; }));
    const std::string config = dir.Host("/ser2net.yaml");
    std::ofstream(config) << "connection: &serial\n"
                          << "  accepter: tcp,192.0.2.20,65129\n"
                          << "  connector: serialdev," << pty << ",115200n81,local\n"
                          << "  options:\n"
                          << "    kickolduser: true\n";
    PipedPeer ser2net(InLab(lab, "peer", {"ser2net", "-n", "-d", "-c", config}));
    PipedPeer device({"socat", "-", "FILE:" + far + ",raw,echo=0"});
    EXPECT_TRUE(lab.RunInUnit([&] {
        SerialRig rig(1);
        rig.Start();
        EXPECT_TRUE(rig.Set({{"serialConnectIpAddress", PEER_ADDRESS}, {"serialConnectState", "1"}}).IsSuccess());
        EXPECT_TRUE(rig.WaitVar("serialConnectClientStatus.1", "1"));
        rig.DeviceWrite("to the far device\n");
        EXPECT_EQ(device.Read(18), "to the far device\n");
        device.Write("from it\n");
        EXPECT_EQ(rig.DeviceRead(8), "from it\n");
    }));
}

TEST(SerialBridgeNetnsTest, UnreachableServerKeepsTheStatusWithFiveSecondAttempts)
{
    std::string version;
    if (TestSupport::RunPeer({"tcpdump", "--version"}, version) != 0)
        GTEST_SKIP() << "tcpdump is not installed";
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    // 192.0.2.99 has a link address nobody answers: connection requests go
    // out on the link and are never answered.
    ASSERT_EQ(RunInLab(lab, "unit",
                       {"ip", "neigh", "add", "192.0.2.99", "lladdr", "02:00:00:00:02:63", "dev", "eth0", "nud", "permanent"}),
              0);
    TestSupport::TempRoot dir;
    NetnsLab::Capture capture(lab, dir.Dir(), "tcp dst port 65129 and tcp[tcpflags] & tcp-syn != 0");
    ASSERT_TRUE(capture.Listening());
    // The source ports of the requests seen so far: one per attempt.
    const auto attempts = [&capture] {
        static const std::regex request(R"(192\.0\.2\.10\.(\d+) > 192\.0\.2\.99\.65129: Flags \[S\])");
        const std::string seen = capture.Seen();
        std::set<std::string> ports;
        for (std::sregex_iterator it(seen.begin(), seen.end(), request), end; it != end; ++it)
            ports.insert((*it)[1]);
        return ports.size();
    };
    EXPECT_TRUE(lab.RunInUnit([&] {
        SerialRig rig(1);
        rig.Start();
        TestSupport::Follower status(rig.Engine(), "serialConnectClientStatus");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(rig.Set({{"serialConnectIpAddress", "192.0.2.99"}, {"serialConnectState", "1"}}).IsSuccess());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return attempts() >= 1; }));
        // The second attempt starts only once the first waited its 5 s.
        EXPECT_TRUE(TestSupport::WaitFor([&] { return attempts() >= 2; }, 30000));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
        EXPECT_EQ(rig.Read("serialConnectClientStatus.1"), "2");
        for (const std::string& value : status.Values())
            EXPECT_EQ(value, "2");
    }));
}

TEST(SerialBridgeNetnsTest, TwoUnitsCarryTheirSerialLinesBothWays)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    ASSERT_TRUE(NameThePorts(lab));
    // The transmitter serves in the unit namespace, the receiver connects to
    // it from the peer namespace; each has its own root and serial line.
    const pid_t transmitter = lab.Spawn("unit", [] {
        SerialRig rig(2);
        rig.Start();
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1"));
        rig.DeviceWrite("from the transmitter\r\n");
        EXPECT_EQ(rig.DeviceRead(19), "from the receiver\r\n");
    });
    const pid_t receiver = lab.Spawn("peer", [] {
        SerialRig rig(1);
        rig.Start();
        EXPECT_TRUE(rig.Set({{"serialConnectIpAddress", UNIT_ADDRESS}, {"serialConnectState", "1"}}).IsSuccess());
        EXPECT_TRUE(rig.WaitVar("serialConnectClientStatus.1", "1"));
        EXPECT_EQ(rig.DeviceRead(22), "from the transmitter\r\n");
        rig.DeviceWrite("from the receiver\r\n");
        // The transmitter ends once the answer came: the connection drops.
        EXPECT_TRUE(rig.WaitVar("serialConnectClientStatus.1", "2"));
    });
    EXPECT_TRUE(NetnsLab::Join(transmitter));
    EXPECT_TRUE(NetnsLab::Join(receiver));
}
