#pragma once
// The HID function set of the composite gadget: one gadget HID function per
// HID interface of every imported HID device (its report descriptor, input
// report size and boot protocol), and once the gadget is enabled one bridge
// (HidFunction) per function. Used from the gadget builder's thread only.

#include "usb/GadgetController.h"
#include "usb/HidFunction.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UsbFunctionPath.h"

#include <hidapi/hidapi.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace log4cpp { class Category; }

class HidDevice {
public:
    enum HidReportType_e : int { HID_REPORT_INPUT = 1, HID_REPORT_OUTPUT = 2, HID_REPORT_FEATURE = 3 };
    static constexpr size_t DESCRIPTOR_BUFFER_SIZE = 4096;

    explicit HidDevice(GadgetController& controller);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // Before the gadget is enabled: the functions of every device, in order.
    bool AddFunctions(const std::vector<UsbDeviceId_t>& ids);
    bool BuildFunctions(const UsbDeviceId_t& id);
    // After the gadget is enabled: one running bridge per function.
    bool EnableFunctions();
    void ClearFunctions();

    const std::vector<UsbFunctionPath_t>& GetFunctionPaths() const { return m_Paths; }

    // The report descriptor of a hidapi path into the buffer: its length, 0
    // on failure.
    int GetReportDescriptorFromPath(const char* path, unsigned char* buffer, size_t size);
    // The total size in bytes of the reports of one kind, report ids included.
    static int GetReportSize(const unsigned char* descriptor, size_t length, HidReportType_e type);
    // bInterfaceProtocol of the device's first interface: 0, or -1.
    int GetProtocol(const hid_device_info& info, unsigned& protocol);

private:
    std::vector<UsbFunctionPath_t> m_Paths;
    std::vector<std::shared_ptr<HidFunction>> m_Functions;
    int m_FunctionNumber = 0;
    GadgetController& m_Controller;
    log4cpp::Category& m_Logger;
};
