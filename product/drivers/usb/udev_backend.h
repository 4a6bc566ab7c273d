#pragma once
// What lies below the users of udev (the early USB monitor, the lookups of
// device nodes and sound cards, the usbip layer): the libudev calls, with
// libudev's own types and results. On the board they reach Debian's
// libudev; on the simulated board the model SimBoard::Udev, whose objects
// mean nothing to the real library.

#include <libudev.h>

namespace UdevBackend {

udev* New();
udev* Unref(udev* context);

udev_monitor* MonitorNewFromNetlink(udev* context, const char* name);
int MonitorFilterAddMatchSubsystemDevtype(udev_monitor* monitor, const char* subsystem, const char* devtype);
int MonitorEnableReceiving(udev_monitor* monitor);
int MonitorGetFd(udev_monitor* monitor);
udev_device* MonitorReceiveDevice(udev_monitor* monitor);
udev_monitor* MonitorUnref(udev_monitor* monitor);

udev_device* DeviceNewFromSyspath(udev* context, const char* syspath);
udev_device* DeviceNewFromSubsystemSysname(udev* context, const char* subsystem, const char* sysname);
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
// Owned by the device it was asked of (no unref).
udev_device* DeviceGetParentWithSubsystemDevtype(udev_device* device, const char* subsystem, const char* devtype);

udev_enumerate* EnumerateNew(udev* context);
int EnumerateAddMatchSubsystem(udev_enumerate* enumerate, const char* subsystem);
int EnumerateScanDevices(udev_enumerate* enumerate);
udev_list_entry* EnumerateGetListEntry(udev_enumerate* enumerate);
udev_enumerate* EnumerateUnref(udev_enumerate* enumerate);
udev_list_entry* ListEntryGetNext(udev_list_entry* entry);
const char* ListEntryGetName(udev_list_entry* entry);

} // namespace UdevBackend
