#pragma once
// The one composite USB gadget a unit presents to its host computer,
// "korvat_gadget" in configfs: the gadget kernel modules, the gadget with its
// descriptor, strings and configuration, its functions (the HID, UVC and UAC
// function sets add theirs), the product id they make, the binding to the
// device controller and the removal.

#include "usb/UsbDeviceHelpers.h"
#include "usbgx/usbg.h"

#include <cstdint>
#include <string>
#include <vector>

namespace log4cpp { class Category; }

class GadgetController {
public:
    static constexpr uint16_t VENDOR_ID = 0x1d6b;
    static constexpr const char* MANUFACTURER = "korvatAV";
    static constexpr const char* SERIAL_NO = "0123456789";
    static constexpr const char* CONFIG_NAME = "composite";
    static constexpr const char* CONFIGFS_USB_GADGET_NAME = "korvat_gadget";
    static constexpr const char* CONFIGFS_DIR = "/sys/kernel/config";
    static constexpr const char* CONFIGFS_USB_GADGET_PATH = "/sys/kernel/config/usb_gadget/korvat_gadget";

    // Loads the gadget kernel modules.
    GadgetController();
    // Unloads them.
    ~GadgetController();
    GadgetController(const GadgetController&) = delete;
    GadgetController& operator=(const GadgetController&) = delete;

    void InitKernelModules();
    void UninitKernelModules();

    void SetUnitModel(const std::string& model);
    // 0 or a gadget library error code.
    int CreateGadget();
    // Creates one function of the kind with its attribute record, links it
    // into the configuration and folds the device type into the product id;
    // name receives the instance name "<vendor>_<product>_<number>".
    int AddFunction(const void* attrs, usbg_function_type type, const UsbDeviceId_t& id, std::string& name,
                    UsbDeviceType_e deviceType);
    int EnableGadget();
    // Removes "korvat_gadget" (and no other gadget) with all it holds.
    int RemoveGadget();
    void ResetGadget();

    void SetProductId(uint16_t id) { m_ProductId = id; }
    uint16_t GetProductId() const { return m_ProductId; }
    void SetVendorId(uint16_t id) { m_VendorId = id; }
    uint16_t GetVendorId() const { return m_VendorId; }
    void CalculateProductId(UsbDeviceType_e type);
    int GetFunctionCount() const { return m_FunctionCount; }

private:
    void RunModprobe(const std::vector<std::string>& argv);
    void Release();

    uint16_t m_ProductId = 0;
    uint16_t m_VendorId = VENDOR_ID;
    std::string m_UnitModel;
    usbg_state* m_State = nullptr;
    usbg_gadget* m_Gadget = nullptr;
    usbg_config* m_Config = nullptr;
    int m_FunctionCount = 0;
    log4cpp::Category& m_Logger;
};
