/*
 * Turns sysfs text into device and port records and writes commands back as text. On the exporting
 * side the operations in host_driver scan the USB devices directory into a linked list they own,
 * and usbip_export_device passes a socket for one entry. On the attaching side
 * usbip_vhci_driver_open takes a snapshot of the ports, the free-port search reads it and an
 * attach marks it, so the open comes before the search. Writes of both sides go through
 * write_sysfs_attribute. Nothing here locks the list or the snapshot.
 */
#include "usbip/libusbip.h"

#include "simboard/SysfsGpio.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A missing or unreadable attribute gives an empty string, the same as an empty one, so callers
// treat both as "no value".
std::string ReadAttribute(const std::string& boardPath)
{
    std::ifstream in(Sys::Path(boardPath), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

// The whole text must be a number: "12" in base 10 gives 12, while "12x" or an empty text gives
// the fallback.
unsigned long Number(const std::string& text, int base, unsigned long fallback)
{
    if (text.empty())
        return fallback;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    return *end == '\0' ? v : fallback;
}

// Takes the sysfs speed in Mbit/s. Whatever is not listed, "480" and an empty text included,
// counts as high speed.
uint32_t Speed(const std::string& text)
{
    if (text == "1.5") return USB_SPEED_LOW;
    if (text == "12") return USB_SPEED_FULL;
    if (text == "5000" || text == "10000" || text == "20000") return USB_SPEED_SUPER;
    return USB_SPEED_HIGH;
}

// The driver's name is the last component of the device's "driver" link; a device without a driver
// has no link and gives an empty string.
std::string DriverOf(const std::string& boardDir)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(Sys::Path(boardDir + "/driver"), ec);
    return ec ? "" : target.filename().string();
}

// The record of the device at a bus id, read from its sysfs attributes.
bool ReadDevice(const std::string& busId, usbip_usb_device& d)
{
    const std::string dir = std::string(USBIP_USB_DEVICES_PATH) + "/" + busId;
    std::error_code ec;
    // The bus directory holds links; the resolved path is the device's real place in the tree, and
    // a bus id that has vanished fails here.
    const fs::path real = fs::canonical(Sys::Path(dir), ec);
    if (ec)
        return false;
    // Clears the whole record, so the unused tails of the two text fields are zero when it
    // travels.
    std::memset(&d, 0, sizeof d);
    std::string path = real.string();
    const std::string& root = Sys::Root::Get();
    // Cuts off the system root, so that the record carries the board path: with root "/tmp/b",
    // "/tmp/b/sys/devices/x" becomes "/sys/devices/x".
    if (!root.empty() && path.compare(0, root.size(), root) == 0)
        path = path.substr(root.size());
    std::snprintf(d.path, sizeof d.path, "%s", path.c_str());
    std::snprintf(d.busid, sizeof d.busid, "%s", busId.c_str());
    d.busnum = static_cast<uint32_t>(Number(ReadAttribute(dir + "/busnum"), 10, 0));
    d.devnum = static_cast<uint32_t>(Number(ReadAttribute(dir + "/devnum"), 10, 0));
    d.speed = Speed(ReadAttribute(dir + "/speed"));
    d.idVendor = static_cast<uint16_t>(Number(ReadAttribute(dir + "/idVendor"), 16, 0));
    d.idProduct = static_cast<uint16_t>(Number(ReadAttribute(dir + "/idProduct"), 16, 0));
    d.bcdDevice = static_cast<uint16_t>(Number(ReadAttribute(dir + "/bcdDevice"), 16, 0));
    d.bDeviceClass = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bDeviceClass"), 16, 0));
    d.bDeviceSubClass = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bDeviceSubClass"), 16, 0));
    d.bDeviceProtocol = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bDeviceProtocol"), 16, 0));
    d.bConfigurationValue = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bConfigurationValue"), 10, 1));
    d.bNumConfigurations = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bNumConfigurations"), 10, 1));
    unsigned interfaces = 0;
    // Interfaces are subdirectories named after the bus id and a colon. For "1-1" the prefix
    // "1-1:" matches "1-1:1.0" but not the child device "1-1.2". The count serves only when
    // bNumInterfaces gives no number.
    for (const auto& e : fs::directory_iterator(real, ec))
        if (e.path().filename().string().compare(0, busId.size() + 1, busId + ":") == 0)
            ++interfaces;
    d.bNumInterfaces = static_cast<uint8_t>(Number(ReadAttribute(dir + "/bNumInterfaces"), 10, interfaces));
    return true;
}

void FreeList(usbip_host_driver* h)
{
    while (h->edev_list) {
        usbip_exported_device* next = h->edev_list->next;
        delete h->edev_list;
        h->edev_list = next;
    }
    h->ndevs = 0;
}

// Rebuilds the list from nothing, so pointers to entries of an earlier scan are invalid
// afterwards.
int Refresh(usbip_host_driver* h)
{
    FreeList(h);
    std::error_code ec;
    if (!fs::exists(Sys::Path(USBIP_USB_DEVICES_PATH), ec))
        return 0; // no USB device at all
    fs::directory_iterator it(Sys::Path(USBIP_USB_DEVICES_PATH), ec);
    if (ec)
        return -1;
    // Points at the link to fill next, first the head and then the last entry's next, so entries
    // are appended without walking the list.
    usbip_exported_device** tail = &h->edev_list;
    for (const auto& e : it) {
        const std::string busId = e.path().filename().string();
        // A colon marks an interface rather than a device; of the devices, only those bound to
        // usbip-host are listed.
        if (busId.find(':') != std::string::npos ||
            DriverOf(std::string(USBIP_USB_DEVICES_PATH) + "/" + busId) != "usbip-host")
            continue;
        auto* edev = new usbip_exported_device();
        if (!ReadDevice(busId, edev->udev)) {
            delete edev;
            continue;
        }
        *tail = edev;
        tail = &edev->next;
        ++h->ndevs;
    }
    return 0;
}

int Open(usbip_host_driver* h)
{
    h->ndevs = 0;
    h->edev_list = nullptr;
    return Refresh(h);
}

void Close(usbip_host_driver* h) { FreeList(h); }

// Storage of the port snapshot; vhci_driver points here while the driver is open and is null
// otherwise.
usbip_vhci_driver g_Vhci;

} // namespace

usbip_host_driver host_driver = {0, nullptr, {Open, Close, Refresh}};
usbip_vhci_driver* vhci_driver = nullptr;

int write_sysfs_attribute(const char* attr_path, const char* new_value, size_t len)
{
    const int fd = ::open(Sys::Path(attr_path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = ::write(fd, new_value, len);
    } while (n < 0 && errno == EINTR);
    // Closing may change errno, so the value left by the write is kept for the caller.
    const int saved = errno;
    ::close(fd);
    // An attribute has to be taken in one write; a short count is a failure too and, having no
    // errno of its own, is reported as EIO.
    if (n != static_cast<ssize_t>(len)) {
        errno = n < 0 ? saved : EIO;
        return -1;
    }
    // The simulated kernel sees the value only after the file took it, and its refusal becomes
    // errno just as a failed write would.
    if (Sys::IsSimulated()) {
        const int refused = SimBoard::Sysfs::Written(attr_path, std::string(new_value, len));
        if (refused) {
            errno = refused;
            return -1;
        }
    }
    return 0;
}

// Goes on only while usbip_status reads "1". The socket is passed as its descriptor number in
// decimal, which has a meaning only in the process that holds it.
int usbip_export_device(usbip_exported_device* edev, int sockfd)
{
    if (!edev)
        return -1;
    const std::string dir = std::string(USBIP_USB_DEVICES_PATH) + "/" + edev->udev.busid;
    if (ReadAttribute(dir + "/usbip_status") != "1")
        return -1;
    const std::string fd = std::to_string(sockfd);
    return write_sysfs_attribute((dir + "/usbip_sockfd").c_str(), fd.c_str(), fd.size());
}

int usbip_vhci_driver_open(void)
{
    const std::string nports = ReadAttribute(std::string(USBIP_VHCI_PATH) + "/nports");
    std::ifstream status(Sys::Path(std::string(USBIP_VHCI_PATH) + "/status"));
    const long count = static_cast<long>(Number(nports, 10, 0));
    // Checked before the snapshot is touched, so a failed open leaves an earlier one as it was.
    // The upper bound keeps the count within the idev array.
    if (nports.empty() || !status || count <= 0 || count > USBIP_VHCI_MAX_PORTS)
        return -1;
    g_Vhci = usbip_vhci_driver();
    g_Vhci.nports = static_cast<int>(count);
    // Ports start out free; one without a readable row in the status file therefore stays free.
    for (int p = 0; p < g_Vhci.nports; ++p) {
        g_Vhci.idev[p].port = static_cast<uint8_t>(p);
        g_Vhci.idev[p].status = VDEV_ST_NULL;
    }
    std::string line;
    std::getline(status, line); // the header
    while (std::getline(status, line)) {
        char hub[4], busid[SYSFS_BUS_ID_SIZE];
        int port, sta, sockfd;
        unsigned spd, devid;
        // A row needs all seven fields and a port below nports, otherwise it is skipped. The
        // device id is hexadecimal here, though an attach writes it in decimal; the widths leave
        // room for the terminators.
        if (std::sscanf(line.c_str(), "%3s %d %d %u %x %d %31s", hub, &port, &sta, &spd, &devid, &sockfd, busid) != 7 ||
            port < 0 || port >= g_Vhci.nports)
            continue;
        usbip_imported_device& d = g_Vhci.idev[port];
        d.status = static_cast<uint32_t>(sta);
        d.speed = spd;
        d.devid = devid;
        std::snprintf(d.local_busid, sizeof d.local_busid, "%s", busid);
    }
    vhci_driver = &g_Vhci;
    return 0;
}

void usbip_vhci_driver_close(void) { vhci_driver = nullptr; }

int usbip_vhci_get_free_port(uint32_t speed)
{
    if (!vhci_driver)
        return -1;
    // The first half of the ports is high speed, the second super speed.
    const int half = vhci_driver->nports / 2;
    // With 16 ports, half is 8: a super speed device searches ports 8 to 15, any other speed 0 to
    // 7. The result is not reserved, so another attach may still take the port first.
    for (int p = 0; p < vhci_driver->nports; ++p) {
        if ((p >= half) != (speed == USB_SPEED_SUPER))
            continue;
        if (vhci_driver->idev[p].status == VDEV_ST_NULL)
            return p;
    }
    return -1;
}

int usbip_vhci_attach_device(uint8_t port, int sockfd, uint8_t busnum, uint8_t devnum, uint32_t speed)
{
    // Bus number in the upper half, device number in the lower: bus 1, device 2 gives 65538. With
    // port 0, socket 7 and high speed (3) the text written is "0 7 65538 3".
    const unsigned devid = (static_cast<unsigned>(busnum) << 16) | devnum;
    char value[64];
    const int n = std::snprintf(value, sizeof value, "%u %d %u %u", port, sockfd, devid, speed);
    const int ret = write_sysfs_attribute(USBIP_VHCI_PATH "/attach", value, static_cast<size_t>(n));
    // Taken by us, or by another attach since the driver was opened (EBUSY):
    // either way the next search for a free port passes it by.
    if ((ret == 0 || errno == EBUSY) && vhci_driver && port < vhci_driver->nports)
        vhci_driver->idev[port].status = VDEV_ST_USED;
    return ret;
}

// Leaves the port's status in the snapshot unchanged; a new usbip_vhci_driver_open is needed
// before the search can see the port as free.
int usbip_vhci_detach_device(uint8_t port)
{
    char value[16];
    const int n = std::snprintf(value, sizeof value, "%u", port);
    return write_sysfs_attribute(USBIP_VHCI_PATH "/detach", value, static_cast<size_t>(n));
}

int usbip_vhci_get_remote_info(uint8_t port, char* host, size_t host_len, char* busid, size_t busid_len, int* sockfd)
{
    char path[64];
    std::snprintf(path, sizeof path, USBIP_VHCI_STATE_PATH "/port%u", port);
    std::ifstream in(Sys::Path(path));
    std::string line;
    // Reaching the end of the file while reading the line means its line end is missing, so the
    // record may be only partly written and is refused.
    if (!in || !std::getline(in, line) || in.eof())
        return -1; // no record, or one without its line end
    std::istringstream fields(line);
    std::string h, service, b;
    int fd = -1;
    // A text as long as its buffer is refused rather than cut, as the terminator needs a place: a
    // host_len of 16 takes 15 characters. The outputs are written only after these checks. The
    // second field is read just to get past it.
    if (!(fields >> h >> service >> b >> fd) || h.size() >= host_len || b.size() >= busid_len)
        return -1;
    std::snprintf(host, host_len, "%s", h.c_str());
    std::snprintf(busid, busid_len, "%s", b.c_str());
    *sockfd = fd;
    return 0;
}

const char* usbip_op_common_status_string(int status)
{
    switch (status) {
    case ST_OK: return "Request Completed Successfully";
    case ST_NA: return "Request Not Available";
    case ST_DEV_BUSY: return "Device Busy - Exported";
    case ST_DEV_ERR: return "Device in error state";
    case ST_NODEV: return "Device not found";
    case ST_ERROR: return "Unexpected response";
    default: return "Unknown Op Common Status";
    }
}
