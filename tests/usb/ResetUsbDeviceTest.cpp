// Resetting a device through its usbfs node: only nodes below the system
// root are opened, and on the simulated board the host port model takes
// the reset (no ioctl reaches anything).

#include "UsbFixture.h"

#include "usb/ResetUsbDevice.h"
#include "usb/libusb_backend.h"

#include <cstdio>

namespace UsbTest {
namespace {

class ResetDevice : public UsbFixture {
protected:
    // Bus number and address of the device at the bus id.
    std::pair<uint8_t, uint8_t> Where(const std::string& busId)
    {
        libusb_device** list = nullptr;
        const ssize_t count = UsbBackend::GetDeviceList(nullptr, &list);
        std::pair<uint8_t, uint8_t> where{0, 0};
        for (ssize_t i = 0; i < count; ++i)
            if (UsbBackend::GetBusId(list[i]) == busId)
                where = {UsbBackend::GetBusNumber(list[i]), UsbBackend::GetDeviceAddress(list[i])};
        UsbBackend::FreeDeviceList(list, 1);
        return where;
    }
    bool Reset(std::pair<uint8_t, uint8_t> where, std::string& printed)
    {
        testing::internal::CaptureStdout();
        const bool done = ResetUsbDevice(where.first, where.second);
        std::fflush(stdout);
        printed = testing::internal::GetCapturedStdout();
        return done;
    }
};

TEST_F(ResetDevice, ResetsAPresentDeviceThroughItsNode)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard()));
    const auto where = Where("1-1.2");
    ASSERT_NE(where.second, 0);
    std::string printed;
    EXPECT_TRUE(Reset(where, printed));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(Host().Resets("1-1.2"), 1);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string printed;
    };
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", where.first, where.second);
    const Case cases[] = {
        // The node goes with the device.
        {"unplugged", [&] { Host().Unplug("1-1.2"); }, std::string("Open dev ") + node + " failed\n"},
        // A node without a device behind it answers no reset.
        {"no device", [&] { root.Write(node, ""); }, "Error in ioctl\n"},
        // Without a system root nothing of this machine is opened.
        {"no root", [&] { Sys::Root::Set(""); }, std::string("Open dev ") + node + " failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_FALSE(Reset(where, printed));
        EXPECT_EQ(printed, c.printed);
    }
    Sys::Root::Set(root.Dir());
    EXPECT_EQ(Host().Resets("1-1.2"), 1);
}

} // namespace
} // namespace UsbTest
