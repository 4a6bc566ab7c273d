// The attaching side of USB over IP on the simulated board, inside network
// namespace labs: exporting units played from the peer namespace (control
// connections by hand, the python exporter for the data), the reading of
// announcements, heartbeats, one exporting unit at a time, the devices'
// readiness through the virtual host controller, rows and list pushes, and
// the two settings.

#include "AttacherRig.h"

#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using AttacherTest::AttacherRig;
using AttacherTest::ExportingPeer;
using ExporterTest::OTHER_ADDRESS;
using ExporterTest::PEER_ADDRESS;
using TestSupport::NetnsLab;

#define ATTACHER_LAB(lab, unready)                                                                                     \
    NetnsLab lab;                                                                                                      \
    if (!lab.Ready())                                                                                                  \
        GTEST_SKIP() << lab.SkipReason();                                                                              \
    ASSERT_TRUE(ExporterTest::PrepareLab(lab));                                                                        \
    const std::string exporterLog = std::string(::testing::TempDir()) + "/python-exporter-" + lab.Name() + ".log";   \
    ASSERT_GE(AttacherTest::StartExporter(lab, exporterLog, unready), 0)

namespace {

std::string Attach(const char* address, const std::string& busId)
{
    return std::string("try to attach ") + address + "/" + busId;
}

} // namespace

TEST(UsbIpClientProtocolTest, AnnouncementsAreReadReceiveByReceive)
{
    // 1-1.3 is answered and then never served: it stays unready.
    ATTACHER_LAB(lab, "1-1.3");
    const auto scenario = [&] {
        AttacherRig rig;
        rig.Start();
        ExportingPeer peer(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));

        // Two announcements in one receive attach in their order.
        peer.Send("[export:1-1.2][export:1-1.1]");
        ASSERT_TRUE(rig.WaitLog("add unready dev", 2));
        const auto lines = rig.Log().Lines();
        const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(Attach(PEER_ADDRESS, "1-1.2")) != std::string::npos;
        });
        const auto second = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(Attach(PEER_ADDRESS, "1-1.1")) != std::string::npos;
        });
        ASSERT_NE(first, lines.end());
        ASSERT_NE(second, lines.end());
        EXPECT_LT(first, second);

        // Without "[" it still counts; without "]", a heartbeat or "attach:"
        // nothing is attached; a split announcement is lost.
        const struct {
            std::vector<std::string> receives;
            const char* busId; // attached, or nullptr
        } cases[] = {
            {{"export:1-1.3]"}, "1-1.3"},
            {{"[export:1-1.4"}, nullptr},
            {{"[hbeat]"}, nullptr},
            {{"[attach:1-1.6]"}, nullptr},
            {{"[export:1-", "1.5]"}, nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.receives.front());
            const size_t tries = rig.Log().Count("try to attach");
            // Each part is read on its own before the next goes.
            for (const std::string& part : c.receives)
                rig.SendAndRead(peer, part);
            if (c.busId) {
                EXPECT_TRUE(rig.WaitLog(Attach(PEER_ADDRESS, c.busId)));
            }
            rig.Advance(0);
            EXPECT_EQ(rig.Log().Count("try to attach"), tries + (c.busId ? 1 : 0));
        }
        // The next announcement of the split bus id attaches it; a repeated
        // one replaces the unready record.
        peer.Send("[export:1-1.3]");
        EXPECT_TRUE(rig.WaitLog("remove old unready dev 192.0.2.20/1-1.3"));
        EXPECT_TRUE(rig.WaitLog("add unready dev 192.0.2.20/1-1.3", 2));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpClientProtocolTest, HeartbeatsAndASilentPeer)
{
    ATTACHER_LAB(lab, "");
    const auto scenario = [&] {
        AttacherRig rig;
        rig.Start();
        EXPECT_EQ(rig.Read("usbipclientConnectStatus.1"), "2");
        ExportingPeer peer(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));
        EXPECT_TRUE(rig.WaitVar("usbipclientConnectStatus.1", "1"));

        for (int i = 0; i < 5; ++i)
            rig.Advance(1000);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return peer.Received(50).size() >= 5 * 7; }));
        EXPECT_EQ(peer.Received().substr(0, 7), "[hbeat]");
        // A heartbeat from the peer resets the count and attaches nothing.
        rig.SendAndRead(peer, "[hbeat]");
        // Eight more heartbeats without an answer keep it...
        for (int i = 0; i < 8; ++i)
            rig.Advance(1000);
        EXPECT_FALSE(rig.Log().Contains("because heartbeat timeout"));
        EXPECT_FALSE(peer.Ends(0));
        // ...the ninth drops it.
        rig.Advance(1000);
        EXPECT_TRUE(rig.WaitLog("disconnect 192.0.2.20:"));
        EXPECT_TRUE(rig.Log().Contains("because heartbeat timeout"));
        EXPECT_TRUE(peer.Ends());
        EXPECT_TRUE(rig.WaitLog("remove client 192.0.2.20:"));
        EXPECT_TRUE(rig.WaitVar("usbipclientConnectStatus.1", "2"));
        EXPECT_EQ(rig.Log().Count("try to attach"), 0u);
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpClientProtocolTest, OneExportingUnitAtATime)
{
    ATTACHER_LAB(lab, "");
    const auto scenario = [&] {
        AttacherRig rig;
        TestSupport::LogCapture warnings("qrl.usbipclient");
        rig.Start();
        ExportingPeer first(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));

        // A second exporting unit takes over: the first hears "disconnect"
        // and loses its connection, which is logged as a warning.
        ExportingPeer second(lab, OTHER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.21"));
        EXPECT_TRUE(rig.WaitVar("usbipclientConnectStatus.1", "1"));
        EXPECT_TRUE(first.Ends());
        EXPECT_EQ(first.Received(), "disconnect");
        EXPECT_TRUE(warnings.Contains("another exporting unit took over"));
        EXPECT_FALSE(second.Ends(200));

        // The same address again is refused once (and every peer goes)...
        ExportingPeer again(lab, OTHER_ADDRESS);
        EXPECT_TRUE(rig.WaitLog("remove exist client [192.0.2.21]"));
        EXPECT_TRUE(again.Ends());
        EXPECT_TRUE(second.Ends());
        EXPECT_TRUE(rig.WaitVar("usbipclientConnectStatus.1", "2"));
        // ...and accepted next; the stale disconnections remove nothing.
        ExportingPeer third(lab, OTHER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.21", 2));
        EXPECT_TRUE(rig.WaitVar("usbipclientConnectStatus.1", "1"));
        rig.Advance(0);
        const size_t removed = rig.Log().Count("remove client");
        third.Send("[export:1-1.2]");
        EXPECT_TRUE(rig.WaitLog("add unready dev 192.0.2.21/1-1.2"));
        EXPECT_FALSE(third.Ends(200));
        EXPECT_EQ(rig.Log().Count("remove client"), removed);
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

// The end of a connection reported while the schedule was busy is handled
// after its address came back on another port: it removes nothing.
TEST(UsbIpClientProtocolTest, TheEndOfAnEarlierConnectionRemovesNothing)
{
    ATTACHER_LAB(lab, "");
    const auto scenario = [&] {
        AttacherRig rig;
        rig.Start();
        auto first = std::make_unique<ExportingPeer>(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));
        rig.HoldSchedule();
        first.reset();
        ASSERT_TRUE(rig.WaitLog("disconnected 192.0.2.20:"));
        // Refused once, accepted next (the accepting thread does not wait for
        // the schedule).
        ExportingPeer again(lab, PEER_ADDRESS);
        EXPECT_TRUE(again.Ends());
        ExportingPeer current(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20", 2));
        current.Send("[export:1-1.2]");
        rig.ReleaseSchedule();
        rig.Advance(0);
        EXPECT_TRUE(rig.WaitLog("add remote dev 3-1("));
        EXPECT_EQ(rig.Read("usbdeviceBusId.3.1"), "3-1");
        EXPECT_FALSE(current.Ends(200));
        EXPECT_FALSE(rig.Log().Contains("remove client"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

// Another program holds the control port: the side logs it once and
// accepts nothing (no accept loop failing on a socket that never listened).
TEST(UsbIpClientProtocolTest, ATakenControlPortIsLoggedOnce)
{
    ATTACHER_LAB(lab, "");
    const auto scenario = [&] {
        const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(UsbIpClient::CONTROL_PORT);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        {
            AttacherRig rig;
            rig.Start();
            EXPECT_TRUE(rig.WaitLog("start tcp server failed: Address already in use"));
            EXPECT_FALSE(TestSupport::WaitFor([&] { return rig.Log().Contains("accept client failed"); }, 1500));
        }
        close(taken);
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpClientDeviceTest, ReadyDevicesGetRowsAndArePushed)
{
    // 1-1.1 is answered and then never served: it stays unready.
    ATTACHER_LAB(lab, "1-1.1");
    const auto scenario = [&] {
        AttacherRig rig;
        rig.Start();
        // A device on the unit's own port is not the side's business.
        ExporterTest::ExporterRig::Plug("1-1.1", SimBoard::UsbCatalogue::Mouse());
        EXPECT_TRUE(rig.WaitLog("ignore local dev 1-1.1"));

        ExportingPeer peer(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));
        const UsbDeviceId_t keyboard = UsbipTest::IdOf(SimBoard::UsbCatalogue::Keyboard());

        // Ready through the vhci record: row .3.1, pushed at once.
        peer.Send("[export:1-1.2]");
        ASSERT_TRUE(rig.WaitLog("add remote dev 3-1("));
        EXPECT_TRUE(rig.Log().Contains("<- 192.0.2.20/1-1.2"));
        EXPECT_EQ(rig.Read("usbdeviceBusId.3.1"), "3-1");
        EXPECT_EQ(rig.Read("usbdevicePort.3.1"), "0");
        EXPECT_EQ(rig.Read("usbdeviceConnect.3.1"), "1");
        EXPECT_EQ(rig.Read("usbdeviceProduct.3.1"), "KB");
        EXPECT_EQ(rig.Read("usbdeviceVendorId.3.1"), std::to_string(keyboard.vendorId));
        rig.Advance(0);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return rig.PushCount() == 1; }));
        ASSERT_EQ(rig.Pushes()[0].size(), 1u);
        EXPECT_EQ(rig.Pushes()[0][0].productId, keyboard.productId);

        // It leaves the virtual host controller: the row goes, the list is
        // pushed 2000 ms later.
        ASSERT_TRUE(UsbIpUtils::DetachDevice("3-1"));
        ASSERT_TRUE(rig.WaitLog("remove dev 3-1"));
        EXPECT_EQ(rig.Read("usbdeviceBusId.3.1"), "");
        rig.Advance(1999);
        EXPECT_EQ(rig.PushCount(), 1u);
        rig.Advance(1);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return rig.PushCount() == 2; }));
        EXPECT_TRUE(rig.Pushes()[1].empty());

        // While another device is unready, a ready one is pushed after
        // 3000 ms; the unready clear runs 4000 ms after the latest attach.
        // The side arms the push on its notification thread just after it
        // logs the ready device: the clock moves once the push is armed (the
        // one task the attaches add; the unready clear of the first attach
        // is still armed and only moves).
        const size_t armed = rig.Armed();
        peer.Send("[export:1-1.1][export:1-1.2]");
        ASSERT_TRUE(rig.WaitLog("add remote dev 3-", 2));
        ASSERT_TRUE(TestSupport::WaitFor([&] { return rig.Armed() > armed; })) << armed << " armed before";
        rig.Advance(2000);
        peer.Send("[export:1-1.1]");
        ASSERT_TRUE(rig.WaitLog("remove old unready dev 192.0.2.20/1-1.1"));
        // The clear moves to 4000 ms from this attach right after its line
        // (the old one's line comes before its detach, which a loaded
        // machine can make long): the clock moves once the attach is logged.
        ASSERT_TRUE(rig.WaitLog("add unready dev 192.0.2.20/1-1.1", 2));
        rig.Advance(999);
        EXPECT_EQ(rig.PushCount(), 2u);
        rig.Advance(1);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return rig.PushCount() == 3; }));
        EXPECT_EQ(rig.Pushes()[2].size(), 1u);
        rig.Advance(2000);
        EXPECT_FALSE(rig.Log().Contains("after timeout"));
        rig.Advance(1000);
        EXPECT_TRUE(rig.WaitLog("remove unready dev 192.0.2.20/1-1.1 after timeout"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpClientSettingsTest, TheInterfaceAndTheSwitch)
{
    ATTACHER_LAB(lab, "");
    // The unit gets an "eth1" that leads nowhere.
    ASSERT_EQ(ExporterTest::RunInLab(lab, "unit", {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"}), 0);
    ASSERT_EQ(ExporterTest::RunInLab(lab, "unit", {"ip", "link", "set", "eth1", "up"}), 0);
    const auto scenario = [&] {
        AttacherRig rig;
        rig.Start();
        ExportingPeer peer(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20"));
        peer.Send("[export:1-1.2]");
        ASSERT_TRUE(rig.WaitLog("add remote dev 3-1("));

        // Interface 2 binds the next attaches to "eth1": they fail there;
        // the device attached before keeps its connection.
        ASSERT_TRUE(rig.Set("usbipclientNic", "2").IsSuccess());
        peer.Send("[export:1-1.3]");
        EXPECT_TRUE(rig.WaitLog(Attach(PEER_ADDRESS, "1-1.3")));
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.UtilsLog().Contains("usbip attach dev 1-1.3("); }));
        for (const std::string& line : rig.UtilsLog().Lines()) {
            if (line.find("usbip attach dev 1-1.3(") != std::string::npos) {
                EXPECT_NE(line.find("failed"), std::string::npos) << line;
            }
        }
        EXPECT_FALSE(rig.Log().Contains("add unready dev 192.0.2.20/1-1.3"));
        EXPECT_EQ(rig.Read("usbdeviceBusId.3.1"), "3-1");
        ASSERT_TRUE(rig.Set("usbipclientNic", "1").IsSuccess());

        // Switched off ("2"): the peer and its devices go, a new exporting
        // unit is closed at once, nothing is attached.
        ASSERT_TRUE(rig.Set("usbipclientEnable", "2").IsSuccess());
        EXPECT_TRUE(peer.Ends());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Read("usbdeviceBusId.3.1").empty(); }));
        ExportingPeer refused(lab, OTHER_ADDRESS);
        EXPECT_TRUE(refused.Ends());
        EXPECT_TRUE(rig.Log().Contains("usbip client disabled: close connection from 192.0.2.21"));
        EXPECT_EQ(rig.Log().Count("add client"), 1u);

        // On again: served as before.
        ASSERT_TRUE(rig.Set("usbipclientEnable", "1").IsSuccess());
        ExportingPeer back(lab, PEER_ADDRESS);
        ASSERT_TRUE(rig.WaitLog("add client 192.0.2.20", 2));
        back.Send("[export:1-1.2]");
        EXPECT_TRUE(rig.WaitLog("add remote dev 3-", 2));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}
