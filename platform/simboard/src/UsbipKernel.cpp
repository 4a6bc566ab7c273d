/*
 * Plays the kernel's side of USB/IP: writes to the driver files in sysfs are turned into bindings,
 * exported devices and attached ports. Dispatch hands each write to the installed instance,
 * OnWritten picks the operation by path, and the result is 0 or a positive errno. An exported
 * device is served by a UsbipStub, an attached port by a UsbipVhciDevice, and both report their
 * end through a callback. m_Lock guards the tables, and those callbacks take it too, so stubs and
 * devices must be destroyed only after it is released.
 */
#include "simboard/UsbipKernel.h"

#include "UsbipStub.h"
#include "UsbipVhciDevice.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace SimBoard {

namespace {

const std::string HOST_DRIVER = "/sys/bus/usb/drivers/usbip-host";
const std::string USB_DRIVERS = "/sys/bus/usb/drivers/";
const std::string USB_DEVICES = "/sys/bus/usb/devices/";
const std::string VHCI = "/sys/devices/platform/vhci_hcd.0";

// The instance that receives the writes. The one constructed last takes the place, and its
// destructor clears it only if no other has taken over.
struct Installed {
    std::mutex lock;
    UsbipKernel* kernel = nullptr;
};

Installed& Current()
{
    static Installed i;
    return i;
}

// Writes straight to the file below the root without going through Dispatch, so the changes made
// here do not trigger operations.
void WriteFile(const std::string& boardPath, const std::string& text)
{
    std::ofstream(Sys::Path(boardPath), std::ios::binary | std::ios::trunc) << text;
}

// A write by echo ends in a newline, so "1-1\n" has to become "1-1" before it is compared with a
// bus id.
std::string Trimmed(const std::string& text)
{
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

std::string DeviceDir(const std::string& busId) { return USB_DEVICES + busId; }

// An empty id, "." or ".." would name a directory that exists but is no device, and a slash would
// reach deeper than one entry.
bool DevicePresent(const std::string& busId)
{
    std::error_code ec;
    return !busId.empty() && busId.find('/') == std::string::npos && busId != "." && busId != ".." &&
           fs::is_directory(Sys::Path(DeviceDir(busId)), ec);
}

// The driver's name is the last part of the link's target. No link means no driver, "".
std::string DriverOf(const std::string& busId)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(Sys::Path(DeviceDir(busId) + "/driver"), ec);
    return ec ? "" : target.filename().string();
}

// Points the device's "driver" link at a driver ("" none), relative so that it
// stays below the root.
void SetDriver(const std::string& busId, const std::string& driver)
{
    std::error_code ec;
    // The entry in the devices directory is itself a link. The relative target has to be counted
    // from the real directory, or its ".." steps would lead elsewhere. A device that is gone
    // changes nothing.
    const fs::path dir = fs::canonical(Sys::Path(DeviceDir(busId)), ec);
    if (ec)
        return;
    fs::remove(dir / "driver", ec);
    if (driver.empty())
        return;
    const fs::path target = Sys::Path(USB_DRIVERS + driver);
    fs::create_directories(target, ec);
    fs::create_symlink(target.lexically_relative(dir), dir / "driver", ec);
}

} // namespace

UsbipKernel::UsbipKernel()
{
    if (Sys::Root::Get().empty()) {
        log4cpp::Category::getInstance("qrl.simboard").error("no system root: simulated usbip drivers not installed");
        // Without a root the instance is never installed, and Dispatch keeps returning 0.
        return;
    }
    std::error_code ec;
    fs::create_directories(Sys::Path(HOST_DRIVER), ec);
    fs::create_directories(Sys::Path(VHCI), ec);
    for (const char* f : {"bind", "unbind", "rebind", "match_busid"})
        WriteFile(HOST_DRIVER + "/" + f, "");
    for (const char* f : {"attach", "detach"})
        WriteFile(VHCI + "/" + f, "");
    fs::create_directories(Sys::Path(USB_DRIVERS + "usb"), ec);
    WriteFile(USB_DRIVERS + "usb/unbind", "");
    WriteFile(VHCI + "/nports", std::to_string(PORTS) + "\n");
    WriteStatus();
    // Installed last, when the files and the port table are there for the first write.
    std::lock_guard<std::mutex> g(Current().lock);
    Current().kernel = this;
}

UsbipKernel::~UsbipKernel()
{
    {
        // Dispatch holds this lock for its whole run, so taking it waits for a write in progress,
        // and none reaches this instance afterwards.
        std::lock_guard<std::mutex> g(Current().lock);
        if (Current().kernel == this)
            Current().kernel = nullptr;
    }
    // Declared outside the block below so that they are destroyed after m_Lock is released. A late
    // callback then does nothing: Unexported finds the map empty, and Ended finds a changed
    // generation.
    std::map<std::string, Exporting> exported;
    std::vector<std::unique_ptr<UsbipVhciDevice>> devices;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        exported.swap(m_Exported);
        for (VhciSlot& p : m_Ports) {
            p.generation++;
            devices.push_back(std::move(p.device));
        }
    }
    // Both sides' threads end here, without m_Lock.
}

int UsbipKernel::Dispatch(const std::string& boardPath, const std::string& text)
{
    // Writes are handled one at a time, a delayed unbind included. The mutex is not recursive, so
    // nothing called from here may come back to Dispatch.
    std::lock_guard<std::mutex> g(Current().lock);
    return Current().kernel ? Current().kernel->OnWritten(boardPath, text) : 0;
}

int UsbipKernel::OnWritten(const std::string& boardPath, const std::string& text)
{
    // Has to come before the general unbind case, which would also match "usbip-host/unbind" but
    // would leave the stub and its files behind.
    if (boardPath.compare(0, HOST_DRIVER.size() + 1, HOST_DRIVER + "/") == 0)
        return Driver(boardPath.substr(HOST_DRIVER.size() + 1), Trimmed(text));
    const std::string unbind = "/unbind";
    if (boardPath.compare(0, USB_DRIVERS.size(), USB_DRIVERS) == 0 && boardPath.size() > USB_DRIVERS.size() + unbind.size() &&
        boardPath.compare(boardPath.size() - unbind.size(), unbind.size(), unbind) == 0) {
        // Any other driver lets a device of its own go.
        const std::string driver =
            boardPath.substr(USB_DRIVERS.size(), boardPath.size() - USB_DRIVERS.size() - unbind.size());
        const std::string busId = Trimmed(text);
        std::lock_guard<std::mutex> g(m_Lock);
        // A driver can only let go of a device it has: "1-1" written to "usb/unbind" gives ENODEV
        // while usbip-host holds it.
        if (!DevicePresent(busId) || DriverOf(busId) != driver)
            return ENODEV;
        SetDriver(busId, "");
        return 0;
    }
    if (boardPath == VHCI + "/attach")
        return Attach(text);
    if (boardPath == VHCI + "/detach")
        return Detach(text);
    const std::string suffix = "/usbip_sockfd";
    if (boardPath.compare(0, USB_DEVICES.size(), USB_DEVICES) == 0 && boardPath.size() > suffix.size() &&
        boardPath.compare(boardPath.size() - suffix.size(), suffix.size(), suffix) == 0)
        return Export(boardPath.substr(USB_DEVICES.size(), boardPath.size() - USB_DEVICES.size() - suffix.size()),
                      Trimmed(text));
    return 0;
}

int UsbipKernel::Driver(const std::string& op, const std::string& busId)
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Handled before the check for the device, so an id can be listed before anything is
        // plugged there. "add 1-1" yields "1-1" from position 4.
        if (op == "match_busid") {
            const std::string id = busId.size() > 4 ? busId.substr(4) : "";
            if (busId.compare(0, 4, "add ") == 0 && !id.empty())
                m_Matched.insert(id);
            else if (busId.compare(0, 4, "del ") == 0 && !id.empty())
                m_Matched.erase(id);
            else
                return EINVAL;
            std::string list;
            for (const std::string& m : m_Matched)
                list += m + " ";
            WriteFile(HOST_DRIVER + "/match_busid", list.empty() ? "" : list + "\n");
            return 0;
        }
        if (!DevicePresent(busId))
            return ENODEV;
        if (op == "bind") {
            // Binding takes two earlier steps: the id was added to match_busid, and the previous
            // driver was unbound.
            if (!m_Matched.count(busId) || !DriverOf(busId).empty())
                return ENODEV;
            SetDriver(busId, "usbip-host");
            // Status 1 means available and 2, written by Export, in use. Both files exist only
            // while usbip-host has the device.
            WriteFile(DeviceDir(busId) + "/usbip_status", "1\n");
            WriteFile(DeviceDir(busId) + "/usbip_sockfd", "");
            return 0;
        }
        if (op == "rebind") {
            if (!DriverOf(busId).empty())
                return 0;
            SetDriver(busId, "usb");
            return 0;
        }
        if (op != "unbind")
            return 0;
        if (DriverOf(busId) != "usbip-host")
            return ENODEV;
        // The delay is used up by one unbind. The lock is dropped before sleeping, so queries such
        // as Serving still answer meanwhile.
        delay = m_UnbindDelay;
        m_UnbindDelay = std::chrono::milliseconds(0);
    }
    // The write returns only once the driver let the device go (and its
    // connection ended).
    std::this_thread::sleep_for(delay);
    // Declared before the guard so that it is destroyed after the unlock. Its destructor joins a
    // thread that may be waiting for m_Lock in Unexported; joining it under the lock would never
    // end.
    std::unique_ptr<UsbipStub> stub;
    std::lock_guard<std::mutex> g(m_Lock);
    SetDriver(busId, "");
    std::error_code ec;
    fs::remove(Sys::Path(DeviceDir(busId) + "/usbip_status"), ec);
    fs::remove(Sys::Path(DeviceDir(busId) + "/usbip_sockfd"), ec);
    auto it = m_Exported.find(busId);
    if (it != m_Exported.end()) {
        stub = std::move(it->second.stub);
        // With the entry gone, the stub's last callback finds nothing and does not write the
        // removed status file again.
        m_Exported.erase(it);
    }
    return 0;
}

int UsbipKernel::Export(const std::string& busId, const std::string& text)
{
    std::unique_ptr<UsbipStub> finished;
    std::lock_guard<std::mutex> g(m_Lock);
    if (!DevicePresent(busId) || DriverOf(busId) != "usbip-host")
        return ENODEV;
    auto it = m_Exported.find(busId);
    // A stub whose connection ended stays in the map until a new export or an unbind, so only one
    // that still serves blocks the device.
    if (it != m_Exported.end() && it->second.stub && it->second.stub->Serving())
        return EINVAL;
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    // The whole text has to be a number: "7" passes, while "7x", "-1" and an empty text give
    // EINVAL.
    if (text.empty() || *end != '\0' || fd < 0 || fd > 1 << 20)
        return EINVAL;
    // A descriptor of our own on the same connection, so the writer may close its number. The stub
    // owns this one and closes it.
    const int held = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return EBADF;
    if (it != m_Exported.end())
        finished = std::move(it->second.stub);
    Exporting& e = m_Exported[busId];
    e.written = static_cast<int>(fd);
    e.serving = true;
    // Counted across all exports, so a number never returns, even when an unbind dropped the entry
    // in between. A callback of an older connection cannot match the new entry.
    const unsigned generation = e.generation = ++m_Exports;
    e.stub = std::make_unique<UsbipStub>(busId, held,
                                         [this, busId, generation] { Unexported(busId, generation); });
    // A connection that ends at once waits in Unexported for m_Lock, so its "1" comes after this
    // "2".
    WriteFile(DeviceDir(busId) + "/usbip_status", "2\n");
    return 0;
}

// The connection of an exported device ended: it is available again, unless
// a newer connection took it since.
void UsbipKernel::Unexported(const std::string& busId, unsigned generation)
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Exported.find(busId);
    if (it == m_Exported.end() || it->second.generation != generation)
        return;
    // The stub stays in place: this runs on its own thread, which cannot join itself.
    it->second.serving = false;
    if (DevicePresent(busId) && DriverOf(busId) == "usbip-host")
        WriteFile(DeviceDir(busId) + "/usbip_status", "1\n");
}

int UsbipKernel::Attach(const std::string& text)
{
    int port = -1, sockfd = -1;
    unsigned devid = 0, speed = 0;
    // All four numbers are required. Ports in the lower half take speeds 1 to 4 and those in the
    // upper half only speed 5, so with 16 ports speed 5 would need port 8 or higher.
    if (std::sscanf(text.c_str(), "%d %d %u %u", &port, &sockfd, &devid, &speed) != 4 || port < 0 ||
        port >= PORTS || sockfd < 0 || speed < 1 || speed > 5 || (port >= PORTS / 2) != (speed == 5))
        return EINVAL;
    std::unique_ptr<UsbipVhciDevice> finished;
    std::lock_guard<std::mutex> g(m_Lock);
    VhciSlot& p = m_Ports[port];
    if (p.state.used)
        return EBUSY;
    // The kernel takes its own reference to the connection: a stream socket.
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(sockfd, SOL_SOCKET, SO_TYPE, &type, &length) < 0 || type != SOCK_STREAM)
        return EINVAL;
    const int held = ::fcntl(sockfd, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return EINVAL;
    // A device that departed on its own is still in the slot. It is moved out here and destroyed
    // after the unlock.
    finished = std::move(p.device);
    p.state = {true, sockfd, devid, speed};
    const unsigned generation = ++p.generation;
    // Port 0 shows its device as "3-1", the same name that WriteStatus prints.
    p.device = std::make_unique<UsbipVhciDevice>("3-" + std::to_string(port + 1), held, devid,
                                                 [this, port, generation] { Ended(port, generation); });
    WriteStatus();
    return 0;
}

int UsbipKernel::Detach(const std::string& text)
{
    int port = -1;
    if (std::sscanf(text.c_str(), "%d", &port) != 1 || port < 0 || port >= PORTS)
        return EINVAL;
    std::unique_ptr<UsbipVhciDevice> device;
    std::lock_guard<std::mutex> g(m_Lock);
    VhciSlot& p = m_Ports[port];
    if (!p.state.used)
        return EINVAL;
    p.state = VhciPort();
    // Makes the callback of the detached connection stale, so it cannot free a port that was
    // attached again since. The device itself is destroyed after the unlock.
    p.generation++;
    device = std::move(p.device);
    WriteStatus();
    return 0;
}

// The device of a port departed on its own (the connection ended): the port
// is free again, unless it was detached (or attached anew) meanwhile.
void UsbipKernel::Ended(int port, unsigned generation)
{
    std::lock_guard<std::mutex> g(m_Lock);
    VhciSlot& p = m_Ports[port];
    if (p.generation != generation)
        return;
    // Only the state is cleared; the device object waits in the slot for the next Attach or the
    // destructor.
    p.state = VhciPort();
    WriteStatus();
}

// The kernel's table: hub, port, status (4 free, 6 used), speed, device id,
// socket and the local bus id of the device the port shows.
void UsbipKernel::WriteStatus()
{
    std::ostringstream s;
    s << "hub port sta spd dev      sockfd local_busid\n";
    for (int p = 0; p < PORTS; ++p) {
        const VhciPort& v = m_Ports[p].state;
        char line[96];
        // Port 0 with socket 5, device id 65538 and speed 3 gives "hs  0000 006 003 00010002
        // 000005 3-1".
        if (v.used)
            std::snprintf(line, sizeof line, "%s  %04d %03d %03u %08x %06d 3-%d\n", p < PORTS / 2 ? "hs" : "ss", p, 6,
                          v.speed, v.devid, v.sockfd, p + 1);
        else
            std::snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", p < PORTS / 2 ? "hs" : "ss",
                          p, 4);
        s << line;
    }
    WriteFile(VHCI + "/status", s.str());
}

// The number as the writer gave it, not our duplicate. It stays after the connection ended, until
// an unbind; -1 when there is no export.
int UsbipKernel::ExportedSocket(const std::string& busId) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Exported.find(busId);
    return it == m_Exported.end() ? -1 : it->second.written;
}

bool UsbipKernel::Serving(const std::string& busId) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Exported.find(busId);
    return it != m_Exported.end() && it->second.serving;
}

UsbipKernel::VhciPort UsbipKernel::Port(int port) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    // A port out of range reads as a free one.
    return port >= 0 && port < PORTS ? m_Ports[port].state : VhciPort();
}

std::set<std::string> UsbipKernel::MatchedBusIds() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Matched;
}

// Applies to the next usbip-host unbind that passes its checks; one that fails with ENODEV leaves
// it pending.
void UsbipKernel::DelayNextUnbind(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_UnbindDelay = delay;
}

} // namespace SimBoard
