#pragma once
// Whether a USB Type-C cable is connected to the unit's local input, as the
// HDMI / USB-C input's debounced hot-plug poll last found it (true at
// start). The UVC camera function of the USB gadget stops a running camera
// stream when it turns false.

#include <atomic>

extern std::atomic<bool> g_usbConnectStatus;
