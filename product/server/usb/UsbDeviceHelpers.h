#pragma once
// Small USB helpers shared by the USB device and USB-over-IP components: the
// identity and kind of a device, its published port, and whether a model
// offers HID, video (UVC) or audio (UAC) functions. No state; callable from
// any thread.

#include <cstdint>
#include <string>

struct UsbDeviceId_t {
    uint16_t vendorId = 0;
    uint16_t productId = 0;

    bool operator==(const UsbDeviceId_t& other) const
    {
        return vendorId == other.vendorId && productId == other.productId;
    }
    bool operator!=(const UsbDeviceId_t& other) const { return !(*this == other); }
};

// The kind of a device, from the class and protocol of its first interface.
enum UsbDeviceType_e : uint32_t {
    USB_DEVICE_TYPE_OTHER = 0,
    USB_DEVICE_TYPE_KEYBOARD = 1,
    USB_DEVICE_TYPE_MOUSE = 2,
    USB_DEVICE_TYPE_VIDEO = 3,
    USB_DEVICE_TYPE_AUDIO = 4,
    USB_DEVICE_TYPE_OTHER_HID = 5,
};

UsbDeviceType_e GetUsbDeviceType(uint8_t interfaceClass, uint8_t interfaceProtocol);
// The port published for a device: 2 behind hub port 1 ("1-1.1..."), 1 behind
// hub port 2 ("1-1.2..."), else 0.
int GetUsbDevicePort(std::string busId);

// At least one HID interface of the model is connected.
bool HasHidFunctions(const UsbDeviceId_t& id);
// A video device of the model is connected (a libuvc context of its own).
bool HasUvcFunctions(const UsbDeviceId_t& id);
// An audio device of the model is connected (a USB Audio Class library
// context of its own).
bool HasUacFunctions(const UsbDeviceId_t& id);
