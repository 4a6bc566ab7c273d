/*
 * Turns a device's USB descriptors into the udev records, sysfs files, sound card and video nodes
 * that go with a plugged device. Both entry points build the same list from the descriptors, the
 * device first and its interfaces after it. Publish then writes files, sends add events and adds
 * the card and camera; Withdraw takes them back, working out the list again instead of keeping it.
 * Withdraw therefore needs the same bus id, descriptors, bus and address that Publish was given.
 */
#include "UsbKernelView.h"

#include "simboard/SoundCards.h"
#include "simboard/Udev.h"
#include "simboard/V4l2Dev.h"
#include "sys/Root.h"

#include <libusb.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace SimBoard {
namespace UsbKernelView {

namespace {

namespace fs = std::filesystem;

const char USB_DRIVERS[] = "/sys/bus/usb/drivers/";
const char USB_DEVICES[] = "/sys/bus/usb/devices/";

// The digits are a minimum width: 0x1d gives "001d" with 4 and "1d" with 1. The PRODUCT property
// uses 1 to stay free of leading zeros.
std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// Little endian, as USB descriptors are: bytes 34 12 give 0x1234. A field that runs past the end
// reads as 0, so a short descriptor still makes a record.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}

struct Interface {
    uint8_t number, cls, subClass, protocol;
};

// The first alternate setting of every interface of the first configuration.
std::vector<Interface> Interfaces(const UsbDeviceSpec& spec, uint8_t& configValue)
{
    std::vector<Interface> found;
    configValue = 1;
    if (spec.configurations.empty()) return found;
    const std::vector<uint8_t>& c = spec.configurations.front();
    // Byte 5 of a configuration descriptor is its value, which becomes part of the interface
    // names; 1 stands in when the descriptor is too short.
    if (c.size() >= LIBUSB_DT_CONFIG_SIZE) configValue = c[5];
    // Each descriptor starts with its own length, then its type, so a 9-byte configuration header
    // leads to offset 9. A length below 2 ends the walk; a length of 0 would otherwise never
    // advance.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] != LIBUSB_DT_INTERFACE || c[at] < LIBUSB_DT_INTERFACE_SIZE || at + LIBUSB_DT_INTERFACE_SIZE > c.size())
            continue;
        // Byte 3 is the alternate setting. Taking only 0 gives one record per interface even when
        // it has several settings.
        if (c[at + 3] == 0) found.push_back({c[at + 2], c[at + 5], c[at + 6], c[at + 7]});
    }
    return found;
}

// The callers rely on the order: front() is the device, and the interfaces follow in descriptor
// order.
std::vector<UdevRecord> Records(const std::string& busId, const UsbDeviceSpec& spec, uint8_t bus, uint8_t address)
{
    const std::vector<uint8_t>& d = spec.device;
    const auto byte = [&](size_t at) -> unsigned { return at < d.size() ? d[at] : 0; };
    const auto text = [&](size_t at) {
        // The descriptor holds the number of a string, not its text. Number 0 means no string, and
        // a number without an entry also gives "".
        auto it = spec.strings.find(static_cast<uint8_t>(byte(at)));
        return byte(at) && it != spec.strings.end() ? it->second : std::string();
    };
    UdevRecord device;
    device.syspath = DevicePath(busId);
    device.subsystem = "usb";
    device.devtype = "usb_device";
    device.devnode = NodePath(bus, address);
    device.driver = "usb";
    // The attributes follow sysfs, with ids as padded hex and busnum in plain decimal ("1"), while
    // the BUSNUM property below is padded ("001").
    device.attributes = {{"idVendor", Hex(Le16(d, 8), 4)},     {"idProduct", Hex(Le16(d, 10), 4)},
                         {"bcdDevice", Hex(Le16(d, 12), 4)},   {"bDeviceClass", Hex(byte(4), 2)},
                         {"bDeviceSubClass", Hex(byte(5), 2)}, {"bDeviceProtocol", Hex(byte(6), 2)},
                         {"busnum", std::to_string(bus)},      {"devnum", std::to_string(address)}};
    if (!text(14).empty()) device.attributes["manufacturer"] = text(14);
    if (!text(15).empty()) device.attributes["product"] = text(15);
    device.properties["PRODUCT"] = Hex(Le16(d, 8), 1) + "/" + Hex(Le16(d, 10), 1) + "/" + Hex(Le16(d, 12), 1);
    char number[8];
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(bus));
    device.properties["BUSNUM"] = number;
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(address));
    device.properties["DEVNUM"] = number;

    // This copies the device, so its properties have to be complete by now; later changes would
    // not reach the list.
    std::vector<UdevRecord> records{device};
    uint8_t configValue = 1;
    for (const Interface& i : Interfaces(spec, configValue)) {
        UdevRecord r;
        // For device "1-1", configuration 1 and interface 0 the last directory is "1-1:1.0".
        r.syspath = device.syspath + "/" + busId + ":" + std::to_string(configValue) + "." + std::to_string(i.number);
        r.subsystem = "usb";
        r.devtype = "usb_interface";
        r.attributes = {{"bInterfaceNumber", Hex(i.number, 2)},
                        {"bInterfaceClass", Hex(i.cls, 2)},
                        {"bInterfaceSubClass", Hex(i.subClass, 2)},
                        {"bInterfaceProtocol", Hex(i.protocol, 2)}};
        // INTERFACE is decimal where the attributes are hex: a video control interface has "0e"
        // and "01" above but "14/1/0" here when its protocol is 0.
        r.properties = {{"PRODUCT", device.properties["PRODUCT"]},
                        {"INTERFACE", std::to_string(i.cls) + "/" + std::to_string(i.subClass) + "/" +
                                          std::to_string(i.protocol)}};
        records.push_back(r);
    }
    return records;
}

bool Rooted() { return !Sys::Root::Get().empty(); }

// The sysfs path of the video control interface (class 0x0e, subclass 1), "" when none.
std::string CameraInterface(const std::vector<UdevRecord>& records)
{
    // The device's own record lacks these attributes and is passed over. The comparison is on
    // text, so it depends on the two lower-case hex digits that Records writes. The first match
    // wins.
    for (const UdevRecord& r : records) {
        auto cls = r.attributes.find("bInterfaceClass");
        auto sub = r.attributes.find("bInterfaceSubClass");
        if (cls != r.attributes.end() && sub != r.attributes.end() && cls->second == "0e" && sub->second == "01")
            return r.syspath;
    }
    return "";
}

// Replaces the whole content. A stream does not create directories and a failed open goes
// unreported, so the directory has to exist first.
void WriteFile(const std::string& boardPath, const std::string& content)
{
    std::ofstream(Sys::Path(boardPath)) << content;
}

// A link at a board path to another board path, relative so that it stays
// below the system root.
void Link(const std::string& boardLink, const std::string& boardTarget)
{
    std::error_code ec;
    const fs::path link(boardLink);
    // Creating a link fails when the name is taken, so an old one goes first. For
    // "/sys/bus/usb/devices/1-1" the target becomes
    // "../../../devices/platform/xhci-hcd.0/usb1/1-1".
    fs::remove(Sys::Path(boardLink), ec);
    fs::create_symlink(fs::path(boardTarget).lexically_relative(link.parent_path()), Sys::Path(boardLink), ec);
}

void WriteSysfs(const UdevRecord& r)
{
    std::error_code ec;
    fs::create_directories(Sys::Path(r.syspath), ec);
    for (const auto& [name, value] : r.attributes)
        WriteFile(r.syspath + "/" + name, value + "\n");
    // Only the device's record names a driver; interfaces get no "driver" link.
    if (!r.driver.empty()) {
        fs::create_directories(Sys::Path(USB_DRIVERS + r.driver), ec);
        Link(r.syspath + "/driver", USB_DRIVERS + r.driver);
    }
    fs::create_directories(Sys::Path(USB_DEVICES), ec);
    // The link is named after the last directory, "1-1" or "1-1:1.0", which is how UsbipKernel
    // finds a device by its bus id.
    Link(USB_DEVICES + fs::path(r.syspath).filename().string(), r.syspath);
}

} // namespace

std::string DevicePath(const std::string& busId)
{
    // atoi stops at the dash, so "3-1" gives 3. Bus 3 is the one whose devices UsbipKernel
    // attaches, and it lies below that file's vhci_hcd.0 directory.
    const int bus = std::atoi(busId.c_str());
    std::string path = std::string("/sys/devices/platform/") + (bus == 3 ? "vhci_hcd.0" : "xhci-hcd.0") + "/usb" +
                       std::to_string(bus);
    // "1-1.2.3": "1-1", "1-1.2", "1-1.2.3".
    for (size_t at = busId.find('-'); at != std::string::npos; at = busId.find('.', at + 1)) {
        // Each round appends the id up to the next dot. "1-1.2" adds "/1-1", then "/1-1.2"; an id
        // without a dash adds nothing after "usb<bus>".
        const size_t end = busId.find('.', at + 1);
        path += "/" + busId.substr(0, end);
        if (end == std::string::npos) break;
    }
    return path;
}

// Bus 1 and address 5 give "/dev/bus/usb/001/005". Three digits are enough for any uint8_t.
std::string NodePath(uint8_t bus, uint8_t address)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(bus),
                  static_cast<unsigned>(address));
    return path;
}

void Publish(const std::string& busId, const UsbDeviceSpec& spec, uint8_t bus, uint8_t address,
             const std::shared_ptr<UsbRemoteInput>& remote)
{
    const std::vector<UdevRecord> records = Records(busId, spec, bus, address);
    // The files come before the events, so a listener that acts on "add" finds the attributes in
    // place.
    if (Rooted()) {
        for (const UdevRecord& r : records)
            WriteSysfs(r);
        std::error_code ec;
        fs::create_directories(fs::path(Sys::Path(records.front().devnode)).parent_path(), ec);
        WriteFile(records.front().devnode, "");
    }
    // The kernel announces the device before its interfaces, then the
    // audio driver's card on the first interface.
    for (const UdevRecord& r : records)
        Udev::Instance().Add(r);
    SoundCardSpec card;
    // The size check guards records[1], as a device without a readable configuration has only its
    // own record.
    if (records.size() > 1 && SoundCards::UsbAudioCard(spec, records[1].syspath, card))
        SoundCards::Instance().Add(card);
    // A camera's driver then makes its video nodes; a remote camera's
    // frames come from where its transfers are carried.
    const std::string camera = CameraInterface(records);
    // Stays empty for a local device. The weak pointer below keeps the camera from holding the
    // remote alive; once the remote is gone, the call does nothing.
    V4l2Dev::StreamFn stream;
    if (remote)
        stream = [source = std::weak_ptr<UsbRemoteInput>(remote)](const std::string& node, bool on,
                                                                    const v4l2_pix_format& format, uint32_t interval) {
            if (auto r = source.lock())
                r->StreamVideo(node, on, format.pixelformat, format.width, format.height, interval);
        };
    // A camera needs both a video control interface and a list of formats.
    if (!spec.videoFormats.empty() && !camera.empty())
        V4l2Dev::Instance().AddCamera(camera, Le16(spec.device, 8), Le16(spec.device, 10), spec.videoFormats,
                                      stream);
}

void Withdraw(const std::string& busId, const UsbDeviceSpec& spec, uint8_t bus, uint8_t address)
{
    const std::vector<UdevRecord> records = Records(busId, spec, bus, address);
    // The card was added at an interface's path, which lies below the device's, so the device's
    // path is enough to find it.
    SoundCards::Instance().RemoveBelow(records.front().syspath);
    const std::string camera = CameraInterface(records);
    if (!camera.empty())
        V4l2Dev::Instance().RemoveCameras(camera);
    // The interfaces go first.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        Udev::Instance().Remove(it->syspath);
    if (!Rooted()) return;
    std::error_code ec;
    // These links lie outside the device's directory, so remove_all below would not reach them.
    for (const UdevRecord& r : records)
        fs::remove(Sys::Path(USB_DEVICES + fs::path(r.syspath).filename().string()), ec);
    fs::remove_all(Sys::Path(records.front().syspath), ec);
    fs::remove(Sys::Path(records.front().devnode), ec);
}

} // namespace UsbKernelView
} // namespace SimBoard
