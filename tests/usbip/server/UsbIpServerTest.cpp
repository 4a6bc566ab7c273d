// The exporting side of USB over IP on the simulated board, inside network
// namespace labs (ports 65128 and 3240 are never bound in the machine's
// own): the control protocol against a test peer playing the attaching
// unit, the device rows and the export budget, imports, and the repairs.

#include "ExporterRig.h"
#include "FdRead.h"
#include "usb/usbip/UsbIpBusId.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using ExporterTest::AttachingPeer;
using ExporterTest::ConnectFrom;
using ExporterTest::ExporterRig;
using ExporterTest::OTHER_ADDRESS;
using ExporterTest::PEER_ADDRESS;
using ExporterTest::UNIT_ADDRESS;
using TestSupport::NetnsLab;
namespace Catalogue = SimBoard::UsbCatalogue;

#define USBIP_LAB(lab)                                                                                                 \
    NetnsLab lab;                                                                                                      \
    if (!lab.Ready())                                                                                                  \
        GTEST_SKIP() << lab.SkipReason();                                                                              \
    ASSERT_TRUE(ExporterTest::PrepareLab(lab))

namespace {

// A keyboard-like device with three HID interfaces: a resource score of 3.
SimBoard::UsbDeviceSpec ThreeHidDevice()
{
    using namespace SimBoard::UsbDescriptors;
    SimBoard::UsbDeviceSpec spec;
    spec.name = "three-hid";
    spec.device = Device(0x1d6b, 0x02f3);
    spec.configurations.push_back(Configuration({Interface(0, 0, 1, 3, 1, 1), Hid(63), Endpoint(0x81, 0x03, 8, 10),
                                                 Interface(1, 0, 1, 3, 1, 2), Hid(50), Endpoint(0x82, 0x03, 8, 10),
                                                 Interface(2, 0, 1, 3, 0, 0), Hid(50), Endpoint(0x83, 0x03, 8, 10)}));
    spec.strings = {{1, "QRL Sim"}, {2, "Three HID"}};
    return spec;
}

std::string Export(const std::string& busId)
{
    return "[export:" + busId + "]";
}

// Sends OP_REQ_IMPORT for the bus id and reads the reply: its status, or
// -1 when no whole reply came.
int ImportStatus(int fd, const std::string& busId)
{
    unsigned char request[40] = {0x01, 0x11, 0x80, 0x03};
    std::memcpy(request + 8, busId.data(), std::min<size_t>(busId.size(), 31));
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return -1;
    const std::string reply = TestSupport::ReadUpTo(fd, 8 + 312, 20000);
    if (reply.size() < 8)
        return -1;
    const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(reply[i])); };
    return static_cast<int>(byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7));
}

// The connection ends (the far side closed it) within the limit.
bool EndsWithin(int fd, int limitMs)
{
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return poll(&entry, 1, limitMs) == 1 && recv(fd, &byte, 1, 0) == 0;
}

} // namespace

TEST(UsbIpBusIdTest, BusIdsAndRowInstancesMapOntoEachOther)
{
    const struct {
        const char* busId;
        const char* inst;
    } cases[] = {{"1-1.2", ".1.1.2"}, {"1-1.1", ".1.1.1"}, {"3-1", ".3.1"}, {"10-1", ".10.1"}, {"1-1.2.4", ".1.1.2.4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetOidFromBusid(c.busId).OidStr(), c.inst) << c.busId;
        EXPECT_EQ(GetBusidFromOid(TRM::COid(c.inst)), c.busId) << c.inst;
    }
    // Short and malformed texts give nothing usable, and read nothing past their end.
    EXPECT_TRUE(GetOidFromBusid("").IsEmpty());
    EXPECT_TRUE(GetOidFromBusid("-").IsEmpty());
    EXPECT_TRUE(GetOidFromBusid("usb1").IsEmpty());
    EXPECT_EQ(GetOidFromBusid("3").OidStr(), ".3");
    EXPECT_EQ(GetBusidFromOid(TRM::COid()), "");
    EXPECT_EQ(GetBusidFromOid(TRM::COid(".3")), "3");
}

TEST(UsbIpServerProtocolTest, AnnouncesHeartbeatsAndObeysDisconnect)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        ExporterRig::Plug("1-1.1", Catalogue::Mouse());
        rig.Start();
        // Heartbeats only where the test sends them: an order must arrive alone.
        AttachingPeer peer(lab, false);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "1"));
        // Both announcements in one send, in bus-id order.
        EXPECT_TRUE(peer.WaitFor(Export("1-1.1") + Export("1-1.2")));

        // Nothing to announce: a heartbeat.
        ExporterRig::Host().Unplug("1-1.1");
        ExporterRig::Host().Unplug("1-1.2");
        EXPECT_TRUE(rig.WaitLog("remove local dev 1-1.2"));
        peer.Send("[hbeat]");
        size_t seen = peer.Count();
        EXPECT_TRUE(peer.WaitFor("[hbeat]", seen));
        EXPECT_EQ(peer.Last(), "[hbeat]");

        // "disconnect" with more bytes in the same receive is no order.
        peer.Send("disconnect[hbeat]");
        seen = peer.Count();
        EXPECT_TRUE(peer.WaitFor("[hbeat]", seen + 1));
        EXPECT_FALSE(rig.Log().Contains("Disconnect message"));
        EXPECT_EQ(rig.Read("usbipserverEnable.1"), "1");

        // "disconnect" alone switches the side off; the attaching unit closes.
        peer.Send("disconnect");
        EXPECT_TRUE(rig.WaitVar("usbipserverEnable.1", "2"));
        EXPECT_TRUE(rig.WaitLog("Disconnect message"));
        // The side has taken the change before the peer goes: its own close
        // waits on the test's clock, and armed after the peer's close it
        // would put that one off until the clock moves.
        rig.Unit().Engine().Flush();
        peer.Close();
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "2"));
        // The changes' own close and reopen find it off: no connection.
        rig.Advance(220);
        EXPECT_FALSE(peer.Accept(3));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerProtocolTest, SilentPeerIsDroppedOnTheTenthTick)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.Start();
        AttachingPeer peer(lab, false);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return peer.Ends() == 1; }, 30000));
        // The first send at connection and nine more.
        EXPECT_EQ(peer.Count(), 10u);
        EXPECT_EQ(peer.Last(), "[hbeat]");
        EXPECT_EQ(rig.Log().Count("disconnect because heartbeat timeout"), 1u);
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "2"));
        // The next pass connects again.
        EXPECT_TRUE(peer.Accept());
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "1"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerProtocolTest, SettingsChangeReconnectsAndLogsTheNextFailure)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        // Nobody listens yet: the first failure is logged, the next ticks' are not.
        rig.Start();
        EXPECT_TRUE(rig.WaitLog("connect to 192.0.2.20 failed: Connection refused(111)"));
        const uint64_t runs = rig.Schedule().Runs();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.Schedule().Runs() >= runs + 3; }));
        EXPECT_EQ(rig.Log().Count("failed: "), 1u);

        // A change of address: the next failure is logged again.
        EXPECT_TRUE(rig.Set("usbipserverServerIpAddress", TRM::COid(1), OTHER_ADDRESS).IsSuccess());
        rig.Advance(220);
        EXPECT_TRUE(rig.WaitLog("connect to 192.0.2.21 failed: Connection refused(111)"));
        EXPECT_EQ(rig.Log().Count("failed: "), 2u);

        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "1"));

        // The connection closes 200 ms after a change, and opens again 20 ms later.
        EXPECT_TRUE(rig.Set("usbipserverServerIpAddress", TRM::COid(1), PEER_ADDRESS).IsSuccess());
        rig.Advance(199);
        const size_t seen = peer.Count();
        EXPECT_TRUE(peer.WaitFor("[hbeat]", seen));
        EXPECT_EQ(peer.Ends(), 0);
        rig.Advance(1);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return peer.Ends() == 1; }));
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "2"));
        rig.Advance(20);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(rig.WaitVar("usbipserverConnectStatus.1", "1"));
        EXPECT_TRUE(rig.WaitLog("connect to 192.0.2.20 success"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerDevicesTest, DevicesBecomeRowsAndSubscribersHear)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.Start();
        std::atomic<int> changes{0};
        const ZQ::CFunctor<void()> counter([&] { ++changes; });
        EXPECT_EQ(rig.Server().SubscribeUsbStatus(counter), 1);

        ExporterRig::Plug("1-1.1", Catalogue::MassStorage());
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", "1-1.2"));
        const struct {
            const char* label;
            const char* value;
        } columns[] = {{"usbdeviceConnect", "1"},         {"usbdevicePort", "1"},
                       {"usbdeviceType", "1"},            {"usbdeviceVendorId", "7531"},
                       {"usbdeviceProductId", "513"},     {"usbdeviceManufacturer", "QRL Sim"},
                       {"usbdeviceProduct", "USB Keyboard"}};
        for (const auto& c : columns)
            EXPECT_EQ(rig.Read(std::string(c.label) + ".1.1.2"), c.value) << c.label;
        // A device of kind 0 gets no row.
        EXPECT_TRUE(rig.WaitLog("ignore unkown dev 1-1.1"));
        EXPECT_EQ(rig.Read("usbdeviceBusId.1.1.1"), "");
        EXPECT_TRUE(TestSupport::WaitFor([&] { return changes.load() == 1; }));

        // The departure (which carries no kind) is found by its bus id.
        ExporterRig::Host().Unplug("1-1.2");
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", ""));
        EXPECT_TRUE(TestSupport::WaitFor([&] { return changes.load() == 2; }));
        ExporterRig::Host().Unplug("1-1.1");
        EXPECT_TRUE(rig.WaitLog("ignore removing dev 1-1.1"));
        EXPECT_EQ(changes.load(), 2);
        EXPECT_EQ(rig.Server().UnsubscribeUsbStatus(counter), 0);
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerDevicesTest, BudgetOfFivePointsChoosesTheExports)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.Start();
        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());

        // Keyboard 1 point, camera with microphone 2: both exported.
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        EXPECT_TRUE(rig.WaitLog("Usbip resource score :[1]"));
        ExporterRig::Plug("1-1.1", Catalogue::WebcamWithMicrophone());
        EXPECT_TRUE(rig.WaitLog("Usbip resource score :[3]"));
        EXPECT_TRUE(peer.WaitFor(Export("1-1.1") + Export("1-1.2")));
        // Three more points do not fit.
        ExporterRig::Plug("1-1.3", ThreeHidDevice());
        EXPECT_TRUE(rig.WaitLog("Usbip Resource score limit of [6] points required"));
        size_t seen = peer.Count();
        EXPECT_TRUE(peer.WaitFor("[", seen + 1));
        EXPECT_EQ(peer.Last(), Export("1-1.1") + Export("1-1.2"));

        // The camera's departure makes room: selected at once, bound and announced at the next tick.
        ExporterRig::Host().Unplug("1-1.1");
        EXPECT_TRUE(rig.WaitLog("Usbip resource score :[4]"));
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2") + Export("1-1.3")));

        // At exactly five points nothing more is chosen.
        ExporterRig::Plug("1-1.4", Catalogue::Mouse());
        EXPECT_TRUE(rig.WaitLog("Usbip Maximum score reached"));
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2") + Export("1-1.3") + Export("1-1.4")));

        // The export switch of a row: off unbinds at the next tick, on binds again.
        EXPECT_TRUE(rig.Set("usbdeviceConnect", TRM::COid(".1.1.2"), "2").IsSuccess());
        EXPECT_TRUE(peer.WaitFor(Export("1-1.3") + Export("1-1.4"), peer.Count()));
        EXPECT_TRUE(rig.UtilsLog().Contains("usbipd unbind dev 1-1.2 success"));
        // The switched-off device gave its point back: a second mouse fits.
        ExporterRig::Plug("1-1.5", Catalogue::Mouse());
        EXPECT_TRUE(rig.WaitLog("Usbip resource score :[5]"));
        ExporterRig::Host().Unplug("1-1.5");
        EXPECT_TRUE(rig.WaitLog("remove local dev 1-1.5"));
        EXPECT_TRUE(rig.Set("usbdeviceConnect", TRM::COid(".1.1.2"), "1").IsSuccess());
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2") + Export("1-1.3") + Export("1-1.4"), peer.Count()));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerImportTest, OnlyTheAttachingUnitImports)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        rig.Start();
        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2")));

        // The attaching unit imports: the device is no longer announced. (The
        // import request is made by hand: an attach would show the device on
        // this very process's virtual bus, where the exporting side would
        // find it.)
        const int data = ConnectFrom(lab, PEER_ADDRESS);
        ASSERT_GE(data, 0);
        EXPECT_EQ(ImportStatus(data, "1-1.2"), 0);
        EXPECT_TRUE(peer.WaitFor("[hbeat]", peer.Count()));
        EXPECT_EQ(peer.Last(), "[hbeat]");

        // Its connection dies: announced again in the tick that finds it.
        close(data);
        EXPECT_TRUE(rig.WaitLog("socket shutdown by remote peer, will re-export it later"));
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2"), peer.Count() - 1));

        // Another host is closed before the import exchange.
        const int other = ConnectFrom(lab, OTHER_ADDRESS);
        ASSERT_GE(other, 0);
        EXPECT_TRUE(EndsWithin(other, 20000));
        close(other);
        EXPECT_TRUE(rig.WaitLog("refuse usbip connection from 192.0.2.21"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerImportTest, DebianUsbipToolImportsFromTheAttachingUnitOnly)
{
    const char* const tool = "/usr/sbin/usbip";
    if (!std::filesystem::exists(tool))
        GTEST_SKIP() << "usbip is not installed (scripts/install-deps installs it)";
    // With a real virtual host controller the tool would attach for real.
    if (std::filesystem::exists("/sys/devices/platform/vhci_hcd.0"))
        GTEST_SKIP() << "this machine has vhci-hcd loaded";
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        rig.Start();
        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2")));

        // The tool runs from a process of its own in the peer's namespace:
        // running a real program switches the running process's devices to
        // the board's for that time, which the side's threads must not see.
        std::string out;
        const std::string saved = rig.Unit().Root().Host("/tool.out");
        const auto attach = [&] {
            const pid_t child = lab.Spawn("peer", [&] {
                std::string said;
                const int rc =
                    TestSupport::RunPeer({"timeout", "30", tool, "attach", "-r", UNIT_ADDRESS, "-b", "1-1.2"}, said, true);
                std::ofstream(saved) << rc << "\n" << said;
            });
            EXPECT_TRUE(NetnsLab::Join(child));
            std::ifstream in(saved);
            int rc = -1;
            in >> rc;
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return rc;
        };
        // The import succeeds (status 0); only the tool's own vhci step fails here.
        EXPECT_NE(attach(), 0);
        EXPECT_TRUE(rig.UtilsLog().Contains("usbipd accept attaching success, dev 1-1.2")) << out;
        EXPECT_EQ(out.find("Device not found"), std::string::npos) << out;
        EXPECT_NE(out.find("usbip: error: open vhci_driver"), std::string::npos) << out;

        // Another attaching unit configured: the tool's host is refused.
        EXPECT_TRUE(rig.Set("usbipserverServerIpAddress", TRM::COid(1), OTHER_ADDRESS).IsSuccess());
        rig.Advance(220);
        ASSERT_TRUE(peer.Accept());
        EXPECT_NE(attach(), 0);
        EXPECT_TRUE(rig.WaitLog("refuse usbip connection from 192.0.2.20"));
        EXPECT_EQ(rig.UtilsLog().Count("usbipd accept attaching success"), 1u) << out;
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerRecoveryTest, StuckEnumerationPowerCyclesThePort)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.Start();
        EXPECT_EQ(rig.VbusWrites(), std::vector<std::string>{"1"});
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard(), SimBoard::UsbHost::Plugged::KernelOnly);
        EXPECT_TRUE(rig.WaitLog("add early dev 1-1.2"));
        rig.Advance(3000);
        // A second "add" moves the deadline to 5000 ms from then.
        SimBoard::Udev::Instance().Event(SimBoard::UsbHost::SysfsPath("1-1.2"), "add");
        EXPECT_TRUE(rig.WaitLog("update early dev 1-1.2"));
        rig.Advance(3000);
        EXPECT_FALSE(rig.WaitLog("reset vbus power", 1, 500));
        EXPECT_EQ(rig.VbusWrites(), std::vector<std::string>{"1"});
        rig.Advance(2000);
        EXPECT_TRUE(rig.WaitLog("turn usb vbus power on in 1000 ms"));
        EXPECT_EQ(rig.VbusWrites(), (std::vector<std::string>{"1", "0"}));
        EXPECT_TRUE(rig.Log().Contains("remove early dev 1-1.2, waiting time"));

        // While VBUS is off, arrivals are dropped.
        ExporterRig::Plug("1-1.3", Catalogue::Mouse());
        EXPECT_TRUE(rig.WaitLog("drop dev 1-1.3 attach msg during vbus resetting"));
        rig.Advance(1000);
        EXPECT_TRUE(rig.WaitVbus({"1", "0", "1"}));
        EXPECT_EQ(rig.Read("usbdeviceBusId.1.1.3"), "");
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerRecoveryTest, ADeviceLibusbReportedIsNotPowerCycledForTheKernelsLaterAdd)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.Start();
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", "1-1.2"));
        // The plug's own "add" was taken by the early monitor, before or
        // after libusb's report; another one now comes after it for sure.
        const auto earlyLines = [&] { return rig.Log().Count("early dev 1-1.2"); };
        EXPECT_TRUE(TestSupport::WaitFor([&] { return earlyLines() >= 1; }));
        const size_t before = earlyLines();
        SimBoard::Udev::Instance().Event(SimBoard::UsbHost::SysfsPath("1-1.2"), "add");
        EXPECT_TRUE(TestSupport::WaitFor([&] { return earlyLines() > before; }));
        EXPECT_TRUE(rig.Log().Contains("ignore early dev 1-1.2, reported by libusb"));

        // Past the enumeration deadline the port keeps its power and the device its row.
        rig.Advance(UsbIpServer::USB_ENUMERATION_TIMEOUT_MS);
        EXPECT_FALSE(rig.WaitLog("reset vbus power", 1, 1000));
        EXPECT_EQ(rig.VbusWrites(), std::vector<std::string>{"1"});
        EXPECT_EQ(rig.Read("usbdeviceBusId.1.1.2"), "1-1.2");

        // Gone and plugged again, it is an arrival like the first.
        ExporterRig::Host().Unplug("1-1.2");
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", ""));
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", "1-1.2"));
        rig.Advance(UsbIpServer::USB_ENUMERATION_TIMEOUT_MS);
        EXPECT_FALSE(rig.WaitLog("reset vbus power", 1, 1000));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerRecoveryTest, ThePowerCycleBringsAStuckDeviceBackWithTheOthers)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        rig.WireVbus();
        rig.Start();
        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());
        ExporterRig::Plug("1-1.3", Catalogue::Mouse());
        EXPECT_TRUE(peer.WaitFor(Export("1-1.3")));

        // A keyboard stuck in its enumeration: the port is switched off at
        // its deadline, and every device leaves with its row.
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard(), SimBoard::UsbHost::Plugged::KernelOnly);
        EXPECT_TRUE(rig.WaitLog("add early dev 1-1.2"));
        rig.Advance(UsbIpServer::USB_ENUMERATION_TIMEOUT_MS);
        EXPECT_TRUE(rig.WaitVbus({"1", "0"}));
        EXPECT_TRUE(TestSupport::WaitFor([] { return !ExporterRig::Host().PortPowered(); }));
        EXPECT_FALSE(ExporterRig::Host().Present("1-1.3"));
        EXPECT_TRUE(rig.WaitLog("drop dev 1-1.3 detach msg during vbus resetting"));
        EXPECT_EQ(rig.Read("usbdeviceBusId.1.1.3"), "");

        // Powered again a second later, both enumerate afresh, the keyboard
        // too, and are exported.
        rig.Advance(UsbIpServer::USB_VBUS_TURN_OFF_MS);
        EXPECT_TRUE(rig.WaitVbus({"1", "0", "1"}));
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.2", "1-1.2"));
        EXPECT_TRUE(rig.WaitVar("usbdeviceBusId.1.1.3", "1-1.3"));
        EXPECT_TRUE(peer.WaitFor(Export("1-1.2") + Export("1-1.3"), peer.Count()));
        EXPECT_EQ(rig.Log().Count("reset vbus power"), 1u);
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerRecoveryTest, UnreadableStringsPowerCycleAtOnce)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        // Present at start, it arrives as the side starts.
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        ExporterRig::Host().FailOpen("1-1.2", LIBUSB_ERROR_IO);
        rig.Start();
        EXPECT_TRUE(rig.WaitLog("turn usb vbus power on in 1000 ms"));
        EXPECT_EQ(rig.VbusWrites(), (std::vector<std::string>{"1", "0"}));
        EXPECT_EQ(rig.Read("usbdeviceBusId.1.1.2"), "");
        rig.Advance(1000);
        EXPECT_TRUE(rig.WaitVbus({"1", "0", "1"}));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerRecoveryTest, BindsFailingAtEveryTickReloadTheModules)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        // usbip-host refuses every bind.
        const std::string bind = rig.Unit().Root().Host("/sys/bus/usb/drivers/usbip-host/bind");
        std::filesystem::remove(bind);
        std::filesystem::create_directory(bind);
        rig.Start();
        AttachingPeer peer(lab);
        ASSERT_TRUE(peer.Accept());
        ExporterRig::Plug("1-1.2", Catalogue::Keyboard());
        // The arrival's bind and six ticks': the seventh failure in a row.
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] { return rig.UtilsLog().Count("usbipd bind dev 1-1.2 failed") >= 7; }, 30000));
        EXPECT_TRUE(rig.WaitLog("bind failed 7 times: reset usbip modules in 100 ms"));
        const std::vector<Sys::Argv> started{{"modprobe", "usbip-core"}, {"modprobe", "usbip-host"}};
        EXPECT_EQ(Sys::CommandRunner::Journal(), started);
        // 100 ms after the seventh failure: a tick that fails meanwhile does
        // not put the reload off.
        rig.Advance(99);
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] { return rig.UtilsLog().Count("usbipd bind dev 1-1.2 failed") >= 8; }, 30000));
        // The announcement alone: neither run nor announced again.
        EXPECT_EQ(rig.Log().Count("reset usbip modules"), 1u);
        rig.Advance(1);
        EXPECT_TRUE(rig.WaitLog("turn usb vbus power on in 1000 ms"));
        EXPECT_EQ(rig.Log().Count("reset usbip modules in 100 ms"), 1u);
        EXPECT_EQ(rig.VbusWrites(), (std::vector<std::string>{"1", "0"}));
        std::vector<Sys::Argv> reloaded = started;
        reloaded.insert(reloaded.end(), {{"modprobe", "-r", "usbip-host"},
                                         {"modprobe", "-r", "usbip-core"},
                                         {"modprobe", "usbip-core"},
                                         {"modprobe", "usbip-host"}});
        EXPECT_EQ(Sys::CommandRunner::Journal(), reloaded);
        rig.Advance(999);
        EXPECT_FALSE(rig.WaitVbus({"1", "0", "1"}, 300));
        rig.Advance(1);
        EXPECT_TRUE(rig.WaitVbus({"1", "0", "1"}));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}

TEST(UsbIpServerDevicesTest, AudioDevicesGetEveryCardsLevelsUpBeforeTheirBind)
{
    USBIP_LAB(lab);
    const auto scenario = [&] {
        ExporterRig rig;
        auto& cards = SimBoard::SoundCards::Instance();
        SimBoard::SoundCardSpec other;
        other.id = "Other";
        other.name = "Other Card";
        other.controls = {{"Capture Volume", false, 0, 64, {8}},
                          {"Playback Volume", false, -20, 20, {-10, -10}},
                          {"Capture Switch", true, 0, 1, {0}},
                          {"Playback Switch", true, 0, 1, {0, 0}},
                          {"Bass Level", false, 0, 10, {3}}};
        const int otherCard = cards.Add(other);
        ASSERT_GE(otherCard, 0);
        // The camera's own card, turned down and off.
        ExporterRig::Plug("1-1.1", Catalogue::WebcamWithMicrophone());
        ASSERT_EQ(cards.Cards().size(), 2u);
        const int camera = cards.Cards()[0] == otherCard ? cards.Cards()[1] : cards.Cards()[0];
        ASSERT_TRUE(cards.SetControl(camera, "Mic Capture Volume", 0, 0));
        ASSERT_TRUE(cards.SetControl(camera, "Mic Capture Switch", 0, 0));
        rig.Start();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return rig.UtilsLog().Contains("usbipd bind dev 1-1.1 success"); }));
        const struct {
            const char* control;
            unsigned index;
            long value;
        } expected[] = {{"Capture Volume", 0, 64}, {"Playback Volume", 0, 20}, {"Playback Volume", 1, -10},
                        {"Capture Switch", 0, 1},  {"Playback Switch", 0, 1},  {"Playback Switch", 1, 0},
                        {"Bass Level", 0, 3}};
        for (const auto& e : expected) {
            long value = 0;
            EXPECT_TRUE(cards.GetControl(otherCard, e.control, e.index, value)) << e.control;
            EXPECT_EQ(value, e.value) << e.control << "[" << e.index << "]";
        }
        long volume = 0, on = 0;
        EXPECT_TRUE(cards.GetControl(camera, "Mic Capture Volume", 0, volume));
        EXPECT_TRUE(cards.GetControl(camera, "Mic Capture Switch", 0, on));
        EXPECT_EQ(volume, 30);
        EXPECT_EQ(on, 1);
        EXPECT_TRUE(rig.Log().Contains("control name:[Bass Level]"));
    };
    EXPECT_TRUE(lab.RunInUnit(scenario));
}
