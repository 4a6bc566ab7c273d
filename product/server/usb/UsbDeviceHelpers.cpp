/*
 * Classifies USB interfaces, maps bus ids to port numbers and checks whether a device is visible
 * to the HID, UVC or UAC library. Each check asks its library for a device with the given vendor
 * and product id, releases what it took and returns a plain bool, where a library failure counts
 * as not found.
 */
#include "usb/UsbDeviceHelpers.h"

#include "uac/uac.h"
#include "usb/hidapi_backend.h"
#include "usb/uvc_backend.h"

#include <libusb.h>

#include <cstdio>
#include <exception>

UsbDeviceType_e GetUsbDeviceType(uint8_t interfaceClass, uint8_t interfaceProtocol)
{
    if (interfaceClass == LIBUSB_CLASS_HID) {
        switch (interfaceProtocol) {
        case 1: return USB_DEVICE_TYPE_KEYBOARD;
        case 2: return USB_DEVICE_TYPE_MOUSE;
        case 0: return USB_DEVICE_TYPE_OTHER_HID;
        // A HID interface with a protocol above 2 is not counted as OTHER_HID.
        default: return USB_DEVICE_TYPE_OTHER;
        }
    }
    if (interfaceClass == LIBUSB_CLASS_VIDEO) return USB_DEVICE_TYPE_VIDEO;
    if (interfaceClass == LIBUSB_CLASS_AUDIO) return USB_DEVICE_TYPE_AUDIO;
    return USB_DEVICE_TYPE_OTHER;
}

int GetUsbDevicePort(std::string busId)
{
    // The two downstream ports of the hub at 1-1 are numbered in reverse.
    if (busId.find("1-1.1") != std::string::npos) return 2;
    // The match is on a substring, so devices further down count too: "1-1.2.3" gives 1. An id
    // with neither part gives 0.
    if (busId.find("1-1.2") != std::string::npos) return 1;
    return 0;
}

bool HasHidFunctions(const UsbDeviceId_t& id)
{
    hid_device_info* list = HidBackend::Enumerate(id.vendorId, id.productId);
    const bool found = list != nullptr;
    HidBackend::FreeEnumeration(list);
    return found;
}

bool HasUvcFunctions(const UsbDeviceId_t& id)
{
    uvc_context_t* context = nullptr;
    if (UvcBackend::Init(&context) < 0) {
        std::printf("uvc_init failed\n");
        std::fflush(stdout);
        return false;
    }
    uvc_device_t* device = nullptr;
    const bool found = UvcBackend::FindDevice(context, id.vendorId, id.productId, nullptr, &device) >= 0;
    // A successful FindDevice hands over a reference, which is dropped before its context goes.
    if (found) UvcBackend::UnrefDevice(device);
    UvcBackend::Exit(context);
    return found;
}

bool HasUacFunctions(const UsbDeviceId_t& id)
{
    try {
        auto context = uac::uac_context::create();
        if (!context) return false;
        for (const auto& device : context->get_devices())
            if (device->vendor_id() == id.vendorId && device->product_id() == id.productId) return true;
    } catch (const std::exception&) {
        // The library could not list the devices: none is known to be there.
    }
    return false;
}
