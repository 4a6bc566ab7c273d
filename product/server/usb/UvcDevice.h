#pragma once
// The UVC gadget functions of the imported cameras: one creator per camera
// (configfs function and node look-up) and one running function per camera.
// Driven by the gadget builder's thread.

#include "usb/GadgetController.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UvcCreater.h"
#include "usb/UvcFunction.h"

#include <memory>
#include <vector>

namespace log4cpp { class Category; }

class UvcDevice {
public:
    explicit UvcDevice(GadgetController& controller, unsigned lookupPauseMs = UvcCreater::LOOKUP_PAUSE_MS);

    // One configfs UVC function per camera, before the gadget is enabled.
    bool AddFunctions(const std::vector<UsbDeviceId_t>& ids);
    // After the gadget is enabled: finds the nodes and starts the functions.
    bool EnableFunctions();
    // Stops and releases the running functions; the creators stay.
    void ClearFunctions();

    size_t FunctionCount() const { return m_Functions.size(); }
    size_t CreaterCount() const { return m_Creaters.size(); }

private:
    GadgetController& m_Controller;
    unsigned m_LookupPauseMs;
    std::vector<std::shared_ptr<UvcCreater>> m_Creaters;
    std::vector<std::shared_ptr<UvcFunction>> m_Functions;
    log4cpp::Category& m_Logger;
};
