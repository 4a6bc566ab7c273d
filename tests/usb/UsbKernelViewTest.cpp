// What the kernel shows of a device on the simulated USB host port, read
// through the udev back end as the usbip layer and the monitors read it:
// records, sysfs entries below the root, the usbfs node, monitor events.

#include "UsbFixture.h"

#include "usb/libusb_backend.h"
#include "usb/udev_backend.h"

#include <poll.h>

#include <filesystem>
#include <memory>

namespace UsbTest {
namespace {

namespace fs = std::filesystem;

struct UdevDeleter {
    void operator()(udev* u) const { UdevBackend::Unref(u); }
    void operator()(udev_device* d) const { UdevBackend::DeviceUnref(d); }
    void operator()(udev_monitor* m) const { UdevBackend::MonitorUnref(m); }
    void operator()(udev_enumerate* e) const { UdevBackend::EnumerateUnref(e); }
};
template <typename T> using Owned = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* text) { return text ? text : "(null)"; }

class KernelView : public UsbFixture {
protected:
    Owned<udev_device> Find(const std::string& sysname)
    {
        return Owned<udev_device>(UdevBackend::DeviceNewFromSubsystemSysname(context.get(), "usb", sysname.c_str()));
    }
    bool Readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    Owned<udev> context{UdevBackend::New()};
};

// The device and its interfaces as records and as sysfs below the root; the
// records follow the sysfs files (a driver link moved elsewhere is what
// udev answers); unplugging takes both away.
TEST_F(KernelView, APluggedDeviceShowsInUdevAndSysfs)
{
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::WebcamWithMicrophone()));
    auto device = Find("1-1.2");
    ASSERT_TRUE(device);
    const std::string syspath = Text(UdevBackend::DeviceGetSyspath(device.get()));
    EXPECT_EQ(syspath, "/sys/devices/platform/xhci-hcd.0/usb1/1-1/1-1.2");
    EXPECT_EQ(syspath, SimBoard::UsbHost::SysfsPath("1-1.2"));
    EXPECT_EQ(Text(UdevBackend::DeviceGetDevtype(device.get())), "usb_device");
    EXPECT_EQ(Text(UdevBackend::DeviceGetSysnum(device.get())), "2");
    EXPECT_EQ(Text(UdevBackend::DeviceGetDriver(device.get())), "usb");
    EXPECT_EQ(Text(UdevBackend::DeviceGetSysattrValue(device.get(), "idVendor")), "1d6b");
    EXPECT_EQ(Text(UdevBackend::DeviceGetSysattrValue(device.get(), "bDeviceClass")), "ef");
    const std::string node = Text(UdevBackend::DeviceGetDevnode(device.get()));
    EXPECT_EQ(node.rfind("/dev/bus/usb/001/", 0), 0u) << node;
    EXPECT_EQ(Text(UdevBackend::DeviceGetPropertyValue(device.get(), "DEVNAME")), node);
    EXPECT_TRUE(root.Exists(node));

    // What the usbip layer reads directly.
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/bDeviceClass"), "ef\n");
    EXPECT_EQ(fs::canonical(root.Host("/sys/bus/usb/devices/1-1.2/driver")),
              fs::canonical(root.Host("/sys/bus/usb/drivers/usb")));

    // The interfaces: their parent is the device.
    auto video = Find("1-1.2:1.0");
    ASSERT_TRUE(video);
    EXPECT_EQ(Text(UdevBackend::DeviceGetDevtype(video.get())), "usb_interface");
    EXPECT_EQ(Text(UdevBackend::DeviceGetSysattrValue(video.get(), "bInterfaceClass")), "0e");
    udev_device* parent = UdevBackend::DeviceGetParentWithSubsystemDevtype(video.get(), "usb", "usb_device");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(Text(UdevBackend::DeviceGetSyspath(parent)), syspath);
    EXPECT_EQ(UdevBackend::DeviceGetParentWithSubsystemDevtype(video.get(), "sound", nullptr), nullptr);

    Owned<udev_enumerate> list(UdevBackend::EnumerateNew(context.get()));
    UdevBackend::EnumerateAddMatchSubsystem(list.get(), "usb");
    UdevBackend::EnumerateScanDevices(list.get());
    std::vector<std::string> paths;
    for (auto* e = UdevBackend::EnumerateGetListEntry(list.get()); e; e = UdevBackend::ListEntryGetNext(e))
        paths.push_back(UdevBackend::ListEntryGetName(e));
    EXPECT_GE(paths.size(), 3u); // the device, its video and audio interfaces
    EXPECT_NE(std::find(paths.begin(), paths.end(), syspath), paths.end());

    // A driver taking the device over shows at once.
    fs::create_directories(root.Host("/sys/bus/usb/drivers/usbip-host"));
    fs::remove(root.Host(syspath + "/driver"));
    fs::create_symlink("../../../../../../bus/usb/drivers/usbip-host", root.Host(syspath + "/driver"));
    EXPECT_EQ(Text(UdevBackend::DeviceGetDriver(Find("1-1.2").get())), "usbip-host");

    Host().Unplug("1-1.2");
    EXPECT_FALSE(Find("1-1.2"));
    EXPECT_FALSE(Find("1-1.2:1.0"));
    EXPECT_FALSE(root.Exists("/sys/bus/usb/devices/1-1.2"));
    EXPECT_FALSE(root.Exists(syspath));
    EXPECT_FALSE(root.Exists(node));
}

// Where a device sits decides its sysfs path: the virtual host controller
// of USB/IP carries bus 3.
TEST_F(KernelView, SysfsPathsFollowTheBusId)
{
    const struct {
        const char* busId;
        const char* path;
    } cases[] = {
        {"1-1", "/sys/devices/platform/xhci-hcd.0/usb1/1-1"},
        {"1-1.1.4", "/sys/devices/platform/xhci-hcd.0/usb1/1-1/1-1.1/1-1.1.4"},
        {"3-1", "/sys/devices/platform/vhci_hcd.0/usb3/3-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimBoard::UsbHost::SysfsPath(c.busId), c.path) << c.busId;
}

// Without a system root nothing is written and the records answer alone.
TEST_F(KernelView, WithoutARootOnlyTheRecordsExist)
{
    const std::string dir = root.Dir();
    Sys::Root::Set("");
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::Hub()));
    auto device = Find("1-1.1");
    ASSERT_TRUE(device);
    EXPECT_EQ(Text(UdevBackend::DeviceGetSysattrValue(device.get(), "bDeviceClass")), "09");
    EXPECT_EQ(Text(UdevBackend::DeviceGetDriver(device.get())), "usb");
    Host().Reset();
    Sys::Root::Set(dir);
    EXPECT_FALSE(root.Exists("/sys/bus/usb/devices/1-1.1"));
    EXPECT_FALSE(Find("1-1.1"));
}

// A netlink monitor: its descriptor is readable exactly while events wait;
// its filter keeps whole devices; events come only once it receives; a
// device stuck for libusb still reaches the kernel's monitor.
TEST_F(KernelView, AMonitorSeesTheKernelsEventsThroughItsDescriptor)
{
    ASSERT_TRUE(Host().Plug("1-1.4", SimBoard::UsbCatalogue::Mouse())); // before the monitor
    Owned<udev_monitor> monitor(UdevBackend::MonitorNewFromNetlink(context.get(), "kernel"));
    ASSERT_TRUE(monitor);
    ASSERT_EQ(UdevBackend::MonitorFilterAddMatchSubsystemDevtype(monitor.get(), "usb", "usb_device"), 0);
    const int fd = UdevBackend::MonitorGetFd(monitor.get());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Host().Plug("1-1.3", SimBoard::UsbCatalogue::Mouse())); // before it receives
    ASSERT_EQ(UdevBackend::MonitorEnableReceiving(monitor.get()), 0);
    EXPECT_FALSE(Readable(fd));

    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::KeyboardMouseReceiver()));
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Keyboard(), SimBoard::UsbHost::Plugged::KernelOnly));
    Host().Unplug("1-1.1");
    std::vector<std::string> seen;
    while (Readable(fd)) {
        Owned<udev_device> d(UdevBackend::MonitorReceiveDevice(monitor.get()));
        ASSERT_TRUE(d);
        seen.push_back(Text(UdevBackend::DeviceGetAction(d.get())) + " " + Text(UdevBackend::DeviceGetSysname(d.get())));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"add 1-1.1", "add 1-1.2", "remove 1-1.1"}));
    EXPECT_FALSE(UdevBackend::MonitorReceiveDevice(monitor.get()));

    // The stuck device: the kernel has it, libusb does not.
    EXPECT_TRUE(Find("1-1.2"));
    libusb_device** list = nullptr;
    const ssize_t count = UsbBackend::GetDeviceList(nullptr, &list);
    std::vector<std::string> listed;
    for (ssize_t i = 0; i < count; ++i) listed.push_back(UsbBackend::GetBusId(list[i]));
    UsbBackend::FreeDeviceList(list, 1);
    EXPECT_EQ(listed, (std::vector<std::string>{"1-1.4", "1-1.3"}));
}

// This machine's udev, read-only: its USB devices are listed and each
// listed path opens as a device of that name.
TEST_F(BoardBackend, TheBoardsUdevListsItsUsbDevices)
{
    Owned<udev> context(UdevBackend::New());
    ASSERT_TRUE(context);
    Owned<udev_enumerate> list(UdevBackend::EnumerateNew(context.get()));
    ASSERT_TRUE(list);
    ASSERT_EQ(UdevBackend::EnumerateAddMatchSubsystem(list.get(), "usb"), 0);
    UdevBackend::EnumerateScanDevices(list.get());
    for (auto* e = UdevBackend::EnumerateGetListEntry(list.get()); e; e = UdevBackend::ListEntryGetNext(e)) {
        const std::string path = UdevBackend::ListEntryGetName(e);
        Owned<udev_device> device(UdevBackend::DeviceNewFromSyspath(context.get(), path.c_str()));
        ASSERT_TRUE(device) << path;
        EXPECT_EQ(Text(UdevBackend::DeviceGetSysname(device.get())), fs::path(path).filename().string());
        EXPECT_EQ(Text(UdevBackend::DeviceGetSubsystem(device.get())), "usb");
    }
}

} // namespace
} // namespace UsbTest
