// The user library over the simulated drivers: binding moves the device's
// driver link, the host driver lists what usbip-host holds with its record,
// an export hands the connection over, the virtual controller's ports are
// taken, refused when taken and freed, and the remote information comes from
// the port's record file.

#include "UsbipFixture.h"

#include "usbip/libusbip.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace UsbipTest {
namespace {

namespace fs = std::filesystem;

int Write(const std::string& path, const std::string& text)
{
    return write_sysfs_attribute(path.c_str(), text.c_str(), text.size());
}

std::string Driver(const TestSupport::TempRoot& root, const std::string& busId)
{
    std::error_code ec;
    return fs::read_symlink(root.Host("/sys/bus/usb/devices/" + busId + "/driver"), ec).filename().string();
}

const std::string HOST = "/sys/bus/usb/drivers/usbip-host/";

using LibUsbipTest = UsbipFixture;

TEST_F(LibUsbipTest, BindNeedsAMatchAndUnbindRebindGiveTheDeviceBack)
{
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    EXPECT_EQ(Driver(root, "1-1.2"), "usb");
    // usbip-host takes only matched bus ids, and only devices without a driver.
    EXPECT_EQ(Write(HOST + "unbind", "1-1.2"), -1);
    EXPECT_EQ(errno, ENODEV);
    ASSERT_EQ(Write("/sys/bus/usb/drivers/usb/unbind", "1-1.2"), 0);
    EXPECT_EQ(Driver(root, "1-1.2"), "");
    EXPECT_EQ(Write(HOST + "bind", "1-1.2"), -1);
    ASSERT_EQ(Write(HOST + "match_busid", "add 1-1.2"), 0);
    EXPECT_EQ(root.Read(HOST + "match_busid"), "1-1.2 \n");
    ASSERT_EQ(Write(HOST + "bind", "1-1.2"), 0);
    EXPECT_EQ(Driver(root, "1-1.2"), "usbip-host");
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/usbip_status"), "1\n");

    ASSERT_EQ(Write(HOST + "unbind", "1-1.2"), 0);
    EXPECT_EQ(Driver(root, "1-1.2"), "");
    ASSERT_EQ(Write(HOST + "match_busid", "del 1-1.2"), 0);
    EXPECT_TRUE(kernel->MatchedBusIds().empty());
    ASSERT_EQ(Write(HOST + "rebind", "1-1.2"), 0);
    EXPECT_EQ(Driver(root, "1-1.2"), "usb");
    // Nothing is done for a device that is not there.
    EXPECT_EQ(Write(HOST + "bind", "9-9"), -1);
    EXPECT_EQ(Write(HOST + "match_busid", "swap 1-1.2"), -1);
}

TEST_F(LibUsbipTest, TheHostDriverListsBoundDevicesAndExportsOnAConnection)
{
    Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard());
    Plug("1-1.3", SimBoard::UsbCatalogue::Mouse());
    ASSERT_EQ(Write("/sys/bus/usb/drivers/usb/unbind", "1-1.2"), 0);
    ASSERT_EQ(Write(HOST + "match_busid", "add 1-1.2"), 0);
    ASSERT_EQ(Write(HOST + "bind", "1-1.2"), 0);

    ASSERT_EQ(host_driver.ops.open(&host_driver), 0);
    ASSERT_EQ(host_driver.ndevs, 1);
    usbip_exported_device* edev = host_driver.edev_list;
    ASSERT_NE(edev, nullptr);
    EXPECT_STREQ(edev->udev.busid, "1-1.2");
    EXPECT_STREQ(edev->udev.path, "/sys/devices/platform/xhci-hcd.0/usb1/1-1/1-1.2");
    EXPECT_EQ(edev->udev.busnum, 1u);
    EXPECT_NE(edev->udev.devnum, 0u);
    EXPECT_EQ(edev->udev.speed, static_cast<uint32_t>(USB_SPEED_HIGH));
    EXPECT_NE(edev->udev.idVendor, 0);
    EXPECT_GE(edev->udev.bNumInterfaces, 1);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(usbip_export_device(edev, pair[0]), 0);
    EXPECT_EQ(kernel->ExportedSocket("1-1.2"), pair[0]);
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/usbip_status"), "2\n");
    // The kernel holds the connection: it stays open after the exporter closes its end.
    ::close(pair[0]);
    EXPECT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
    // A device in use is not exported again.
    EXPECT_LT(usbip_export_device(edev, pair[1]), 0);
    ::close(pair[1]);

    host_driver.ops.close(&host_driver);
    EXPECT_EQ(host_driver.edev_list, nullptr);
}

TEST_F(LibUsbipTest, VirtualControllerPortsAreTakenRefusedWhenBusyAndFreed)
{
    // The controller takes stream sockets only; this connection stays silent.
    int connection[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
    const int fd = connection[0];
    EXPECT_EQ(usbip_vhci_attach_device(0, connection[0] + 100, 1, 3, USB_SPEED_HIGH), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    ASSERT_EQ(vhci_driver->nports, 8);
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_HIGH), 0);
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_SUPER), 4);
    ASSERT_EQ(usbip_vhci_attach_device(0, fd, 1, 3, USB_SPEED_HIGH), 0);
    EXPECT_EQ(usbip_vhci_attach_device(0, fd, 1, 4, USB_SPEED_HIGH), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_HIGH), 1);
    usbip_vhci_driver_close();

    // A fresh read sees the port used with its device.
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    EXPECT_EQ(vhci_driver->idev[0].status, static_cast<uint32_t>(VDEV_ST_USED));
    EXPECT_STREQ(vhci_driver->idev[0].local_busid, "3-1");
    EXPECT_EQ(vhci_driver->idev[0].devid, (1u << 16) | 3u);
    EXPECT_EQ(vhci_driver->idev[1].status, static_cast<uint32_t>(VDEV_ST_NULL));
    for (int p = 1; p < 4; ++p)
        ASSERT_EQ(usbip_vhci_attach_device(static_cast<uint8_t>(p), fd, 1, 5, USB_SPEED_HIGH), 0);
    EXPECT_LT(usbip_vhci_get_free_port(USB_SPEED_HIGH), 0);
    usbip_vhci_driver_close();

    ASSERT_EQ(usbip_vhci_detach_device(0), 0);
    EXPECT_FALSE(kernel->Port(0).used);
    EXPECT_EQ(usbip_vhci_detach_device(0), -1);
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_HIGH), 0);
    usbip_vhci_driver_close();
    ::close(connection[0]);
    ::close(connection[1]);
}

TEST_F(LibUsbipTest, RemoteInformationComesFromThePortRecord)
{
    char host[32], busid[32];
    int fd = -1;
    EXPECT_LT(usbip_vhci_get_remote_info(2, host, sizeof host, busid, sizeof busid, &fd), 0);
    root.Write("/var/run/vhci_hcd/port2", "10.0.0.5 3240 1-1.2 17\n");
    ASSERT_EQ(usbip_vhci_get_remote_info(2, host, sizeof host, busid, sizeof busid, &fd), 0);
    EXPECT_STREQ(host, "10.0.0.5");
    EXPECT_STREQ(busid, "1-1.2");
    EXPECT_EQ(fd, 17);
    // A record cut before its line end, or a host too long for the buffer, is no record.
    root.Write("/var/run/vhci_hcd/port2", "10.0.0.5 3240 1-1.2 17");
    EXPECT_LT(usbip_vhci_get_remote_info(2, host, sizeof host, busid, sizeof busid, &fd), 0);
    root.Write("/var/run/vhci_hcd/port2", std::string(40, 'h') + " 3240 1-1.2 17\n");
    EXPECT_LT(usbip_vhci_get_remote_info(2, host, sizeof host, busid, sizeof busid, &fd), 0);
}

TEST(LibUsbipStatus, ReplyStatusTexts)
{
    EXPECT_STREQ(usbip_op_common_status_string(ST_OK), "Request Completed Successfully");
    EXPECT_STREQ(usbip_op_common_status_string(ST_NODEV), "Device not found");
    EXPECT_STREQ(usbip_op_common_status_string(99), "Unknown Op Common Status");
}

} // namespace
} // namespace UsbipTest
