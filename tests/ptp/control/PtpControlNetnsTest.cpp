// The PTP control adapter and its datagram sockets on a link, inside a
// namespace lab: the unit (eth0 192.0.2.10) joins the PTP groups, the peer
// (192.0.2.20) sends.

#include "LogCapture.h"
#include "NetnsLab.h"
#include "ReadySignal.h"
#include "RegisterModel.h"
#include "WaitFor.h"
#include "ptp/PtpControl.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"
#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "zq/DatagramMultiSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <set>
#include <thread>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const ZQ::CIpAddress UNIT_IP("192.0.2.10");
const ZQ::CMacAddress UNIT_MAC("02:00:00:00:02:0a");

// Sends each datagram to its destination from the peer every 20 ms, for
// about three seconds unless fewer rounds are asked for.
void SendFromPeer(const std::vector<std::pair<std::string, std::string>>& datagrams, uint16_t port, int rounds = 150)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr local{};
    inet_pton(AF_INET, "192.0.2.20", &local);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    for (int round = 0; round < rounds; ++round) {
        for (const auto& d : datagrams) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, d.first.c_str(), &to.sin_addr);
            sendto(fd, d.second.data(), d.second.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        usleep(20000);
    }
    close(fd);
}

// An Announce header of a 64-octet message, domain 127.
std::string Announce()
{
    std::string announce(64, '\0');
    announce[0] = 0x0b;
    announce[1] = 0x02;
    announce[3] = 64;
    announce[4] = 127;
    return announce;
}

// A Sync of 44 octets, domain 127, from clock 02 00 00 ff fe 00 02 14 port 1.
std::string Sync(uint16_t sequenceId = 0)
{
    std::string sync(44, '\0');
    sync[1] = 0x02;
    sync[3] = 44;
    sync[4] = 127;
    const char identity[8] = {0x02, 0x00, 0x00, '\xff', '\xfe', 0x00, 0x02, 0x14};
    std::copy(identity, identity + 8, sync.begin() + 20);
    sync[29] = 1;
    sync[30] = static_cast<char>(sequenceId >> 8);
    sync[31] = static_cast<char>(sequenceId);
    return sync;
}

// Reads datagrams of the probe until count have come (20 s at most).
bool Sees(ZQ::CDatagramMultiSocket& probe, size_t count)
{
    size_t seen = 0;
    return TestSupport::WaitFor([&] {
        std::vector<int> ready;
        if (probe.Wait(200, ready) == ZQ::CDatagramMultiSocket::WAIT_READY) {
            uint8_t buffer[100];
            ZQ::CDatagramMultiSocket::Sender from;
            for (int id : ready)
                seen += probe.Read(id, buffer, sizeof buffer, from) > 0 ? 1 : 0;
        }
        return seen >= count;
    }, 20000);
}

template <typename F>
long MillisecondsOf(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

struct PtpControlNetnsTest : ::testing::Test {
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
    }
    TestSupport::NetnsLab lab;
};

TEST_F(PtpControlNetnsTest, DatagramsComeWithTheirSenderAndGoToTheirGroupOrTheLocalAddress)
{
    const std::string big(600, 'x');
    const pid_t peer = lab.Spawn("peer", [&] {
        SendFromPeer({{"224.0.0.107", "to the group"}, {"192.0.2.10", "to the unit"}, {"224.0.1.130", big}}, 320);
    });
    EXPECT_TRUE(lab.RunInUnit([&] {
        ZQ::CDatagramMultiSocket sockets;
        const int event = sockets.AddConnection(ZQ::CIpAddress("224.0.0.107"), UNIT_IP, 319, true);
        const int general = sockets.AddConnection(ZQ::CIpAddress("224.0.0.107"), UNIT_IP, 320, true);
        const int other = sockets.AddConnection(ZQ::CIpAddress("224.0.1.130"), UNIT_IP, 320, true);
        ASSERT_GE(event, 1);
        ASSERT_GT(general, event);
        ASSERT_GT(other, general);
        EXPECT_LE(sockets.AddConnection(ZQ::CIpAddress("224.0.0.107"), ZQ::CIpAddress("198.51.100.1"), 320, true), 0);

        std::set<std::string> seen;
        uint8_t buffer[500];
        TestSupport::WaitFor([&] {
            std::vector<int> ready;
            if (sockets.Wait(200, ready) != ZQ::CDatagramMultiSocket::WAIT_READY)
                return false;
            for (int id : ready) {
                ZQ::CDatagramMultiSocket::Sender from;
                const size_t n = sockets.Read(id, buffer, sizeof buffer, from);
                EXPECT_NE(id, event);
                EXPECT_EQ(from.ip.GetIp(), "192.0.2.20");
                EXPECT_EQ(from.mac.ToString(), ZQ::CMacAddress("02:00:00:00:02:14").ToString());
                const std::string text(reinterpret_cast<char*>(buffer), n);
                if (id == other)
                    EXPECT_EQ(n, 500u);   // cut to the buffer
                else
                    seen.insert(text);
            }
            return seen.size() == 2;
        }, 10000);
        EXPECT_EQ(seen, (std::set<std::string>{"to the group", "to the unit"}));

        // An interruption ends the wait at once and stands until cleared.
        sockets.RemoveAll();
        std::vector<int> ready;
        std::thread interrupter([&] { usleep(100000); sockets.Interrupt(); });
        EXPECT_LT(MillisecondsOf([&] { EXPECT_EQ(sockets.Wait(5000, ready), ZQ::CDatagramMultiSocket::WAIT_INTERRUPTED); }),
                  2000);
        interrupter.join();
        EXPECT_EQ(sockets.Wait(5000, ready), ZQ::CDatagramMultiSocket::WAIT_INTERRUPTED);
        sockets.ClearInterrupt();
        EXPECT_EQ(sockets.Wait(50, ready), ZQ::CDatagramMultiSocket::WAIT_TIMEOUT);
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

TEST_F(PtpControlNetnsTest, TenJoinsInOrderThenStopAndDestructionAreQuick)
{
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        auto control = std::make_unique<PtpControl>(window);
        control->StopSynchronization();
        EXPECT_GE(control->StartSynchronization("eth0", 0), 0);
        control->SetIpAddress(UNIT_IP, UNIT_MAC);
        const std::vector<int32_t> ids = control->Connections();
        ASSERT_EQ(ids.size(), 10u);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        std::vector<std::string> joins;
        for (const std::string& line : log.Lines())
            if (line.find("Connected PTP IP: ") != std::string::npos)
                joins.push_back(line.substr(line.find("Connected PTP IP: ") + 18));
        std::vector<std::string> expected;
        for (const char* group : PtpControl::PTP_IP)
            for (uint32_t port : PtpControl::PTP_PORT)
                expected.push_back(std::string(group) + ":" + std::to_string(port));
        EXPECT_EQ(joins, expected);
        EXPECT_TRUE(log.Contains("PTP packet receiving thread started"));
        control->SetGrandMasterDomain(127);
        control->SetPtpLogAnnounceInterval(-2);

        // A frame goes out on the raw socket.
        uint8_t frame[60] = {0x01, 0x00, 0x5e, 0x00, 0x01, 0x81, 0x02, 0, 0, 0, 0x02, 0x0a, 0x08, 0x00};
        EXPECT_EQ(control->Write(ZQ::CSlice<uint8_t>(frame, sizeof frame)), sizeof frame);

        EXPECT_LT(MillisecondsOf([&] { control->StopSynchronization(); }), 1000);
        EXPECT_TRUE(control->Connections().empty());
        control->SetIpAddress(UNIT_IP, UNIT_MAC);
        EXPECT_LT(MillisecondsOf([&] { control.reset(); }), 1000);
    }));
}

// Empty and short datagrams on the PTP ports: the datagram sockets hand an
// empty one out as no bytes, the control adapter hands nothing on for it and
// refuses a short one, and the unit goes on taking what comes after them.
TEST_F(PtpControlNetnsTest, EmptyAndShortDatagramsAreTakenAndTheUnitGoesOn)
{
    const pid_t peer = lab.Spawn("peer", [] {
        SendFromPeer({{"224.0.1.129", ""}, {"224.0.1.129", "x"}, {"224.0.1.129", std::string(20, '\x0b')},
                      {"192.0.2.10", ""}, {"224.0.1.129", "after"}},
                     319);
    });
    EXPECT_TRUE(lab.RunInUnit([&] {
        {
            ZQ::CDatagramMultiSocket sockets;
            const int event = sockets.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 319, true);
            ASSERT_GE(event, 1);
            std::multiset<size_t> lengths;
            uint8_t buffer[500];
            TestSupport::WaitFor([&] {
                std::vector<int> ready;
                if (sockets.Wait(200, ready) != ZQ::CDatagramMultiSocket::WAIT_READY)
                    return false;
                for (int id : ready) {
                    ZQ::CDatagramMultiSocket::Sender from;
                    lengths.insert(sockets.Read(id, buffer, sizeof buffer, from));
                }
                return lengths.count(0) >= 2 && lengths.count(1) >= 1 && lengths.count(5) >= 1;
            }, 10000);
            EXPECT_GE(lengths.count(0), 2u);
            EXPECT_GE(lengths.count(1), 1u);
            EXPECT_GE(lengths.count(5), 1u);
        }
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        auto control = std::make_unique<PtpControl>(window);
        EXPECT_GE(control->StartSynchronization("eth0", 0), 0);
        control->SetIpAddress(UNIT_IP, UNIT_MAC);
        // The one-byte and the 20-byte datagrams are refused by the stack.
        EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Count("Ptp Handling failed") >= 4; }, 10000));
        control->StopSynchronization();
        control.reset();
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// The controller makes the sockets before it starts the stack (the stack
// takes its clock identity from the addresses): what arrives until the start
// waits in the sockets, not in the stack's small receive ring, which it
// would overflow with an error per message.
TEST_F(PtpControlNetnsTest, DatagramsReachTheStackOnlyOnceItRuns)
{
    const pid_t peer = lab.Spawn("peer", [&] { SendFromPeer({{"224.0.1.129", Announce()}}, 320); });
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        control.StopSynchronization();
        control.SetIpAddress(UNIT_IP, UNIT_MAC);
        ASSERT_EQ(control.Connections().size(), 10u);

        // Four times the ring's worth reaches the unit's group meanwhile.
        ZQ::CDatagramMultiSocket probe;
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 320, true), 1);
        EXPECT_TRUE(Sees(probe, 20));
        EXPECT_FALSE(log.Contains("PTP packet receiving thread started"));
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);

        EXPECT_GE(control.StartSynchronization("eth0", 0), 0);
        EXPECT_TRUE(log.Contains("PTP packet receiving thread started"));
        control.StopSynchronization();
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// What waited in the sockets until the stack started is stale for it and
// is dropped: a Sync among it would find its receive time stamp gone (here
// the unit stamps nothing, so every Sync handed over would be refused).
TEST_F(PtpControlNetnsTest, DatagramsFromBeforeTheStartAreDropped)
{
    const TestSupport::ReadySignal joined;
    const pid_t peer = lab.Spawn("peer", [&] {
        EXPECT_TRUE(joined.Wait(30000));
        SendFromPeer({{"224.0.1.129", Sync()}}, 319, 25);
    });
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        control.StopSynchronization();
        control.SetIpAddress(UNIT_IP, UNIT_MAC);
        ASSERT_EQ(control.Connections().size(), 10u);
        ZQ::CDatagramMultiSocket probe;
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 319, true), 1);
        joined.Tell();
        EXPECT_TRUE(Sees(probe, 25));

        EXPECT_GE(control.StartSynchronization("eth0", 0), 0);
        EXPECT_TRUE(log.Contains("25 PTP datagrams from before the start dropped"));
        EXPECT_TRUE(log.Contains("PTP packet receiving thread started"));
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
        control.StopSynchronization();
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// The stack forgets the receive time stamps when its port takes the slave
// or master state: the event messages that waited in the sockets meanwhile
// came before and are dropped, instead of each Sync among them being
// refused with an error. The general ones (here Announces; a management
// request alike) need no time stamp and still reach the stack.
TEST_F(PtpControlNetnsTest, EventDatagramsThatWaitedThroughAClearOfTheTimeStampsAreDropped)
{
    const TestSupport::ReadySignal held;
    const pid_t peer = lab.Spawn("peer", [&] {
        EXPECT_TRUE(held.Wait(30000));
        SendFromPeer({{"224.0.1.129", Announce()}}, 320, 10);
        SendFromPeer({{"224.0.1.129", Sync()}}, 319, 10);
    });
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        EXPECT_GE(control.StartSynchronization("eth0", 0), 0);
        ptp_sys_get_sem_app();
        control.SetIpAddress(UNIT_IP, UNIT_MAC);
        ASSERT_EQ(control.Connections().size(), 10u);
        ZQ::CDatagramMultiSocket probe;
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 319, true), 1);
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 320, true), 1);
        held.Tell();
        // Five Announces fill the ring; the rest and the Syncs wait.
        EXPECT_TRUE(Sees(probe, 20));
        ptp_dev_kezo_clear_rcv_tod_buffer();
        ptp_sys_put_sem_app();
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] { return log.Contains("PTP event datagrams from before the time stamps were cleared dropped"); },
            20000));
        EXPECT_TRUE(log.Contains("10 PTP event datagrams from before the time stamps were cleared dropped"));
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
        control.StopSynchronization();
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// The stack's receive ring holds five messages. While the stack takes none
// (its API lock held here), what arrives waits in the sockets: no overflow,
// no error, neither then nor once the stack takes messages again.
TEST_F(PtpControlNetnsTest, AStackThatTakesNothingLetsTheDatagramsWaitInTheSockets)
{
    const pid_t peer = lab.Spawn("peer", [&] { SendFromPeer({{"224.0.1.129", Announce()}}, 320); });
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        EXPECT_GE(control.StartSynchronization("eth0", 0), 0);
        ptp_sys_get_sem_app();
        control.SetIpAddress(UNIT_IP, UNIT_MAC);
        ASSERT_EQ(control.Connections().size(), 10u);

        // Four times the ring's worth reaches the unit's group meanwhile.
        ZQ::CDatagramMultiSocket probe;
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 320, true), 1);
        EXPECT_TRUE(Sees(probe, 20));
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
        ptp_sys_put_sem_app();
        EXPECT_TRUE(Sees(probe, 20));
        EXPECT_EQ(log.Count("Ptp Handling failed"), 0u);
        control.StopSynchronization();
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// The unit's MAC time-stamps each Sync as it arrives, while the stack
// takes nothing and the Syncs wait in the sockets (a receive thread held up
// on a loaded unit): once the stack takes messages again, every Sync that
// waited finds its time stamp, the oldest of sixty too (a connection keeps
// 64 datagrams). A Sync cut short after them, refused for want of an
// identity, tells when all were handed over.
TEST_F(PtpControlNetnsTest, SyncsThatWaitedKeepTheirTimeStamps)
{
    constexpr uint16_t SYNCS = 60;
    const TestSupport::ReadySignal held;
    const pid_t peer = lab.Spawn("peer", [&] {
        EXPECT_TRUE(held.Wait(30000));
        std::vector<std::pair<std::string, std::string>> datagrams;
        for (uint16_t i = 0; i < SYNCS; ++i)
            datagrams.push_back({"224.0.1.129", Sync(i)});
        datagrams.push_back({"224.0.1.129", std::string(20, '\0')});
        SendFromPeer(datagrams, 319, 1);
    });
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        SimBoard::PtpTimerModel timer(window.Model(), PtpControl::TIMER_BASE);
        SimBoard::PtpTimestampModel mac(window.Model(), PtpControl::MAC_BASE, &timer);
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        control.StopSynchronization();
        control.SetIpAddress(UNIT_IP, UNIT_MAC);
        EXPECT_GE(control.StartSynchronization("eth0", 0), 0);
        ASSERT_EQ(mac.TapInterface(), "eth0");
        ptp_sys_get_sem_app();
        ZQ::CDatagramMultiSocket probe;
        ASSERT_GE(probe.AddConnection(ZQ::CIpAddress("224.0.1.129"), UNIT_IP, 319, true), 1);
        held.Tell();
        EXPECT_TRUE(Sees(probe, SYNCS + 1));
        ptp_sys_put_sem_app();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Count("Ptp Handling failed") >= 1; }, 20000));
        control.StopSynchronization();
        EXPECT_EQ(log.Count("Ptp Handling failed"), 1u) << "Syncs without their time stamps";
    }));
    EXPECT_TRUE(TestSupport::NetnsLab::Join(peer));
}

// In a lab an address on no interface is a fault of the settings: every
// join fails with its own error line and the threads stay paused.
TEST_F(PtpControlNetnsTest, ALocalAddressOnNoInterfaceFailsEveryJoinAndLeavesTheThreadsPaused)
{
    EXPECT_TRUE(lab.RunInUnit([&] {
        TestSupport::RegisterModel window;
        TestSupport::LogCapture log("qrl.PtpControl", true);
        PtpControl control(window);
        control.SetIpAddress(ZQ::CIpAddress("198.51.100.77"), ZQ::CMacAddress("02:00:00:00:00:01"));
        EXPECT_TRUE(control.Connections().empty());
        EXPECT_EQ(log.Count("(No such device)"), 10u);
        for (const char* group : PtpControl::PTP_IP)
            for (uint32_t port : PtpControl::PTP_PORT)
                EXPECT_TRUE(log.Contains("Failed to create PTP socket for " + std::string(group) + ":" +
                                         std::to_string(port) + "(No such device)"));
        EXPECT_FALSE(log.Contains("PTP packet receiving thread started"));
    }));
}
