// USB over IP between two running servers, each on its own simulated board
// and in its own lab namespace: a receiver ("unit", 192.0.2.10, its port
// "eth0") exports the keyboard plugged through its "sim/usb/", a
// transmitter ("peer", 192.0.2.20) attaches it over TCP 3240 and presents
// it to its host computer as the gadget's HID function, whose key reports
// come from the keyboard at the receiver; the receiver's NMOS device lists
// the keyboard while it is plugged, the transmitter's that it is connected;
// a webcam's frames reach the transmitter's host computer through the
// gadget's camera function; a mouse stuck in its enumeration comes back
// after the receiver's power cycle of its port; a second receiver
// ("second", its port renamed "eth1") takes over.

#include "lab/LabUnit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

// A tag of the NMOS device a unit's Node API lists, read in its lab host
// (null when it cannot be read).
const char TAG[] = "deviceUsbdeviceProduct";
const char STATUS_TAG[] = "deviceUsbIpConnectionStatus";
// How long the kernel's "add" of a device waits for libusb's report.
const int ENUMERATION_DEADLINE_MS = 5000;
nlohmann::json DeviceTag(const NetnsLab& lab, const std::string& host, const std::string& dir, const char* tag)
{
    const Sys::Argv curl = {"/usr/bin/curl", "-sSf", "--max-time", "10",
                            "http://127.0.0.1:8181/x-nmos/node/v1.3/devices/"};
    const auto r = ServerTest::RunTool(lab.In(host, curl), dir, 20000);
    const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
    if (r.status != 0 || !list.is_array() || list.empty() || !list[0].is_object() || !list[0].contains("tags"))
        return nullptr;
    return list[0]["tags"].value(tag, nlohmann::json());
}

bool ListsProduct(const nlohmann::json& products, const std::string& product)
{
    return products.is_array() && std::find(products.begin(), products.end(), product) != products.end();
}

// Keys pressed and released at the receiver's keyboard.
const std::string KEYS = "02 00 04 00 00 00 00 00\n00 00 00 00 00 00 00 00\n";

class UsbTwoUnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qrl-usb-units-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    // Starts the transmitter ("peer") attaching and the receiver ("unit")
    // exporting to it, and waits for their control connection.
    void Connect(const NetnsLab& lab, LabUnit& transmitter, LabUnit& receiver)
    {
        ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
        ASSERT_TRUE(transmitter.Set("usbipclientEnable.1=1"));
        ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));
        ASSERT_TRUE(receiver.Set("usbipserverServerIpAddress.1=" + lab.Address("peer")));
        ASSERT_TRUE(receiver.Set("usbipserverNic.1=1"));
        ASSERT_TRUE(receiver.Set("usbipserverEnable.1=1"));
        ASSERT_TRUE(receiver.WaitValue("usbipserverConnectStatus.1", "1")) << receiver.Text();
    }

    // Plugged at the receiver: its row, then, attached over TCP 3240, the
    // transmitter's row on bus 3 and the gadget bound with a HID function.
    void PlugKeyboard(LabUnit& transmitter, LabUnit& receiver)
    {
        receiver.File("/sim/usb/1-1.2.json", R"({"device": "keyboard"})");
        EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "1-1.2")) << receiver.Text();
        EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "3-1")) << transmitter.Text() << receiver.Text();
        EXPECT_EQ(transmitter.Get("usbdeviceProduct.3.1"), receiver.Get("usbdeviceProduct.1.1.2"));
        EXPECT_TRUE(WaitFor([&] { return transmitter.Exists(GADGET + "/functions/hid.1d6b_0201_0"); }, 30000))
            << transmitter.Text();
        EXPECT_TRUE(WaitFor(
            [&] { return ServerTest::ReadFile(transmitter.root + GADGET + "/UDC").find("sim-udc") == 0; }, 30000));
    }

    // Keys pressed and released at the receiver reach the transmitter's host
    // computer unchanged, report by report, through its "/dev/hidg0" (what
    // it received is taken, so that a second call checks anew).
    void ExpectKeysReachTheHost(LabUnit& transmitter, LabUnit& receiver)
    {
        const std::string reports = transmitter.root + "/sim/usb/hidg0.reports";
        std::ofstream(receiver.root + "/sim/usb/1-1.2.input", std::ios::app) << KEYS;
        EXPECT_TRUE(WaitFor([&] { return ServerTest::ReadFile(reports) == KEYS; }, 30000))
            << ServerTest::ReadFile(reports) << transmitter.Text();
        fs::remove(reports);
    }

    std::string dir;
};

TEST_F(UsbTwoUnitsTest, AKeyboardAtTheReceiverBecomesTheTransmittersHidFunction)
{
    NetnsLab lab({"unit", "peer", "second"});
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    std::string out;
    // The second receiver's port is its "eth1".
    for (const Sys::Argv& step : {Sys::Argv{"ip", "link", "set", "second", "down"},
                                  Sys::Argv{"ip", "link", "set", "second", "name", "eth1"},
                                  Sys::Argv{"ip", "link", "set", "eth1", "up"}})
        ASSERT_EQ(TestSupport::RunPeer(lab.In("second", step), out, true), 0) << out;

    const bool curl = fs::exists("/usr/bin/curl");
    if (!curl)
        std::cerr << "curl is missing (scripts/install-deps installs it): the NMOS device tag is not checked\n";

    LabUnit transmitter(lab, "peer", dir);
    LabUnit receiver(lab, "unit", dir);
    ASSERT_NO_FATAL_FAILURE(Connect(lab, transmitter, receiver));
    // Both ends publish the connection; the transmitter's NMOS device tells it.
    EXPECT_TRUE(transmitter.WaitValue("usbipclientConnectStatus.1", "1")) << transmitter.Text();
    if (curl) {
        EXPECT_TRUE(WaitFor([&] { return DeviceTag(lab, "peer", dir, STATUS_TAG) == nlohmann::json{"1"}; }, 30000))
            << DeviceTag(lab, "peer", dir, STATUS_TAG).dump();
    }

    const auto plugged = std::chrono::steady_clock::now();
    PlugKeyboard(transmitter, receiver);
    // The receiver's NMOS device names the keyboard among its USB devices
    // (its Node API on the default port).
    const std::string product = receiver.Get("usbdeviceProduct.1.1.2");
    if (curl) {
        EXPECT_TRUE(WaitFor([&] { return ListsProduct(DeviceTag(lab, "unit", dir, TAG), product); }, 30000))
            << DeviceTag(lab, "unit", dir, TAG).dump();
    }
    ExpectKeysReachTheHost(transmitter, receiver);

    // A device that arrived is not taken for one stuck in its enumeration
    // (libusb may report it before the kernel's "add" is handled): past the
    // deadline counted from that "add", the port keeps its power and the
    // device its row and its import.
    const auto held = std::chrono::milliseconds(ENUMERATION_DEADLINE_MS + 2500) -
                      (std::chrono::steady_clock::now() - plugged);
    EXPECT_FALSE(WaitFor(
        [&] {
            return receiver.Text().find("reset vbus power") != std::string::npos ||
                   receiver.Get("usbdeviceBusId.1.1.2") != "1-1.2";
        },
        static_cast<int>(std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count(), 0))))
        << receiver.Text();
    EXPECT_EQ(transmitter.Get("usbdeviceBusId.3.1"), "3-1") << transmitter.Text();

    // Unplugged: both rows go and, after the 2000 ms push, the gadget; the
    // receiver's NMOS device no longer names the keyboard.
    fs::remove(receiver.root + "/sim/usb/1-1.2.json");
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "")) << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return !transmitter.Exists(GADGET); }, 30000)) << transmitter.Text();
    if (curl) {
        EXPECT_TRUE(WaitFor(
            [&] {
                const nlohmann::json products = DeviceTag(lab, "unit", dir, TAG);
                return products.is_array() && !ListsProduct(products, product);
            },
            30000))
            << DeviceTag(lab, "unit", dir, TAG).dump();
    }

    // A second receiver takes over: the first is told to switch its export off.
    LabUnit second(lab, "second", dir);
    ASSERT_NO_FATAL_FAILURE(second.Start("rx", "1"));
    ASSERT_TRUE(second.Set("usbipserverServerIpAddress.1=" + lab.Address("peer")));
    ASSERT_TRUE(second.Set("usbipserverNic.1=2"));
    ASSERT_TRUE(second.Set("usbipserverEnable.1=1"));
    EXPECT_TRUE(second.WaitValue("usbipserverConnectStatus.1", "1")) << second.Text();
    EXPECT_TRUE(receiver.WaitValue("usbipserverEnable.1", "2")) << receiver.Text();
    EXPECT_TRUE(receiver.WaitValue("usbipserverConnectStatus.1", "2")) << receiver.Text();

    second.ExpectCleanStop();
    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

TEST_F(UsbTwoUnitsTest, AWebcamsFramesReachTheTransmittersHostBesideTheKeyboard)
{
    NetnsLab lab({"unit", "peer"});
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    LabUnit transmitter(lab, "peer", dir);
    LabUnit receiver(lab, "unit", dir);
    ASSERT_NO_FATAL_FAILURE(Connect(lab, transmitter, receiver));
    PlugKeyboard(transmitter, receiver);

    // A webcam beside it: the transmitter's gadget is built again with the
    // camera's function (its capture node there at once) before the
    // keyboard's, and the host computer at the transmitter's device port
    // receives the frames the receiver's webcam makes.
    receiver.File("/sim/usb/1-1.3.json", R"({"device": "webcam"})");
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.2", "3-2")) << transmitter.Text() << receiver.Text();
    EXPECT_TRUE(WaitFor([&] { return transmitter.Exists(GADGET + "/functions/uvc.1d6b_0301_0"); }, 30000))
        << transmitter.Text();
    transmitter.File("/sim/usb/uvc.stream", "");
    const std::string framesFile = transmitter.root + "/sim/usb/uvc.1d6b_0301_0.frames";
    EXPECT_TRUE(WaitFor([&] { return TestSupport::PeerLines(ServerTest::ReadFile(framesFile)).size() >= 10; }, 60000))
        << ServerTest::ReadFile(framesFile) << transmitter.Text();
    long last = -1;
    for (const std::string& line : TestSupport::PeerLines(ServerTest::ReadFile(framesFile))) {
        std::istringstream fields(line);
        long sequence = -1, bytes = 0;
        fields >> sequence >> bytes;
        EXPECT_GT(sequence, last) << line;
        EXPECT_EQ(bytes, 640 * 480 / 2) << line; // a 640x480 MJPEG frame of the sample camera
        last = sequence;
    }
    EXPECT_EQ(transmitter.Text().find("Setup stream path failed"), std::string::npos) << transmitter.Text();
    // The keyboard's reports still reach the host through the gadget built anew.
    ExpectKeysReachTheHost(transmitter, receiver);
    fs::remove(transmitter.root + "/sim/usb/uvc.stream");
    fs::remove(receiver.root + "/sim/usb/1-1.3.json");
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.2", "")) << transmitter.Text();

    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

TEST_F(UsbTwoUnitsTest, AStuckMouseComesBackAfterTheReceiversPowerCycle)
{
    NetnsLab lab({"unit", "peer"});
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    LabUnit transmitter(lab, "peer", dir);
    LabUnit receiver(lab, "unit", dir);
    ASSERT_NO_FATAL_FAILURE(Connect(lab, transmitter, receiver));

    // A mouse stuck in its enumeration: the receiver switches its port off
    // at the deadline and on again a second later; the mouse then arrives
    // and is exported.
    receiver.File("/sim/usb/1-1.4.json", R"({"device": "mouse", "stuck": true})");
    EXPECT_TRUE(WaitFor([&] { return receiver.Text().find("reset vbus power") != std::string::npos; }, 30000))
        << receiver.Text();
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.4", "1-1.4")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "3-1")) << transmitter.Text() << receiver.Text();
    EXPECT_EQ(transmitter.Get("usbdeviceProduct.3.1"), "USB Mouse");

    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

} // namespace
