#pragma once
// One gadget function's two ends: the node of the imported device it is fed
// from and the gadget's node it feeds.

#include <string>

struct UsbFunctionPath_t {
    std::string devicePath;   // HID: the hidapi path of the imported interface
    std::string functionPath; // HID: the gadget's node, "/dev/hidgN"
};
