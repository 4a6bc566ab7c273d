#pragma once
// What the kernel shows of a device plugged at the simulated USB host port:
// the udev records of the device ("usb_device") and of the interfaces of its
// first configuration ("usb_interface"), with "add" events on plugging and
// "remove" events on unplugging, and, below a system root, their sysfs
// directories (attribute files, "driver" links, the links in
// "/sys/bus/usb/devices/") and the device's usbfs node. Nothing is written
// without a system root.

#include "simboard/UsbHost.h"

#include <cstdint>
#include <memory>
#include <string>

namespace SimBoard {
namespace UsbKernelView {

// The device's sysfs path: "/sys/devices/platform/<controller>/usb<bus>/"
// followed by one directory per hub on its way ("1-1/1-1.2").
std::string DevicePath(const std::string& busId);
// The usbfs node "/dev/bus/usb/BBB/AAA".
std::string NodePath(uint8_t bus, uint8_t address);

// A remote device's camera (USB/IP) has its frames from the remote.
void Publish(const std::string& busId, const UsbDeviceSpec& spec, uint8_t bus, uint8_t address,
             const std::shared_ptr<UsbRemoteInput>& remote = nullptr);
void Withdraw(const std::string& busId, const UsbDeviceSpec& spec, uint8_t bus, uint8_t address);

} // namespace UsbKernelView
} // namespace SimBoard
