// USB over IP between two running servers, each on its own simulated board
// and in its own lab namespace: a receiver ("unit", 192.0.2.10, its port
// "eth0") exports the keyboard plugged through its "sim/usb/", a
// transmitter ("peer", 192.0.2.20) attaches it over TCP 3240 and presents
// it to its host computer as the gadget's HID function; a second receiver
// ("second", its port renamed "eth1") takes over.

#include "lab/LabUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

const std::string GADGET = "/sys/kernel/config/usb_gadget/korvat_gadget";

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

    LabUnit transmitter(lab, "peer", dir);
    ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
    ASSERT_TRUE(transmitter.Set("usbipclientEnable.1=1"));
    LabUnit receiver(lab, "unit", dir);
    ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));
    ASSERT_TRUE(receiver.Set("usbipserverServerIpAddress.1=" + lab.Address("peer")));
    ASSERT_TRUE(receiver.Set("usbipserverNic.1=1"));
    ASSERT_TRUE(receiver.Set("usbipserverEnable.1=1"));
    ASSERT_TRUE(receiver.WaitValue("usbipserverConnectStatus.1", "1")) << receiver.Text();

    // Plugged at the receiver: its row, then, attached over TCP 3240, the
    // transmitter's row on bus 3 and the gadget bound with a HID function.
    receiver.File("/sim/usb/1-1.2.json", R"({"device": "keyboard"})");
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "1-1.2")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "3-1")) << transmitter.Text() << receiver.Text();
    EXPECT_EQ(transmitter.Get("usbdeviceProduct.3.1"), receiver.Get("usbdeviceProduct.1.1.2"));
    EXPECT_TRUE(WaitFor([&] { return transmitter.Exists(GADGET + "/functions/hid.1d6b_0201_0"); }, 30000))
        << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return ServerTest::ReadFile(transmitter.root + GADGET + "/UDC").find("sim-udc") == 0; },
                        30000));

    // Unplugged: both rows go and, after the 2000 ms push, the gadget.
    fs::remove(receiver.root + "/sim/usb/1-1.2.json");
    EXPECT_TRUE(receiver.WaitValue("usbdeviceBusId.1.1.2", "")) << receiver.Text();
    EXPECT_TRUE(transmitter.WaitValue("usbdeviceBusId.3.1", "")) << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return !transmitter.Exists(GADGET); }, 30000)) << transmitter.Text();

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

} // namespace
