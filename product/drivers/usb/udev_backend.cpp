/*
 * Sends each libudev call either to the one SimBoard::Udev instance or to the real library, as
 * Sys::IsSimulated() answers at that moment. No state is kept here, so an object must be used and
 * released under the same answer that created it. Two paths run through the calls: a monitor is
 * created, filtered, enabled, polled through its descriptor and read device by device; an
 * enumeration is created, given its matches, scanned and walked as a list of names. Errors and
 * null results reach the caller unchanged.
 */
#include "usb/udev_backend.h"

#include "simboard/Udev.h"
#include "sys/Backend.h"

namespace UdevBackend {

namespace {
// One shared model, so a monitor and an enumeration made through different contexts still ask the
// same instance.
SimBoard::Udev& Sim() { return SimBoard::Udev::Instance(); }
} // namespace

udev* New()
{
    return Sys::IsSimulated() ? Sim().New() : udev_new();
}

// libudev returns null here whatever the remaining count, so assigning the result to the caller's
// pointer clears it. The other Unref calls work the same way.
udev* Unref(udev* context)
{
    return Sys::IsSimulated() ? Sim().Unref(context) : udev_unref(context);
}

// The name picks the event source: "udev" delivers events after the udev daemon has processed
// them, "kernel" the raw ones.
udev_monitor* MonitorNewFromNetlink(udev* context, const char* name)
{
    return Sys::IsSimulated() ? Sim().MonitorNewFromNetlink(context, name)
                              : udev_monitor_new_from_netlink(context, name);
}

// Belongs before MonitorEnableReceiving, so that unwanted events are filtered from the start. A
// null devtype matches every type of the subsystem.
int MonitorFilterAddMatchSubsystemDevtype(udev_monitor* monitor, const char* subsystem, const char* devtype)
{
    return Sys::IsSimulated() ? Sim().MonitorFilterAddMatchSubsystemDevtype(monitor, subsystem, devtype)
                              : udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystem, devtype);
}

// Events sent before this call are not delivered. To miss no device, enable the monitor first and
// enumerate the existing ones afterwards, accepting that one may show up twice.
int MonitorEnableReceiving(udev_monitor* monitor)
{
    return Sys::IsSimulated() ? Sim().MonitorEnableReceiving(monitor) : udev_monitor_enable_receiving(monitor);
}

// The descriptor belongs to the monitor: poll it, but do not close it; it ends with MonitorUnref.
int MonitorGetFd(udev_monitor* monitor)
{
    return Sys::IsSimulated() ? Sim().MonitorGetFd(monitor) : udev_monitor_get_fd(monitor);
}

// Each device received is a new reference for the caller to give back with DeviceUnref. Null means
// that none could be read.
udev_device* MonitorReceiveDevice(udev_monitor* monitor)
{
    return Sys::IsSimulated() ? Sim().MonitorReceiveDevice(monitor) : udev_monitor_receive_device(monitor);
}

udev_monitor* MonitorUnref(udev_monitor* monitor)
{
    return Sys::IsSimulated() ? Sim().MonitorUnref(monitor) : udev_monitor_unref(monitor);
}

udev_device* DeviceNewFromSyspath(udev* context, const char* syspath)
{
    return Sys::IsSimulated() ? Sim().DeviceNewFromSyspath(context, syspath)
                              : udev_device_new_from_syspath(context, syspath);
}

// Looks the device up by subsystem and kernel name, such as "usb" and "1-1.2", where the caller
// has no sysfs path. The result needs a DeviceUnref.
udev_device* DeviceNewFromSubsystemSysname(udev* context, const char* subsystem, const char* sysname)
{
    return Sys::IsSimulated() ? Sim().DeviceNewFromSubsystemSysname(context, subsystem, sysname)
                              : udev_device_new_from_subsystem_sysname(context, subsystem, sysname);
}

udev_device* DeviceUnref(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceUnref(device) : udev_device_unref(device);
}

// The text belongs to the device, as with the other getters here, and must be copied if it is to
// outlive DeviceUnref. An action exists only on devices that came from a monitor; elsewhere it is
// null.
const char*DeviceGetAction(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetAction(device) : udev_device_get_action(device);
}

const char*DeviceGetSysname(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetSysname(device) : udev_device_get_sysname(device);
}

const char*DeviceGetSyspath(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetSyspath(device) : udev_device_get_syspath(device);
}

// The trailing digits of the kernel name, as text and not as a number: "1" for "card1".
const char*DeviceGetSysnum(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetSysnum(device) : udev_device_get_sysnum(device);
}

const char*DeviceGetSubsystem(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetSubsystem(device) : udev_device_get_subsystem(device);
}

const char*DeviceGetDevtype(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetDevtype(device) : udev_device_get_devtype(device);
}

// Null for a device without a node under /dev.
const char*DeviceGetDevnode(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetDevnode(device) : udev_device_get_devnode(device);
}

const char*DeviceGetDriver(udev_device* device)
{
    return Sys::IsSimulated() ? Sim().DeviceGetDriver(device) : udev_device_get_driver(device);
}

// Reads the udev database and the event's properties, whereas DeviceGetSysattrValue reads a file
// of the device's sysfs directory.
const char*DeviceGetPropertyValue(udev_device* device, const char* key)
{
    return Sys::IsSimulated() ? Sim().DeviceGetPropertyValue(device, key)
                              : udev_device_get_property_value(device, key);
}

const char*DeviceGetSysattrValue(udev_device* device, const char* name)
{
    return Sys::IsSimulated() ? Sim().DeviceGetSysattrValue(device, name)
                              : udev_device_get_sysattr_value(device, name);
}

udev_device* DeviceGetParentWithSubsystemDevtype(udev_device* device, const char* subsystem, const char* devtype)
{
    return Sys::IsSimulated() ? Sim().DeviceGetParentWithSubsystemDevtype(device, subsystem, devtype)
                              : udev_device_get_parent_with_subsystem_devtype(device, subsystem, devtype);
}

udev_enumerate* EnumerateNew(udev* context)
{
    return Sys::IsSimulated() ? Sim().EnumerateNew(context) : udev_enumerate_new(context);
}

int EnumerateAddMatchSubsystem(udev_enumerate* enumerate, const char* subsystem)
{
    return Sys::IsSimulated() ? Sim().EnumerateAddMatchSubsystem(enumerate, subsystem)
                              : udev_enumerate_add_match_subsystem(enumerate, subsystem);
}

// Matches have to be added before this call, and the list is empty until it has run.
int EnumerateScanDevices(udev_enumerate* enumerate)
{
    return Sys::IsSimulated() ? Sim().EnumerateScanDevices(enumerate) : udev_enumerate_scan_devices(enumerate);
}

// The entries belong to the enumeration and must not be used after EnumerateUnref. Null stands for
// an empty list.
udev_list_entry* EnumerateGetListEntry(udev_enumerate* enumerate)
{
    return Sys::IsSimulated() ? Sim().EnumerateGetListEntry(enumerate) : udev_enumerate_get_list_entry(enumerate);
}

udev_enumerate* EnumerateUnref(udev_enumerate* enumerate)
{
    return Sys::IsSimulated() ? Sim().EnumerateUnref(enumerate) : udev_enumerate_unref(enumerate);
}

udev_list_entry* ListEntryGetNext(udev_list_entry* entry)
{
    return Sys::IsSimulated() ? Sim().ListEntryGetNext(entry) : udev_list_entry_get_next(entry);
}

// For a scanned device the name is its sysfs path, ready for DeviceNewFromSyspath.
const char*ListEntryGetName(udev_list_entry* entry)
{
    return Sys::IsSimulated() ? Sim().ListEntryGetName(entry) : udev_list_entry_get_name(entry);
}

} // namespace UdevBackend
