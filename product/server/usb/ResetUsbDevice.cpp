/*
 * Builds a device's usbfs node path, opens it and has the USB backend reset the device, returning
 * true only when that reset succeeds.
 */
#include "usb/ResetUsbDevice.h"

#include "sys/Backend.h"
#include "sys/Root.h"
#include "usb/libusb_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

bool ResetUsbDevice(uint8_t bus, uint8_t address)
{
    // Two numbers of at most 255 make a path of 20 characters, so 32 bytes hold it with its
    // terminator.
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    // The simulated board never opens a node of the machine it runs on.
    const bool reachable = !Sys::IsSimulated() || !Sys::Root::Get().empty();
    const int fd = reachable ? ::open(Sys::Path(node).c_str(), O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        std::printf("Open dev %s failed\n", node);
        return false;
    }
    const bool reset = UsbBackend::ResetUsbfsNode(fd, node) >= 0;
    if (!reset)
        std::printf("Error in ioctl\n");
    ::close(fd);
    return reset;
}
