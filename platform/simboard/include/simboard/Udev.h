#pragma once
// The simulated board's udev: the device records the models publish (the
// USB host port's usb_device and usb_interface entries, ...) and the
// kernel's events sent to netlink monitors, served with libudev's own
// arguments and results. Pointers handed out as udev, udev_monitor,
// udev_device, udev_enumerate and udev_list_entry are the model's objects;
// they mean nothing to libudev.
//
// A monitor's descriptor is an eventfd that is readable while events wait
// for it, so that poll(2) works as on the netlink socket; events reach a
// monitor once it receives (MonitorEnableReceiving) and only when its
// filters match. Both event sources ("kernel" and "udev") see the same
// events.
//
// Attributes and the driver are read as libudev reads them: from the
// device's directory below the system root (an attribute file, the
// "driver" link) when that exists there; otherwise the record's own fields
// answer. The parent of a device is the record whose sysfs path is the
// nearest directory above its own. Thread-safe.

#include <map>
#include <string>

struct udev;
struct udev_monitor;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;

namespace SimBoard {

struct UdevRecord {
    std::string syspath;   // board path, "/sys/devices/..."; the sysname is its last part
    std::string subsystem; // "usb", "video4linux", "sound", ...
    std::string devtype;   // "usb_device", "usb_interface", "" none
    std::string devnode;   // "/dev/...", "" none
    std::string driver;    // "" none
    std::map<std::string, std::string> properties; // beside SUBSYSTEM, DEVTYPE, DEVNAME, DEVPATH
    std::map<std::string, std::string> attributes;
};

class Udev {
public:
    static Udev& Instance();

    // The board side (models and tests).
    // Publishes a record (replacing one of the same path) with an "add" event.
    void Add(const UdevRecord& record);
    // Withdraws the record of the path with a "remove" event.
    void Remove(const std::string& syspath);
    // Sends an event of any action for a published record ("bind", "change").
    void Event(const std::string& syspath, const std::string& action);
    // An event that carries no action (a kernel message libudev cannot read).
    void EventWithoutAction(const std::string& syspath);
    // Forgets every record and every waiting event; open monitors stay usable.
    void Reset();
    bool Has(const std::string& syspath) const;

    // The libudev side: same arguments and results as the libudev calls.
    udev* New();
    udev* Ref(udev* context);
    udev* Unref(udev* context);
    udev_monitor* MonitorNewFromNetlink(udev* context, const char* name);
    int MonitorFilterAddMatchSubsystemDevtype(udev_monitor* monitor, const char* subsystem, const char* devtype);
    int MonitorEnableReceiving(udev_monitor* monitor);
    int MonitorGetFd(udev_monitor* monitor);
    udev_device* MonitorReceiveDevice(udev_monitor* monitor);
    udev_monitor* MonitorUnref(udev_monitor* monitor);
    udev_device* DeviceNewFromSyspath(udev* context, const char* syspath);
    udev_device* DeviceNewFromSubsystemSysname(udev* context, const char* subsystem, const char* sysname);
    udev_device* DeviceRef(udev_device* device);
    udev_device* DeviceUnref(udev_device* device);
    const char* DeviceGetAction(udev_device* device);
    const char* DeviceGetSysname(udev_device* device);
    const char* DeviceGetSyspath(udev_device* device);
    const char* DeviceGetSysnum(udev_device* device);
    const char* DeviceGetSubsystem(udev_device* device);
    const char* DeviceGetDevtype(udev_device* device);
    const char* DeviceGetDevnode(udev_device* device);
    const char* DeviceGetDriver(udev_device* device);
    const char* DeviceGetPropertyValue(udev_device* device, const char* key);
    const char* DeviceGetSysattrValue(udev_device* device, const char* name);
    udev_device* DeviceGetParentWithSubsystemDevtype(udev_device* device, const char* subsystem, const char* devtype);
    udev_enumerate* EnumerateNew(udev* context);
    int EnumerateAddMatchSubsystem(udev_enumerate* enumerate, const char* subsystem);
    int EnumerateScanDevices(udev_enumerate* enumerate);
    udev_list_entry* EnumerateGetListEntry(udev_enumerate* enumerate);
    udev_enumerate* EnumerateUnref(udev_enumerate* enumerate);
    udev_list_entry* ListEntryGetNext(udev_list_entry* entry);
    const char* ListEntryGetName(udev_list_entry* entry);

    struct State;

private:
    Udev();
    State* m_State;
};

} // namespace SimBoard
