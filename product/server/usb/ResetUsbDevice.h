#pragma once
// Resets one device of the local USB host through its usbfs node
// "/dev/bus/usb/BBB/AAA" (below the system root; on the simulated board the
// host port model resets it, and without a system root nothing is opened).
// Messages go to standard output. No state; any thread.

#include <cstdint>

bool ResetUsbDevice(uint8_t bus, uint8_t address);
