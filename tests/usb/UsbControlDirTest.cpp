// Plugging devices into a running simulated board from outside: files in
// "/sim/usb/" below the root, seen by the device monitor (libusb's hot-plug)
// and by the early monitor (the kernel's events) as a real plug would be.

#include "UsbFixture.h"

#include "LogCapture.h"
#include "simboard/UsbControlDir.h"

#include <filesystem>
#include <fstream>

namespace UsbTest {
namespace {

namespace fs = std::filesystem;

// "arrived 1-1.2 1d6b:0201 1" (ids and kind) or "left 1-1.2", as the device
// monitor reported them.
std::vector<std::string> Reports(const Received& received)
{
    std::vector<std::string> reports;
    for (const auto& m : received.Msgs()) {
        char ids[32];
        std::snprintf(ids, sizeof ids, " %04x:%04x %d", m.id.vendorId, m.id.productId, static_cast<int>(m.type));
        reports.push_back(m.attached ? "arrived " + m.busId + ids : "left " + m.busId);
    }
    return reports;
}

bool WaitForReport(const Received& received, const std::string& report)
{
    return TestSupport::WaitFor([&] {
        const auto reports = Reports(received);
        return std::find(reports.begin(), reports.end(), report) != reports.end();
    });
}

class ControlDir : public UsbFixture {
protected:
    void Put(const std::string& name, const std::string& json)
    {
        // Written aside and moved in, as a careful writer does.
        root.Write("/sim/" + name, json);
        fs::rename(root.Host("/sim/" + name), root.Host("/sim/usb/" + name));
    }

    TestSupport::LogCapture log{"qrl.simboard.usb", true};
};

// A catalogue device and one given by its descriptor bytes plug and
// unplug with their files; a file there before the start plugs at once.
TEST_F(ControlDir, AFilePlugsADeviceAndItsRemovalUnplugsIt)
{
    root.Write("/sim/usb/1-1.1.json", R"({"device": "keyboard"})");
    SimBoard::UsbControlDir dir;
    UsbEarlyMonitor early;
    EarlyReports added(early);
    early.StartMonitor();
    UsbDeviceMonitor monitor;
    Received received;
    monitor.SubscribeNotifyMsg({&received, &Received::Put});
    monitor.StartMonitor();
    EXPECT_TRUE(WaitForReport(received, "arrived 1-1.1 1d6b:0201 1"));

    Put("1-1.2.json", R"({"device": "webcam"})");
    EXPECT_TRUE(WaitForReport(received, "arrived 1-1.2 1d6b:0301 3"));
    ASSERT_TRUE(added.WaitForCount(1));
    EXPECT_EQ(added.Names(), (std::vector<std::string>{"1-1.2"}));
    EXPECT_EQ(root.Read("/sys/bus/usb/devices/1-1.2/idProduct"), "0301\n");

    // The mouse's descriptors, written out by hand.
    const std::string mouse = R"({"name": "hand-made mouse", "descriptors": {
        "device": "12 01 00 02 00 00 00 40 6b 1d 42 00 00 01 01 02 00 01",
        "configurations": ["09 02 22 00 01 01 00 a0 32  09 04 00 00 01 03 01 02 00  09 21 11 01 00 01 22 34 00  07 05 81 03 04 00 0a"],
        "strings": {"1": "Hand", "2": "Mouse"}}})";
    Put("1-1.3.json", mouse);
    EXPECT_TRUE(WaitForReport(received, "arrived 1-1.3 1d6b:0042 2"));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains("plugged hand-made mouse at 1-1.3"); }));
    std::string manufacturer, product;
    EXPECT_EQ(monitor.GetStringDescriptors({0x1d6b, 0x0042}, manufacturer, product), 0);
    EXPECT_EQ(manufacturer + " " + product, "Hand Mouse");

    fs::remove(root.Host("/sim/usb/1-1.2.json"));
    EXPECT_TRUE(WaitForReport(received, "left 1-1.2"));
    EXPECT_FALSE(root.Exists("/sys/bus/usb/devices/1-1.2"));
    EXPECT_EQ(dir.Plugged(), (std::set<std::string>{"1-1.1", "1-1.3"}));
    monitor.StopMonitor();
    early.StopMonitor();
}

// What cannot be plugged is logged and left; a stuck device reaches only
// the kernel; the directory's devices go with it.
TEST_F(ControlDir, RefusesWhatItCannotPlugAndCleansUpAtTheEnd)
{
    auto dir = std::make_unique<SimBoard::UsbControlDir>();
    const struct {
        const char* name;
        const char* json;
        const char* logged;
    } refused[] = {
        {"1-1.1.json", "{not json", "1-1.1.json: not JSON"},
        {"1-1.2.json", R"({"device": "toaster"})", "1-1.2.json: no sample device of that name"},
        {"1-1.3.json", R"({"descriptors": {"device": "12 01"}})", "1-1.3.json: the device descriptor is not 18 bytes"},
        {"1-1.4.json", R"({"descriptors": {"device": "zz"}})", "1-1.4.json: the device descriptor is not 18 bytes"},
        {"1-1.5.json", R"([1, 2])", "1-1.5.json: not a JSON object"},
        {"up.json", R"({"device": "mouse"})", "up.json: the name is no bus id"},
        {"1-1..2.json", R"({"device": "mouse"})", "1-1..2.json: the name is no bus id"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        Put(r.name, r.json);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return log.Contains(r.logged); })) << r.logged;
    }
    EXPECT_TRUE(dir->Plugged().empty());

    UsbEarlyMonitor early;
    EarlyReports added(early);
    early.StartMonitor();
    Put("1-1.6.json", R"({"device": "mouse", "stuck": true})");
    ASSERT_TRUE(added.WaitForCount(1));
    EXPECT_EQ(added.Names(), (std::vector<std::string>{"1-1.6"}));
    Put("1-1.7.json", R"({"device": "hub"})");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return dir->Plugged().size() == 2; }));
    early.StopMonitor();
    {
        UsbDeviceMonitor monitor; // present devices arrive at the start: not the stuck one
        Received received;
        monitor.SubscribeNotifyMsg({&received, &Received::Put});
        monitor.StartMonitor();
        EXPECT_EQ(Reports(received), (std::vector<std::string>{"arrived 1-1.7 1d6b:0501 0"}));
        monitor.StopMonitor();
    }

    dir.reset();
    EXPECT_FALSE(root.Exists("/sys/bus/usb/devices/1-1.6"));
    EXPECT_FALSE(root.Exists("/sys/bus/usb/devices/1-1.7"));
    EXPECT_TRUE(root.Exists("/sim/usb/1-1.7.json"));
}

// A device's input file: each completed line is one report, queued on the
// first interrupt IN endpoint or on the one it names; what cannot be sent
// is logged and dropped; a file written anew is read from its start.
TEST_F(ControlDir, LinesOfAnInputFileAreTheDevicesReports)
{
    SimBoard::UsbControlDir dir;
    Put("1-1.1.json", R"({"device": "keyboard-mouse-receiver"})");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return dir.Plugged().size() == 1; }));
    using Report = std::vector<uint8_t>;
    // Every report queued on an endpoint so far, as the device's side takes them.
    auto taken = [&](uint8_t endpoint) {
        std::vector<Report> reports;
        Report report;
        while (Host().TakeInput("1-1.1", endpoint, &report))
            reports.push_back(report);
        return reports;
    };
    auto append = [&](const std::string& text) {
        std::ofstream(root.Host("/sim/usb/1-1.1.input"), std::ios::app) << text;
        dir.Scan();
    };

    append("00 00 04 00 00 00 00 00\n82: 01 05 fb\n\n0000");
    EXPECT_EQ(taken(0x81), (std::vector<Report>{{0, 0, 4, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(taken(0x82), (std::vector<Report>{{1, 5, 0xFB}}));
    append("0000000000\r\n"); // the rest of the line written before
    EXPECT_EQ(taken(0x81), (std::vector<Report>{{0, 0, 0, 0, 0, 0, 0}}));

    const struct {
        const char* line;
        const char* logged;
    } dropped[] = {
        {"00 0", "1-1.1.input: \"00 0\" is no report in hexadecimal; dropped"},
        {"keys", "1-1.1.input: \"keys\" is no report in hexadecimal; dropped"},
        {"82:", "1-1.1.input: \"82:\" is no report in hexadecimal; dropped"},
        {"8182: 01", "1-1.1.input: \"8182: 01\" is no report in hexadecimal; dropped"},
        {"83: 01", "1-1.1.input: the device has no such interrupt IN endpoint; report dropped"},
        {"01: 01", "1-1.1.input: the device has no such interrupt IN endpoint; report dropped"},
    };
    for (const auto& d : dropped) {
        SCOPED_TRACE(d.line);
        append(std::string(d.line) + "\n");
        EXPECT_TRUE(log.Contains(d.logged)) << d.logged;
    }
    EXPECT_TRUE(taken(0x81).empty());
    EXPECT_TRUE(taken(0x82).empty());

    // Written anew: read from the start.
    root.Write("/sim/usb/1-1.1.input", "02 00 00 00 00 00 00 00\n");
    dir.Scan();
    EXPECT_EQ(taken(0x81), (std::vector<Report>{{2, 0, 0, 0, 0, 0, 0, 0}}));

    // No device there: dropped, and not sent to the next device plugged there.
    root.Write("/sim/usb/1-1.3.input", "01 02\n");
    dir.Scan();
    EXPECT_TRUE(log.Contains("1-1.3.input: no device at 1-1.3; report dropped"));
    Put("1-1.3.json", R"({"device": "mouse"})");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return dir.Plugged().count("1-1.3") == 1; }));
    Report report;
    EXPECT_FALSE(Host().TakeInput("1-1.3", 0x81, &report));
}

} // namespace
} // namespace UsbTest
