// The exporting side's binding: a device leaves its own driver and goes to
// usbip-host (and back).

#include "usbip.h"
#include "usbip_common.h"

#include "usb/udev_backend.h"
#include "usbip/libusbip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Result of unbind_other. Only UNBIND_ST_OK lets a bind go on; the middle value is kept apart so
// that usbip_bind_device can report a device that is already exported differently from one that
// could not be freed.
enum unbind_status { UNBIND_ST_OK, UNBIND_ST_USBIP_HOST, UNBIND_ST_FAILED };

const char USBIP_HOST_DRV_NAME[] = "usbip-host";

// The udev context and the device of a bus id, released together.
class UdevDevice {
public:
    // A failed lookup does not throw: Get() then returns null, whether the context or the device
    // was missing, so callers test Get() before any other use.
    explicit UdevDevice(const char* busid) : m_Udev(UdevBackend::New())
    {
        if (m_Udev)
            m_Device = UdevBackend::DeviceNewFromSubsystemSysname(m_Udev, "usb", busid);
    }
    // The device goes before the context it was looked up in. Either may be null when the
    // constructor got only part of the way.
    ~UdevDevice()
    {
        if (m_Device)
            UdevBackend::DeviceUnref(m_Device);
        if (m_Udev)
            UdevBackend::Unref(m_Udev);
    }
    // A copy would release the same two references a second time.
    UdevDevice(const UdevDevice&) = delete;
    UdevDevice& operator=(const UdevDevice&) = delete;
    udev_device* Get() const { return m_Device; }

private:
    udev* m_Udev;
    udev_device* m_Device = nullptr;
};

// Writes the text without its terminator. Callers treat a negative result as failure.
int WriteText(const std::string& path, const char* text)
{
    return write_sysfs_attribute(path.c_str(), text, std::strlen(text));
}

// Frees the device from whatever driver holds it. A device with no driver counts as freed, and one
// held by usbip-host is left alone and reported as such. The caller checks the bus id first,
// because it is written to sysfs as it stands.
int unbind_other(const char* busid)
{
    UdevDevice dev(busid);
    if (!dev.Get()) {
        usbip_dbg("unable to find device with bus ID %s", busid);
        return UNBIND_ST_FAILED;
    }
    const char* bDevClass = UdevBackend::DeviceGetSysattrValue(dev.Get(), "bDeviceClass");
    if (!bDevClass) {
        usbip_dbg("unable to get bDevClass device attribute");
        return UNBIND_ST_FAILED;
    }
    // Class 09 is a USB hub. Hubs are refused because taking one from its driver would cut off the
    // devices behind it.
    if (std::strncmp(bDevClass, "09", std::strlen(bDevClass)) == 0) {
        usbip_dbg("skip unbinding of hub");
        return UNBIND_ST_FAILED;
    }
    const char* driver = UdevBackend::DeviceGetDriver(dev.Get());
    if (!driver)
        return UNBIND_ST_OK;
    // Tested before the write below; otherwise a device that is already exported would be torn
    // from usbip-host.
    if (std::strncmp(USBIP_HOST_DRV_NAME, driver, std::strlen(USBIP_HOST_DRV_NAME)) == 0)
        return UNBIND_ST_USBIP_HOST;
    // The driver's name comes from the kernel's own link; it names a directory only.
    if (std::strchr(driver, '/') || std::strcmp(driver, "..") == 0 || std::strcmp(driver, ".") == 0 ||
        WriteText(std::string("/sys/bus/usb/drivers/") + driver + "/unbind", busid) < 0) {
        // Reached either by a driver name that cannot be a single directory, in which case nothing
        // was written, or by a failed write. For driver usb-storage and bus id 1-1.2, the write
        // puts "1-1.2" into /sys/bus/usb/drivers/usb-storage/unbind.
        usbip_err("error unbinding device %s from driver", busid);
        return UNBIND_ST_FAILED;
    }
    return UNBIND_ST_OK;
}

} // namespace

// Adds the bus id to usbip-host's match list (add non-zero) or deletes it. The driver claims only
// devices on that list, so the entry must exist before a bind and be gone before the device is
// offered to other drivers.
int modify_match_busid(const char* busid, int add)
{
    if (!usbip_busid_valid(busid)) {
        usbip_err("invalid busid %s", busid ? busid : "(null)");
        return -1;
    }
    // Four characters for "add " or "del ", and SYSFS_BUS_ID_SIZE for the id with its terminator.
    char command[SYSFS_BUS_ID_SIZE + 4];
    std::snprintf(command, sizeof command, "%s %s", add ? "add" : "del", busid);
    if (WriteText(USBIP_HOST_DRV_PATH "/match_busid", command) < 0) {
        usbip_dbg("failed to write match_busid: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Runs in a fixed order: check the device, free it from its driver, list its bus id, bind it to
// usbip-host. Returns 0 only when every step worked, otherwise -1.
int usbip_bind_device(const char* busid)
{
    // The bus id names the kernel's files and goes into them.
    if (!usbip_busid_valid(busid)) {
        usbip_err("invalid busid %s", busid ? busid : "(null)");
        return -1;
    }
    {
        UdevDevice dev(busid);
        if (!dev.Get()) {
            usbip_err("device with the specified bus ID does not exist");
            return -1;
        }
        const char* devpath = UdevBackend::DeviceGetSyspath(dev.Get());
        // A path through vhci_hcd means the device was itself imported over USB/IP. Exporting it
        // again could send its traffic round in a circle.
        if (devpath && std::strstr(devpath, "vhci_hcd")) {
            usbip_print("error", nullptr, 0, nullptr, "bind loop detected: device: %s is attached to %s\n\n", devpath,
                        "vhci_hcd");
            return -1;
        }
    }
    const int rc = unbind_other(busid);
    if (rc == UNBIND_ST_FAILED) {
        usbip_err("could not unbind driver from device on busid %s", busid);
        return -1;
    }
    if (rc == UNBIND_ST_USBIP_HOST) {
        usbip_err("device on busid %s is already bound to %s", busid, USBIP_HOST_DRV_NAME);
        return -1;
    }
    // Must come before the write to bind, since usbip-host turns down a device whose bus id it has
    // not been given.
    if (modify_match_busid(busid, 1) < 0) {
        usbip_err("unable to bind device on %s", busid);
        return -1;
    }
    if (WriteText(USBIP_HOST_DRV_PATH "/bind", busid) < 0) {
        usbip_err("error binding device %s to driver: %s", busid, std::strerror(errno));
        usbip_err("could not bind device to %s", USBIP_HOST_DRV_NAME);
        // Takes back the list entry, so that usbip-host does not claim a device at this bus id
        // later on. errno was already used in the message above, so this call may change it.
        modify_match_busid(busid, 0);
        return -1;
    }
    usbip_info("bind device on busid %s: complete", busid);
    return 0;
}

// Reverses the bind: release from usbip-host, drop the list entry, then let the kernel look for a
// driver again. A device held by another driver, or by none, is refused and left untouched.
int usbip_unbind_device(const char* busid)
{
    if (!usbip_busid_valid(busid)) {
        usbip_err("invalid busid %s", busid ? busid : "(null)");
        return -1;
    }
    {
        UdevDevice dev(busid);
        if (!dev.Get()) {
            usbip_err("device with the specified bus ID does not exist");
            return -1;
        }
        const char* driver = UdevBackend::DeviceGetDriver(dev.Get());
        if (!driver || std::strcmp(driver, USBIP_HOST_DRV_NAME) != 0) {
            usbip_err("device is not bound to usbip-host driver");
            return -1;
        }
    }
    if (WriteText(USBIP_HOST_DRV_PATH "/unbind", busid) < 0) {
        usbip_err("error unbinding device %s from driver", busid);
        return -1;
    }
    if (modify_match_busid(busid, 0) < 0) {
        usbip_err("unable to unbind device on %s", busid);
        return -1;
    }
    // Comes after the list entry is deleted; with the entry still there, usbip-host could take the
    // device straight back.
    if (WriteText(USBIP_HOST_DRV_PATH "/rebind", busid) < 0) {
        usbip_err("error rebinding");
        return -1;
    }
    usbip_info("unbind device on busid %s: complete", busid);
    return 0;
}
