#pragma once
// What lies below the HID users (the device helpers, the HID bridge): the
// hidapi calls, with hidapi's own types and results. On the board they reach
// Debian's hidapi (the libusb variant; it takes an interface from its kernel
// driver when it opens it); on the simulated board the HID interfaces of
// SimBoard::UsbHost, whose paths have the libusb variant's form
// "<bus id>:<configuration>.<interface>" ("1-1.2:1.0"). Lists and handles
// handed out then mean nothing to the real library.
//
// Debian's hidapi has no call for the report descriptor: GetReportDescriptor
// reads it (descriptor type 0x22 of the path's interface) with a control
// transfer through the libusb back end, on the board as in the simulation.

#include <hidapi/hidapi.h>

#include <cstddef>

namespace HidBackend {

// The HID interfaces of the ids (0 matches any).
hid_device_info* Enumerate(unsigned short vendor, unsigned short product);
void FreeEnumeration(hid_device_info* list);
hid_device* OpenPath(const char* path);
// The interface's report descriptor into the buffer: its length, or -1
// (Error tells why).
int GetReportDescriptor(hid_device* device, unsigned char* buffer, size_t size);
int SetNonblocking(hid_device* device, int nonblock);
// One input report: its length, 0 when none came within the time (-1:
// wait without limit), -1 on failure.
int ReadTimeout(hid_device* device, unsigned char* data, size_t length, int milliseconds);
const wchar_t* Error(hid_device* device);
void Close(hid_device* device);

} // namespace HidBackend
