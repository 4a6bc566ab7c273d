// The helper layer's C level and UsbIpUtils over real TCP on loopback: our
// attach against our daemon, bad exporters played by a python peer, the
// virtual controller's port search and detach, binding and unbinding. The
// C level's lines are read from standard output.

#include "UsbipFixture.h"

#include "LogCapture.h"
#include "Python.h"
#include "PipedPeer.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "usb/usbip/usbip-utils/usbip.h"
#include "usb/usbip/usbip-utils/usbip_common.h"
#include "usbip/libusbip.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace UsbipTest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The peer script takes one of the mode names used below as its argument and gives its port number
// as the first thing on its output.
const std::string PEER = std::string(QRL_USBIP_TESTS) + "/bad_exporter.py";

// What the helper layer logs (category "qrl.usbip") while it lives, one
// message a line.
class Printed {
public:
    // Takes a snapshot of what has been logged so far. Each message ends in a line break, so a
    // test that looks for "no free port\n" also checks that nothing follows on that line.
    std::string Text() const
    {
        std::string text;
        for (const std::string& line : m_Log.Lines())
            text += line + "\n";
        return text;
    }

private:
    TestSupport::LogCapture m_Log{"qrl.usbip", true};
};

// The base set-up runs first because the client layer opens onto the simulated kernel created
// there; tear-down goes the other way round, so the client is closed while that kernel still
// exists.
class UsbipExchange : public UsbipFixture {
protected:
    void SetUp() override
    {
        UsbipFixture::SetUp();
        UsbIpUtils::ClientInit();
    }
    void TearDown() override
    {
        UsbIpUtils::ClientUninit();
        // The port number is held by the library, not by the fixture, so a port set through
        // UsePort would otherwise carry over into the next test.
        usbip_setup_port_number("3240");
        UsbipFixture::TearDown();
    }
    // Both sides read this one setting, so it has to be called before DaemonListen and before the
    // attach that should reach the same port.
    void UsePort(int port) { ASSERT_EQ(usbip_setup_port_number(std::to_string(port).c_str()), 0); }
    static void Unbound(const std::string& busId)
    {
        const std::string text = busId;
        ASSERT_EQ(write_sysfs_attribute("/sys/bus/usb/drivers/usb/unbind", text.c_str(), text.size()), 0);
    }
};

TEST_F(UsbipExchange, OurAttachImportsFromOurDaemonAndDetachRemovesTheRecord)
{
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));
    ASSERT_TRUE(UsbIpUtils::DaemonInit());
    UsePort(FreePort());
    const int listenFd = UsbIpUtils::DaemonListen();
    ASSERT_GE(listenFd, 0);
    // The daemon needs its own thread: accepting blocks until the client connects, and the attach
    // below blocks until the daemon has answered.
    auto served = std::async(std::launch::async, [listenFd] {
        const int conn = UsbIpUtils::DaemonAccept(listenFd);
        std::string busId;
        const bool ok = conn >= 0 && UsbIpUtils::DaemonReceiveAttaching(conn, busId);
        if (conn >= 0)
            ::close(conn);
        // A failed accept and a failed import both become a text that can't equal a bus id, so the
        // comparison in the test thread catches either.
        return ok ? busId : std::string("failed");
    });

    const int fd = usbip_attach_device("127.0.0.1", "1-1.2", nullptr);
    ASSERT_GE(fd, 0);
    // Waiting for the thread here also makes sure that the export is finished before the kernel's
    // exported socket is looked at. That socket is expected to be there although the daemon's own
    // descriptor is closed by now.
    EXPECT_EQ(served.get(), "1-1.2");
    // F_GETFD succeeds just for an open descriptor: a successful attach leaves the socket open,
    // and the test closes it at the end.
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
    EXPECT_GE(kernel->ExportedSocket("1-1.2"), 0);
    EXPECT_EQ(kernel->Port(0).sockfd, fd);
    EXPECT_EQ(root.Read("/var/run/vhci_hcd/port0"),
              "127.0.0.1 " + std::string(usbip_port_string) + " 1-1.2 " + std::to_string(fd) + "\n");
    EXPECT_EQ(fs::status(root.Host("/var/run/vhci_hcd")).permissions() & fs::perms::all, fs::perms::owner_all);

    std::string host, remote;
    int recorded = -1;
    // Local bus ids count from one and controller ports from zero, so the device on port 0 is
    // looked up as "3-1".
    ASSERT_TRUE(UsbIpUtils::GetRemoteInfo("3-1", host, remote, recorded));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(remote, "1-1.2");
    EXPECT_EQ(recorded, fd);

    ASSERT_TRUE(UsbIpUtils::DetachDevice("3-1"));
    // With its last record gone the directory itself must disappear too, not just port0.
    EXPECT_FALSE(root.Exists("/var/run/vhci_hcd"));
    EXPECT_FALSE(kernel->Port(0).used);
    ::close(fd);
    ::close(listenFd);
    UsbIpUtils::DaemonUninit();
    EXPECT_TRUE(UsbIpUtils::UnbindDevice("1-1.2"));
}

TEST_F(UsbipExchange, OurDaemonAnswersAnUnknownBusIdWithStatusFour)
{
    ASSERT_TRUE(UsbIpUtils::DaemonInit());
    UsePort(FreePort());
    const int listenFd = UsbIpUtils::DaemonListen();
    ASSERT_GE(listenFd, 0);
    auto served = std::async(std::launch::async, [listenFd] {
        const int conn = UsbIpUtils::DaemonAccept(listenFd);
        std::string busId;
        const bool ok = UsbIpUtils::DaemonReceiveAttaching(conn, busId);
        ::close(conn);
        return ok;
    });
    const Printed printed;
    EXPECT_EQ(usbip_attach_device("127.0.0.1", "9-9", nullptr), -1);
    // The thread is waited for before the text is taken, so whatever the daemon logs is already in
    // it.
    EXPECT_FALSE(served.get());
    const std::string out = printed.Text();
    EXPECT_THAT(out, HasSubstr("Attach Request for 9-9 failed - Device not found\n"));
    EXPECT_THAT(out, HasSubstr("requested device not found: 9-9\n"));
    EXPECT_FALSE(root.Exists("/var/run/vhci_hcd"));
    ::close(listenFd);
    UsbIpUtils::DaemonUninit();
}

TEST_F(UsbipExchange, BadExportersFailTheImportWithoutARecord)
{
    // One refusal by status, one reply that names another device and one with another protocol
    // version; 272 and 273 are 0x110 and 0x111 in decimal.
    struct Case {
        const char* mode;
        const char* line;
    } cases[] = {
        {"status4", "Attach Request for 1-1.2 failed - Device not found\n"},
        {"otherbusid", "recv different busid 7-7\n"},
        {"version", "USBIP Kernel and tool version mismatch: 272 273:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestSupport::PipedPeer peer({TestSupport::Python(), PEER, c.mode});
        // Six bytes are room for a port of five digits and a line end; std::stoi stops after the
        // digits. Having the port also tells that the peer has started.
        const std::string port = peer.Read(6);
        ASSERT_FALSE(port.empty());
        UsePort(std::stoi(port));
        const Printed printed;
        EXPECT_EQ(usbip_attach_device("127.0.0.1", "1-1.2", nullptr), -1);
        const std::string out = printed.Text();
        EXPECT_THAT(out, HasSubstr(c.line));
        // The query line shows that the attach got as far as asking for the device, so the failure
        // comes from the reply and not from the connection.
        EXPECT_THAT(out, HasSubstr("query import device\n"));
        EXPECT_FALSE(root.Exists("/var/run/vhci_hcd"));
        EXPECT_FALSE(kernel->Port(0).used);
    }
}

TEST_F(UsbipExchange, AReplyAfterSevenSecondsFailsOnTheTimeOut)
{
    TestSupport::PipedPeer peer({TestSupport::Python(), PEER, "slow"});
    const std::string port = peer.Read(6);
    ASSERT_FALSE(port.empty());
    UsePort(std::stoi(port));
    const Printed printed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_attach_device("127.0.0.1", "1-1.2", nullptr), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = printed.Text();
    EXPECT_THAT(out, HasSubstr("Attach Request for 1-1.2 failed"));
    EXPECT_GE(took, std::chrono::milliseconds(5500));
    // The upper bound lies below the seven seconds after which the peer replies, so the client
    // must have given up by itself. Together with the lower bound this puts the time-out at about
    // six seconds.
    EXPECT_LT(took, std::chrono::milliseconds(6900));
}

TEST_F(UsbipExchange, HostileHostsAndBusIdsAreRefusedBeforeAnySend)
{
    // The long id is well formed, but has 34 characters and many levels, so it is its size that
    // gets it refused. No peer runs here, since none of these may reach the network.
    for (const char* busId : {"1-1;x", "../1", "1-1.2.3.4.5.6.7.8.9.10.11.12.13.14", "1-", "-1", "1.1-2", ""}) {
        SCOPED_TRACE(busId);
        const Printed printed;
        EXPECT_EQ(usbip_attach_device("127.0.0.1", busId, nullptr), -1);
        EXPECT_THAT(printed.Text(), HasSubstr("invalid busid"));
    }
    for (const char* host : {"10.0.0.1 3240 9-9 3\n", "a\tb", ""}) {
        const Printed printed;
        EXPECT_EQ(usbip_attach_device(host, "1-1.2", nullptr), -1);
        const std::string out = printed.Text();
        EXPECT_THAT(out, HasSubstr("invalid host"));
        EXPECT_THAT(out, Not(HasSubstr("tcp connect")));
    }
}

TEST_F(UsbipExchange, VirtualControllerPortsAndDetach)
{
    TestSupport::PipedPeer peer({TestSupport::Python(), PEER, "good"});
    const std::string port = peer.Read(6);
    ASSERT_FALSE(port.empty());
    UsePort(std::stoi(port));
    // Every high-speed port is taken: no free port. (The connections stay
    // silent; the ports' devices never finish enumerating, and give their
    // ports up after the message limit: the peer is up before they are
    // taken.)
    int taken[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, taken), 0);
    // Ports 0 to 3 are the high-speed ones. They can share one socket end because nothing is ever
    // sent over it.
    for (uint8_t p = 0; p < 4; ++p)
        ASSERT_EQ(usbip_vhci_attach_device(p, taken[0], 1, 5, USB_SPEED_HIGH), 0);
    const Printed printed;
    EXPECT_EQ(usbip_attach_device("127.0.0.1", "1-1.2", nullptr), -1);
    std::string out = printed.Text();
    EXPECT_THAT(out, HasSubstr("no free port\n"));
    EXPECT_FALSE(root.Exists("/var/run/vhci_hcd"));

    // Detach returns 0 in all three cases, so the message alone tells them apart. "0-0" is what an
    // idle port shows as its bus id; ports 0 to 3 are taken, so the first match is port 4. "3-2"
    // is port 1.
    struct Case {
        const char* busId;
        const char* line;
    } cases[] = {
        {"3-9", "Invalid busid 3-9\n"},
        {"0-0", "Port 4 is already detached!\n"},
        {"3-2", "Port 1 is now detached!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busId);
        const Printed printed;
        EXPECT_EQ(usbip_detach_device(c.busId), 0);
        EXPECT_THAT(printed.Text(), HasSubstr(c.line));
    }
    EXPECT_FALSE(kernel->Port(1).used);
    ::close(taken[0]);
    ::close(taken[1]);
}

TEST_F(UsbipExchange, APortTakenSinceTheStatusWasReadSendsTheAttachToTheNextOne)
{
    // The peer is up before port 0 is taken by a silent device, which gives
    // the port up after the message limit.
    TestSupport::PipedPeer peer({TestSupport::Python(), PEER, "good"});
    const std::string port = peer.Read(6);
    ASSERT_FALSE(port.empty());
    UsePort(std::stoi(port));
    int taken[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, taken), 0);
    ASSERT_EQ(usbip_vhci_attach_device(0, taken[0], 1, 5, USB_SPEED_HIGH), 0);
    // The status as it stood before that attach: port 0 free.
    const std::string status = "/sys/devices/platform/vhci_hcd.0/status";
    std::string table = root.Read(status);
    // Finds the row of port 0 in its used state, 006. The assertion below matters because
    // replacing at npos would throw.
    const size_t line = table.find("hs  0000 006");
    ASSERT_NE(line, std::string::npos);
    // Overwrites the row up to its line end with that of a free port: state 004 and bus id 0-0.
    // The attach then picks port 0, is turned down by the kernel and has to go on to port 1.
    table.replace(line, table.find('\n', line) - line, "hs  0000 004 000 00000000 000000 0-0");
    root.Write(status, table);

    const int fd = usbip_attach_device("127.0.0.1", "1-1.2", nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(root.Exists("/var/run/vhci_hcd/port0"));
    EXPECT_EQ(root.Read("/var/run/vhci_hcd/port1"),
              "127.0.0.1 " + std::string(usbip_port_string) + " 1-1.2 " + std::to_string(fd) + "\n");
    // Port 0 still holds the first socket, so the refused attempt did not disturb the device
    // already there.
    EXPECT_EQ(kernel->Port(0).sockfd, taken[0]);
    ::close(fd);
    ::close(taken[0]);
    ::close(taken[1]);
}

TEST_F(UsbipExchange, AnAddressNobodyAnswersFailsAfterTwoSeconds)
{
    // A documentation address (TEST-NET-1): nothing answers on loopback's namespace routes, or the
    // route is missing and the connection fails at once; either way no record.
    const Printed printed;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_attach_device("192.0.2.1", "1-1.2", nullptr), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(printed.Text(), HasSubstr("tcp connect\n"));
    // There is no lower bound, because a missing route fails at once; the upper one allows 1.5
    // seconds on top of the two-second limit.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_FALSE(root.Exists("/var/run/vhci_hcd"));
}

TEST_F(UsbipExchange, BindRefusals)
{
    Plug("1-1", SimBoard::UsbCatalogue::Hub());
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    Plug("3-1", SimBoard::UsbCatalogue::Mouse());
    // The cases fail at different stages: a hub whose driver can't be unbound, a device that sits
    // on the virtual controller itself, an id with no device, and ids refused for their form or
    // length.
    struct Case {
        const char* busId;
        const char* line;
    } cases[] = {
        {"1-1", "could not unbind driver from device on busid 1-1\n"},
        {"3-1", "bind loop detected: device: /sys/devices/platform/vhci_hcd.0/usb3/3-1 is attached to "
                "vhci_hcd\n"},
        {"9-9", "device with the specified bus ID does not exist\n"},
        {"1-1;x", "invalid busid 1-1;x\n"},
        {"../1", "invalid busid ../1\n"},
        {"1-1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1", "invalid busid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busId);
        const Printed printed;
        EXPECT_FALSE(UsbIpUtils::BindDevice(c.busId));
        EXPECT_THAT(printed.Text(), HasSubstr(c.line));
        // A refused bind must leave nothing to undo, so unbinding the same id fails as well.
        EXPECT_FALSE(UsbIpUtils::UnbindDevice(c.busId));
    }
    // Neither the match list nor the driver's bind file may have been touched by a refusal.
    EXPECT_TRUE(kernel->MatchedBusIds().empty());
    EXPECT_EQ(root.Read("/sys/bus/usb/drivers/usbip-host/bind"), "");

    // The first bind must succeed, so that the second is refused for being a repeat and for no
    // other reason.
    ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));
    const Printed printed;
    EXPECT_FALSE(UsbIpUtils::BindDevice("1-1.2"));
    EXPECT_THAT(printed.Text(),
                HasSubstr("device on busid 1-1.2 is already bound to usbip-host\n"));
}

TEST_F(UsbipExchange, AnUnbindHeldPastFiveSecondsFails)
{
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    ASSERT_TRUE(UsbIpUtils::BindDevice("1-1.2"));
    // Set after BindDevice, since binding also unbinds the device's present driver and could use
    // up the delay. 5200 ms is just past the five-second limit.
    kernel->DelayNextUnbind(std::chrono::milliseconds(5200));
    TestSupport::LogCapture log("qrl.usbiputils");
    const Printed printed;
    EXPECT_FALSE(UsbIpUtils::UnbindDevice("1-1.2"));
    // The helper layer does complete the unbind and returns 0, as the "ret 0 timeout" line shows;
    // UnbindDevice still reports failure because it took too long.
    EXPECT_THAT(printed.Text(), HasSubstr("unbind device on busid 1-1.2: complete"));
    EXPECT_TRUE(log.Contains("usbipd unbind dev 1-1.2 timeout"));
    EXPECT_TRUE(log.Contains("usbipd unbind dev 1-1.2 ret 0 timeout"));
}

} // namespace
} // namespace UsbipTest
