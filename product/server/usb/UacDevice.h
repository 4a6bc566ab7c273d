#pragma once
// The audio function set of the composite gadget: for each imported USB
// audio device (the gadget builder passes at most one) one UAC1 function
// mirroring the device's microphone and speaker formats, and once the
// gadget is enabled one UacFunction per configuration carrying the audio.
// Used from the gadget builder's thread only.

#include "usb/GadgetController.h"
#include "usb/UacFunction.h"
#include "usb/UsbDeviceHelpers.h"

#include <memory>
#include <vector>

namespace log4cpp { class Category; }

class UacDevice {
public:
    static constexpr uint16_t LOGITECH_MEETUP_VENDOR_ID = 0x046d;
    static constexpr uint16_t LOGITECH_MEETUP_PRODUCT_ID = 0x0867;

    explicit UacDevice(GadgetController& controller);
    ~UacDevice();
    UacDevice(const UacDevice&) = delete;
    UacDevice& operator=(const UacDevice&) = delete;

    // Before the gadget is enabled: one function per device, in order; false
    // at the first device that cannot be parsed.
    bool AddFunctions(const std::vector<UsbDeviceId_t>& ids);
    // 0, or -1 when the device cannot be opened.
    int BuildFunctions(const UsbDeviceId_t& id);
    // After the gadget is enabled: the transmitters of every configuration.
    bool EnableFunctions();
    void ClearFunctions();

    const std::vector<UacFuncConfig>& GetConfigs() const { return m_Configs; }

private:
    std::vector<UacFuncConfig> m_Configs;
    std::vector<std::shared_ptr<UacFunction>> m_Functions;
    GadgetController& m_Controller;
    log4cpp::Category& m_Logger;
};
