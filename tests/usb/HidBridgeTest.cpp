// The HID function set of the gadget on the simulated host port and
// configfs: input report sizes, the functions built per HID interface, and
// the bridges that copy input reports to "/dev/hidgN".

#include "UsbFixture.h"

#include "LogCapture.h"
#include "simboard/GadgetConfigfs.h"
#include "sys/CommandRunner.h"
#include "usb/HidDevice.h"
#include "usb/HidFunction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>

namespace UsbTest {
namespace {

using namespace SimBoard::UsbCatalogue;

// Builds the ids from the device descriptor, low byte first: vendor in bytes 8 and 9, product in
// bytes 10 and 11.
UsbDeviceId_t IdOf(const SimBoard::UsbDeviceSpec& spec)
{
    return {static_cast<uint16_t>(spec.device[8] | spec.device[9] << 8),
            static_cast<uint16_t>(spec.device[10] | spec.device[11] << 8)};
}

// The device description with the protocol of its first interface replaced.
SimBoard::UsbDeviceSpec WithFirstProtocol(SimBoard::UsbDeviceSpec spec, uint8_t protocol)
{
    std::vector<uint8_t>& c = spec.configurations.at(0);
    // Walks the descriptors by their length, which is the first byte of each; the second is the
    // type, and 0x04 marks an interface. The bound keeps bytes 1 and 7 inside the data, and a
    // length of 0 ends the walk, which would otherwise stand still for ever.
    for (size_t at = 0; at + 8 < c.size() && c[at]; at += c[at])
        if (c[at + 1] == 0x04) {
            c[at + 7] = protocol;
            // Only the first interface changes. The second one of a receiver keeps its protocol,
            // which the test of the protocols relies on.
            break;
        }
    return spec;
}

// Writes bytes the way the simulated host records a report: two hex digits each, with single
// spaces between them and none at the ends.
std::string HexLine(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Room for a space, two digits and the terminator, the longest text of one step.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        text += b;
    }
    return text;
}

// Every byte of the lines, in order.
std::vector<uint8_t> Bytes(const std::string& lines)
{
    std::vector<uint8_t> bytes;
    std::istringstream s(lines);
    std::string byte;
    // Extraction skips newlines like spaces, so the borders between reports vanish. That allows a
    // long report to be compared although the node splits it.
    while (s >> byte)
        bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

// Descriptors open by the process on a path.
int OpenCount(const std::string& path)
{
    // Each entry of /proc/self/fd is a link to what the descriptor has open. The simulated kernel
    // and the bridge run in this one process, so both of their ends are counted.
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    // If the directory cannot be opened, the loop is skipped and the count is 0.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // Entries that are not links, such as "." and "..", make readlink() fail and are passed
        // over.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target)
            ++count;
    }
    if (d)
        ::closedir(d);
    return count;
}

TEST(HidReportSizeTest, SumsTheReportsOfOneKind)
{
    const std::vector<uint8_t> keyboard = Keyboard().hidReports.at(0);
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        HidDevice::HidReportType_e type;
        int size;
    };
    // Sizes are whole bytes, and a report id adds one byte to its report. The reports of 4 and 2
    // bytes under ids give 5 + 3 = 8. Where the second id item has no data, each report is 1 + 1
    // bytes, so 4 in all. An incomplete last item adds nothing to what was summed before it.
    const Case cases[] = {
        {"boot keyboard input", keyboard, HidDevice::HID_REPORT_INPUT, 8},
        {"boot keyboard LEDs", keyboard, HidDevice::HID_REPORT_OUTPUT, 1},
        {"two input reports under one-byte ids",
         {0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x85, 0x02, 0x95, 0x02, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         8},
        {"an id item without data keeps the width",
         {0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x84, 0x81, 0x02},
         HidDevice::HID_REPORT_INPUT,
         4},
        {"no input item", {0x75, 0x08, 0x95, 0x02, 0x91, 0x02}, HidDevice::HID_REPORT_INPUT, 0},
        {"feature", {0x75, 0x08, 0x95, 0x03, 0xb1, 0x02, 0x81, 0x02}, HidDevice::HID_REPORT_FEATURE, 3},
        {"a last item whose data run past the end",
         {0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0x97, 0x10, 0x00, 0x81},
         HidDevice::HID_REPORT_INPUT,
         2},
        {"a four-byte count cut short", {0x75, 0x08, 0x97, 0x01}, HidDevice::HID_REPORT_INPUT, 0},
        {"bits round up to bytes", {0x75, 0x01, 0x95, 0x03, 0x81, 0x02}, HidDevice::HID_REPORT_INPUT, 1},
        {"an unknown kind", keyboard, static_cast<HidDevice::HidReportType_e>(4), 0},
    };
    for (const Case& c : cases) {
        // Exactly the descriptor's bytes: a read past them is caught.
        std::unique_ptr<unsigned char[]> bytes(new unsigned char[c.descriptor.size()]);
        // The heap block is as long as the descriptor, with no spare bytes behind it, so that a
        // memory checker can notice a read past the end.
        std::copy(c.descriptor.begin(), c.descriptor.end(), bytes.get());
        EXPECT_EQ(c.size, HidDevice::GetReportSize(bytes.get(), c.descriptor.size(), c.type)) << c.what;
    }
}

class HidBridgeTest : public UsbFixture {
protected:
    // The controller is a member and is constructed before this body, so its module loads are
    // cleared from the journal as well.
    HidBridgeTest() { Sys::CommandRunner::ClearJournal(); }

    SimBoard::GadgetConfigfs configfs;
    // Declared after configfs and therefore destroyed before it, so the controller's own clean-up
    // still finds the simulated tree.
    GadgetController controller;
};

TEST_F(HidBridgeTest, OneFunctionPerHidInterfaceWithTheFirstInterfacesProtocol)
{
    struct Case {
        const char* what;
        SimBoard::UsbDeviceSpec spec;
        std::vector<std::string> devicePaths;
        std::string protocol;
        uint16_t productId;
    };
    // Every function of a device takes the protocol of its first interface, which also sets the
    // product id. A receiver with the keyboard first gives 1 * 8 + 1 = 0x0009, not the 0x000a that
    // a keyboard and a mouse would give. With the mouse first it is 2 * 8 + 2 = 0x0012.
    const Case cases[] = {
        {"keyboard", Keyboard(), {"1-1.1:1.0"}, "1", 0x0001},
        {"mouse", Mouse(), {"1-1.1:1.0"}, "2", 0x0002},
        {"protocol 0 counts as a keyboard", WithFirstProtocol(Mouse(), 0), {"1-1.1:1.0"}, "0", 0x0001},
        {"keyboard and mouse receiver", KeyboardMouseReceiver(), {"1-1.1:1.0", "1-1.1:1.1"}, "1", 0x0009},
        {"mouse first in a receiver", WithFirstProtocol(KeyboardMouseReceiver(), 2), {"1-1.1:1.0", "1-1.1:1.1"},
         "2", 0x0012},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host().Plug("1-1.1", c.spec);
        ASSERT_EQ(0, controller.CreateGadget());
        HidDevice hid(controller);
        // The second id belongs to no device plugged in. It is passed over and does not make the
        // call fail.
        ASSERT_TRUE(hid.AddFunctions({IdOf(c.spec), {0x0bad, 0x0bad}}));
        const auto& paths = hid.GetFunctionPaths();
        // Must hold before the loop, which uses the same index for both lists.
        ASSERT_EQ(c.devicePaths.size(), paths.size());
        const UsbDeviceId_t id = IdOf(c.spec);
        // i serves as interface, node and instance number at once. That holds because the gadget
        // is new and this device is the only one with functions in it.
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(c.devicePaths[i], paths[i].devicePath);
            EXPECT_EQ("/dev/hidg" + std::to_string(i), paths[i].functionPath);
            char function[64];
            std::snprintf(function, sizeof function, "/functions/hid.%04x_%04x_%zu/", id.vendorId, id.productId, i);
            const std::string dir = GadgetController::CONFIGFS_USB_GADGET_PATH + std::string(function);
            EXPECT_EQ(c.protocol, root.Read(dir + "protocol"));
            const auto& report = c.spec.hidReports.at(static_cast<uint8_t>(i));
            EXPECT_EQ(std::string(report.begin(), report.end()), root.Read(dir + "report_desc"));
        }
        EXPECT_EQ(c.productId, controller.GetProductId());
        ASSERT_EQ(0, controller.EnableGadget());
        EXPECT_EQ(c.devicePaths.size(), configfs.Nodes().size());
        // Also resets the numbering and the product id, which the next case expects to start from
        // 0.
        ASSERT_EQ(0, controller.RemoveGadget());
        Host().Unplug("1-1.1");
    }
}

TEST_F(HidBridgeTest, InterfacesWithoutInputReportsGetNoFunction)
{
    SimBoard::UsbDeviceSpec spec = KeyboardMouseReceiver();
    // Without an input item the input report size is 0, and there would be nothing to copy to the
    // host.
    spec.hidReports[0] = {0x75, 0x08, 0x95, 0x01, 0x91, 0x02}; // output only
    Host().Plug("1-1.1", spec);
    ASSERT_EQ(0, controller.CreateGadget());
    HidDevice hid(controller);
    ASSERT_TRUE(hid.AddFunctions({IdOf(spec)}));
    ASSERT_EQ(1u, hid.GetFunctionPaths().size());
    EXPECT_EQ("1-1.1:1.1", hid.GetFunctionPaths()[0].devicePath);
    // Node numbers count the functions made, not the interfaces. Interface 1 therefore gets node 0
    // when interface 0 is left out.
    EXPECT_EQ("/dev/hidg0", hid.GetFunctionPaths()[0].functionPath);

    // A function the gadget refuses ends the build with false.
    ASSERT_EQ(0, controller.RemoveGadget());
    TestSupport::LogCapture log("qrl.usbhiddevice");
    // There is no gadget to add to any more, so the controller refuses and the failure is passed
    // up to the caller.
    EXPECT_FALSE(hid.AddFunctions({IdOf(spec)}));
    EXPECT_TRUE(log.Contains("add hid function failed"));
}

TEST_F(HidBridgeTest, ReportsReachTheHostThroughTheNode)
{
    Host().Plug("1-1.2", Keyboard());
    ASSERT_EQ(0, controller.CreateGadget());
    HidDevice hid(controller);
    ASSERT_TRUE(hid.AddFunctions({IdOf(Keyboard())}));
    // The order matters: adding the functions defines them, enabling the gadget makes the nodes,
    // and only then can EnableFunctions() open them.
    ASSERT_EQ(0, controller.EnableGadget());
    ASSERT_TRUE(hid.EnableFunctions());
    const std::string reports = "/sim/usb/hidg0.reports";

    const std::vector<uint8_t> a = {0x02, 0, 0x04, 0, 0, 0, 0, 0}, b = {0, 0, 0, 0, 0, 0, 0, 0};
    Host().QueueInput("1-1.2", 0x81, a);
    Host().QueueInput("1-1.2", 0x81, b);
    // Two lines in the order sent. The second report is all zeros, the release of the key, and
    // must not be swallowed as empty.
    std::string expected = HexLine(a) + "\n" + HexLine(b) + "\n";
    EXPECT_TRUE(TestSupport::WaitFor([&] { return root.Read(reports) == expected; })) << root.Read(reports);

    // A report of 300 bytes reaches the host as its first 256 (the node
    // hands them on in reports of the function's length).
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    Host().QueueInput("1-1.2", 0x81, big);
    const std::vector<uint8_t> cut(big.begin(), big.begin() + 256);
    // Leaves out the first 16 bytes, the two 8-byte reports from above. The minimum keeps the
    // iterator in range while fewer have arrived.
    auto received = [&] {
        std::vector<uint8_t> all = Bytes(root.Read(reports));
        return std::vector<uint8_t>(all.begin() + std::min<size_t>(16, all.size()), all.end());
    };
    EXPECT_TRUE(TestSupport::WaitFor([&] { return received().size() >= 256; }));
    // The wait ends at 256 bytes or more. The exact comparison then catches anything received
    // beyond the cut.
    EXPECT_EQ(cut, received());

    // Past a read's whole time without input the thread reads again.
    const size_t before = Bytes(root.Read(reports)).size();
    // The condition is never true, so this is a plain pause for the whole limit, and its result is
    // of no interest.
    TestSupport::WaitFor([] { return false; }, 1200);
    Host().QueueInput("1-1.2", 0x81, a);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Bytes(root.Read(reports)).size() == before + 8; }));

    // Disabled: node and interface closed; enabled again, the copying goes on.
    hid.ClearFunctions();
    EXPECT_EQ(1, OpenCount(root.Host("/dev/hidg0"))); // the model's own end
    // ClearFunctions() closes the bridges but keeps what AddFunctions() found, so they can be
    // enabled again without another search.
    ASSERT_TRUE(hid.EnableFunctions());
    Host().QueueInput("1-1.2", 0x81, b);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Bytes(root.Read(reports)).size() >= before + 16; }));
    // The model's end and the bridge's. A higher count would mean that the first enabling left a
    // descriptor behind.
    EXPECT_EQ(2, OpenCount(root.Host("/dev/hidg0")));
}

TEST_F(HidBridgeTest, AReportTheHostDoesNotTakeIsDroppedAndTheBridgeStillStops)
{
    // A host that is enumerated but does not read: the node's far end is
    // open and full.
    Host().Plug("1-1.2", Keyboard());
    // A node that the simulated configfs does not serve, so nobody reads it but this test.
    const std::string node = "/dev/hidg7";
    ASSERT_EQ(::mkfifo(root.Host(node).c_str(), 0666), 0);
    // Opened for both directions, the FIFO has a reader at once and the open does not wait for a
    // partner. O_NONBLOCK makes the filling below end with an error when the FIFO is full, instead
    // of blocking.
    const int host = ::open(root.Host(node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(host, 0);
    const std::vector<char> filler(4096, 'x');
    // A write of 4096 bytes to a FIFO goes in whole or not at all, so some room may be left. The
    // single bytes that follow use it up.
    while (::write(host, filler.data(), filler.size()) > 0) {
    }
    while (::write(host, filler.data(), 1) > 0) {
    }
    // Reads until the FIFO is empty, when the non-blocking read fails and ends the loop.
    auto drain = [&] {
        std::vector<char> sink(65536);
        size_t n = 0;
        for (ssize_t got; (got = ::read(host, sink.data(), sink.size())) > 0;)
            n += static_cast<size_t>(got);
        return n;
    };

    TestSupport::LogCapture log("qrl.usbhidfunc");
    auto bridge = std::make_unique<HidFunction>(node, "1-1.2:1.0");
    ASSERT_TRUE(bridge->Enable());
    Host().QueueInput("1-1.2", 0x81, {0x02, 0, 0x04, 0, 0, 0, 0, 0});
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains("not taken by the host within 250 ms: dropped"); }))
        << "the bridge still waits for the host";

    // Stopped while the host still does not read (a gadget rebuild).
    auto stopped = std::async(std::launch::async, [&] { bridge->Disable(); });
    const bool quick = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!quick)
        drain(); // lets the write end, and the test with it
    // Waits for Disable() to finish, which could last for ever without the drain above. It must be
    // done before the bridge is enabled again.
    stopped.get();
    EXPECT_TRUE(quick) << "the bridge could not be stopped";

    // The host reads again: the next report reaches it.
    drain();
    ASSERT_TRUE(bridge->Enable());
    const std::vector<uint8_t> report = {0, 0, 0x05, 0, 0, 0, 0, 0};
    Host().QueueInput("1-1.2", 0x81, report);
    // Collects the bytes over several polls, since a read may find nothing yet or only a part.
    std::vector<uint8_t> got;
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        uint8_t bytes[64];
        const ssize_t n = ::read(host, bytes, sizeof bytes);
        if (n > 0)
            got.insert(got.end(), bytes, bytes + n);
        return got.size() >= report.size();
    }));
    // Exactly the new report: the one dropped earlier must not turn up late in front of it.
    EXPECT_EQ(got, report);
    // Destroyed before the test closes its end, so the FIFO has a reader for as long as the bridge
    // could write.
    bridge.reset();
    ::close(host);
}

TEST_F(HidBridgeTest, ADeviceThatCannotBeOpenedFailsTheEnabling)
{
    Host().Plug("1-1.2", Keyboard());
    ASSERT_EQ(0, controller.CreateGadget());
    HidDevice hid(controller);
    ASSERT_TRUE(hid.AddFunctions({IdOf(Keyboard())}));
    ASSERT_EQ(0, controller.EnableGadget());
    // Unplugged only now, because AddFunctions() needs the device present to read its report
    // descriptor. The node exists, so it is opening the interface that fails.
    Host().Unplug("1-1.2");
    TestSupport::LogCapture log("qrl.usbhidfunc");
    // The failure is returned to the caller as well as logged, so a build can be given up instead
    // of running without its keyboard.
    EXPECT_FALSE(hid.EnableFunctions());
    EXPECT_TRUE(log.Contains("Unable to open FuncPath:[1-1.2:1.0} device by path"));
}

} // namespace
} // namespace UsbTest
