// The bridge on the network, inside a lab of two namespaces (port 65129 is
// never bound in the machine's own): as server to socat clients, as client
// of socat and ser2net listeners, and two units joined over the lab's link.

#include "NetPeers.h"
#include "NetnsLab.h"
#include "PipedPeer.h"
#include "RealPeer.h"
#include "SerialRig.h"
#include "zq/ServiceBounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

// A peer that connects as soon as the bridge listens is shown as connected:
// the bridge's first status is written before it takes a peer. Ten starts,
// each with a peer that tries until the port answers.
TEST(SerialBridgeNetnsTest, APeerThatConnectsAsTheBridgeStartsIsShownConnected)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        for (int round = 0; round < 10; ++round) {
            int peer = -1;
            std::thread connecting([&peer] {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (peer < 0 && std::chrono::steady_clock::now() < limit) {
                    peer = NetTest::Connect(SerialController::PORT);
                    if (peer < 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            rig.Start();
            connecting.join();
            ASSERT_GE(peer, 0) << "round " << round;
            ASSERT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1")) << "round " << round;
            close(peer);
            EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2")) << "round " << round;
            rig.Stop();
        }
    }));
}

// One peer hands over to the next: the last one leaves as the next one
// comes, five hundred times. Each time the status ends at "1" (one peer
// connected), never at the "2" of the peer that left; "2" once the last
// one left.
TEST(SerialBridgeNetnsTest, APeerThatLeavesAsTheNextComesLeavesTheStatusConnected)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        rig.Start();
        int current = NetTest::Connect(SerialController::PORT);
        ASSERT_GE(current, 0);
        ASSERT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1"));
        constexpr size_t ROUNDS = 500;
        size_t wrong = 0;
        for (size_t round = 1; round <= ROUNDS; ++round) {
            std::atomic<bool> go{false};
            int next = -1;
            std::thread coming([&] {
                while (!go.load())
                    std::this_thread::yield();
                next = NetTest::Connect(SerialController::PORT);
            });
            go = true;
            close(current);
            coming.join();
            ASSERT_GE(next, 0) << "round " << round;
            current = next;
            // Settled: every peer accepted and every one that left seen.
            ASSERT_TRUE(TestSupport::WaitFor([&] {
                return rig.Log().Count("Accepting new client") == round + 1 && rig.Log().Count("disconnected!") == round;
            })) << "round " << round;
            if (!TestSupport::WaitFor([&] { return rig.Read("serialConnectServerStatus.1") == "1"; }, 2000))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "of " << ROUNDS << " hand-overs shown as no peer";
        close(current);
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2"));
    }));
}

// Peers that leave as soon as they came (port probes, one after the other):
// each may be gone before the bridge has entered it. None stays behind: the
// status is back at "2" once they are all gone, and a peer after them is
// shown and goes as any other.
TEST(SerialBridgeNetnsTest, PeersThatLeaveAtOnceLeaveNothingBehind)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        rig.Start();
        constexpr size_t PROBES = 300;
        for (size_t probe = 1; probe <= PROBES; ++probe) {
            const int peer = NetTest::Connect(SerialController::PORT);
            ASSERT_GE(peer, 0) << "probe " << probe;
            close(peer);
            // Taken, or refused while the server still counts those before
            // it from this address (on a loaded machine).
            ASSERT_TRUE(TestSupport::WaitFor([&] {
                return rig.Log().Count("Accepting new client") + rig.Log().Count("Refused client") == probe;
            })) << "probe " << probe;
        }
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2"));
        const int peer = NetTest::Connect(SerialController::PORT);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1"));
        close(peer);
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2"));
    }));
}

// Many peers at once, from ten addresses: the first ones up to the bounds
// are served as before, the others closed at once; no thread or descriptor
// is spent per peer.
TEST(SerialBridgeNetnsTest, PeersPastTheBoundsAreRefusedWithAClosedConnection)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        rig.Start();
        const int threads = NetTest::Threads();
        const int descriptors = NetTest::OpenDescriptors();
        const size_t total = 40;
        std::vector<int> peers;
        // Six from one address first, then the others from nine more.
        for (size_t i = 0; i < total; ++i) {
            const std::string source = "127.0.0." + std::to_string(i < 6 ? 1 : 2 + i % 9);
            peers.push_back(NetTest::Connect(SerialController::PORT, source.c_str()));
            ASSERT_GE(peers.back(), 0) << i;
        }
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            return rig.Log().Count("Accepting client failed: Refused client") + rig.Log().Count("Accepting new client") ==
                   total;
        }));
        EXPECT_EQ(rig.Log().Count("Accepting new client"), ZQ::ServiceBounds::TCP_CLIENTS);
        EXPECT_EQ(rig.Log().Count("clients from that address"), 6 - ZQ::ServiceBounds::TCP_CLIENTS_PER_ADDRESS);
        // Every peer is either served or closed.
        std::vector<int> served;
        for (int peer : peers) {
            pollfd entry{peer, POLLIN, 0};
            if (poll(&entry, 1, 0) == 1)
                EXPECT_EQ(TestSupport::ReadUpTo(peer, 1), "");
            else
                served.push_back(peer);
        }
        EXPECT_EQ(served.size(), ZQ::ServiceBounds::TCP_CLIENTS);
        // (A sanitizer may add a thread of its own at any time.)
        EXPECT_LE(NetTest::Threads(), threads + 1);
        EXPECT_LE(NetTest::OpenDescriptors(),
                  descriptors + static_cast<int>(total + ZQ::ServiceBounds::TCP_CLIENTS));

        // The served ones are served as before.
        rig.DeviceWrite("to all\n");
        for (int peer : served)
            EXPECT_EQ(TestSupport::ReadUpTo(peer, 7), "to all\n");
        ASSERT_EQ(write(served.back(), "back\n", 5), 5);
        EXPECT_EQ(rig.DeviceRead(5), "back\n");
        for (int peer : peers)
            close(peer);
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "2"));
        // Room again for a new peer.
        const int late = NetTest::Connect(SerialController::PORT, "127.0.0.1");
        EXPECT_TRUE(rig.WaitVar("serialConnectServerStatus.1", "1"));
        rig.DeviceWrite("late\n");
        EXPECT_EQ(TestSupport::ReadUpTo(late, 5), "late\n");
        close(late);
    }));
}

// One peer never reads: once its unsent bytes pass the bound it is dropped,
// while the others get every byte in order and the serial port is read on.
TEST(SerialBridgeNetnsTest, APeerThatNeverReadsIsDroppedAndTheOthersGetEverything)
{
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        SerialRig rig(2);
        rig.Start();
        const int sleeper = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(sleeper, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in from = NetTest::Address("127.0.0.3", 0);
        sockaddr_in to = NetTest::Address("127.0.0.1", SerialController::PORT);
        ASSERT_EQ(bind(sleeper, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
        ASSERT_EQ(connect(sleeper, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        const int a = NetTest::Connect(SerialController::PORT, "127.0.0.1");
        const int b = NetTest::Connect(SerialController::PORT, "127.0.0.2");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Log().Count("Accepting new client") == 3; }));

        // 1 MB of numbered lines, far more than the sleeper's buffers hold.
        std::string sent;
        for (int i = 0; sent.size() < (1u << 20); ++i)
            sent += "line " + std::to_string(i) + " of the serial device\n";
        // The readers read as serial peers do; the device keeps at most 32 KiB
        // ahead of them, so that only the sleeper falls behind.
        std::atomic<size_t> countA{0}, countB{0};
        std::string gotA, gotB;
        const auto readAll = [&](int fd, std::string& got, std::atomic<size_t>& count) {
            got = TestSupport::ReadWhile(fd, [&](const std::string& sofar) {
                count = sofar.size();
                return sofar.size() < sent.size();
            });
            count = got.size();
        };
        std::thread readA([&] { readAll(a, gotA, countA); });
        std::thread readB([&] { readAll(b, gotB, countB); });
        for (size_t at = 0; at < sent.size(); at += 4096) {
            if (!TestSupport::WaitFor([&] { return countA + 32768 >= at && countB + 32768 >= at; }))
                break;
            rig.DeviceWrite(sent.substr(at, 4096));
        }
        readA.join();
        readB.join();
        EXPECT_TRUE(gotA == sent) << gotA.size() << " of " << sent.size();
        EXPECT_TRUE(gotB == sent) << gotB.size() << " of " << sent.size();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Log().Contains("Client ip: [127.0.0.3]"); }));
        EXPECT_TRUE(rig.Log().Contains("Failed to sendToAllClient"));
        EXPECT_EQ(rig.Read("serialConnectServerStatus.1"), "1");
        // The sleeper's connection is closed: what it finds ends.
        EXPECT_LT(TestSupport::ReadWhile(sleeper, [](const std::string&) { return true; }, 20000).size(), sent.size());
        // The serial port is still read and the others still served.
        rig.DeviceWrite("after\n");
        EXPECT_EQ(TestSupport::ReadUpTo(a, 6), "after\n");
        EXPECT_EQ(TestSupport::ReadUpTo(b, 6), "after\n");
        close(a);
        close(b);
        close(sleeper);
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
