// The USB subsystem in the running server on a simulated board: a receiver
// builds the exporting side (a device plugged through "sim/usb/" gets its
// row), a transmitter the attaching side; both stop cleanly.

#include "ServerProcess.h"

#include <gtest/gtest.h>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

using UsbServerTest = ServerProcessTest;

TEST_F(UsbServerTest, AReceiverExportsItsPortsDevices)
{
    StartAs("rx", "1");
    const std::string server = Ctl({"list", "usbipserver%"}).out;
    EXPECT_NE(server.find("usbipserverEnable.1="), std::string::npos) << server;
    EXPECT_EQ(Ctl({"list", "usbipclient%"}).out, "");
    BoardFile("/sim/usb/1-1.2.json", R"({"device": "keyboard"})");
    EXPECT_TRUE(WaitFor([&] { return Value("usbdeviceBusId.1.1.2") == "1-1.2"; }, 20000)) << ServerLog();
    const std::string rows = Ctl({"list", "usbdevice%"}).out;
    EXPECT_NE(rows.find("usbdeviceProduct.1.1.2="), std::string::npos) << rows;
    ExpectCleanStop();
}

TEST_F(UsbServerTest, ATransmitterAttaches)
{
    StartAs("tx", "2");
    const std::string client = Ctl({"list", "usbipclient%"}).out;
    EXPECT_NE(client.find("usbipclientEnable.1=2"), std::string::npos) << client;
    EXPECT_EQ(Ctl({"list", "usbipserver%"}).out, "");
    ExpectCleanStop();
}

} // namespace
