/*
 * Drives libusbgx and modprobe to build, bind and remove one configfs gadget. CreateGadget opens
 * the library state that AddFunction then works on, and EnableGadget writes the ids, binds the
 * gadget and closes that state, so the calls must come in this order. The gadget itself lives in
 * the kernel and outlasts the state, which is why RemoveGadget opens a fresh state and looks the
 * gadget up by name. Failed modprobe runs and id writes are logged without stopping the sequence.
 */
#include "usb/GadgetController.h"

#include "sys/CommandRunner.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <sys/stat.h>

GadgetController::GadgetController() : m_Logger(log4cpp::Category::getInstance("qrl.usbgdgtctrl"))
{
    InitKernelModules();
}

GadgetController::~GadgetController()
{
    // Frees only the library state: a gadget still in configfs stays there and keeps its modules
    // in use, so RemoveGadget has to run before destruction.
    Release();
    UninitKernelModules();
}

void GadgetController::RunModprobe(const std::vector<std::string>& argv)
{
    // Exit status 0 only: a command that could not start (-1) or ended by a
    // signal (128 + signal) failed as well.
    if (Sys::CommandRunner::Run(argv) != 0)
        m_Logger.error("%s failed", Sys::CommandRunner::ToText(argv).c_str());
}

void GadgetController::InitKernelModules()
{
    // libcomposite comes first because the function modules build on it. A failed load is logged
    // and the loop goes on.
    for (const char* module : {"libcomposite", "usb_f_hid", "usb_f_uvc"})
        RunModprobe({"modprobe", module});
    m_Logger.debug("Load modules for USB gadget done");
}

void GadgetController::UninitKernelModules()
{
    // The reverse of the load order: libcomposite cannot be unloaded while the function modules
    // still use it.
    for (const char* module : {"usb_f_uvc", "usb_f_hid", "libcomposite"})
        RunModprobe({"modprobe", "-r", module});
    m_Logger.debug("Unload modules for USB gadget done");
}

void GadgetController::SetUnitModel(const std::string& model)
{
    // Takes effect with the next CreateGadget; a gadget already built keeps its product string.
    m_UnitModel = model;
}

void GadgetController::Release()
{
    // m_Gadget and m_Config point into the state and die with it, so all three are nulled
    // together. Repeated calls do nothing, and AddFunction and EnableGadget detect a closed state
    // by the null pointers.
    if (m_State)
        usbg_cleanup(m_State);
    m_State = nullptr;
    m_Gadget = nullptr;
    m_Config = nullptr;
}

int GadgetController::CreateGadget()
{
    // Held in a local because strs below keeps only the character pointer until the gadget is
    // created.
    const std::string product = "Transceiver-" + m_UnitModel;
    Release();
    int r = usbg_init(CONFIGFS_DIR, &m_State);
    if (r != USBG_SUCCESS) {
        m_Logger.error("usbg_init(create) failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
        m_State = nullptr;
        return r;
    }
    // The product id is 0 for now: it depends on the functions still to be added, and EnableGadget
    // writes the final value.
    const usbg_gadget_attrs attrs = {0x0200, 0xEF, 0x02, 0x01, 64, VENDOR_ID, 0x0000, 0x0001};
    const usbg_gadget_strs strs = {MANUFACTURER, product.c_str(), SERIAL_NO};
    r = usbg_create_gadget(m_State, CONFIGFS_USB_GADGET_NAME, &attrs, &strs, &m_Gadget);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Create gadget failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
        Release();
        return r;
    }
    const usbg_config_attrs configAttrs = {0xC0, 0x32};
    const usbg_config_strs configStrs = {CONFIG_NAME};
    r = usbg_create_config(m_Gadget, 1, "one", &configAttrs, &configStrs, &m_Config);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Create config failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
        Release();
        return r;
    }
    m_Logger.debug("Create USB gadget successful");
    // The state stays open on success, since AddFunction needs m_Gadget and m_Config.
    return USBG_SUCCESS;
}

int GadgetController::AddFunction(const void* attrs, usbg_function_type type, const UsbDeviceId_t& id,
                                  std::string& name, UsbDeviceType_e deviceType)
{
    // The number is used up even if the creation fails, so instance names do not repeat within one
    // gadget. Ids 1234 and abcd with number 0 give "1234_abcd_0".
    const int number = m_FunctionCount++;
    char instance[32];
    std::snprintf(instance, sizeof instance, "%04x_%04x_%d", id.vendorId, id.productId, number);
    if (!m_Gadget || !m_Config) {
        m_Logger.error("Create function %s failed: %s : %s", instance, usbg_error_name(USBG_ERROR_INVALID_PARAM),
                       usbg_strerror(USBG_ERROR_INVALID_PARAM));
        return USBG_ERROR_INVALID_PARAM;
    }
    usbg_function* function = nullptr;
    int r = usbg_create_function(m_Gadget, type, instance, attrs, &function);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Create function %s failed: %s : %s", instance, usbg_error_name(r), usbg_strerror(r));
        return r;
    }
    r = usbg_add_config_function(m_Config, instance, function);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Add function %s failed: %s : %s", instance, usbg_error_name(r), usbg_strerror(r));
        return r;
    }
    // Reached only once the function is linked into the configuration, so a failed one leaves no
    // trace in the product id.
    CalculateProductId(deviceType);
    name = instance;
    m_Logger.debug("Add function %s successful", instance);
    return USBG_SUCCESS;
}

void GadgetController::CalculateProductId(UsbDeviceType_e type)
{
    // Each type takes the low three bits and pushes earlier ones up, so the order of adding
    // matters: from 0, type 1 gives 1, then type 2 gives (1 << 3) | 2 = 10. The 16 bits hold five
    // whole types; further ones push the oldest out.
    m_ProductId = static_cast<uint16_t>((m_ProductId << 3) | type);
}

int GadgetController::EnableGadget()
{
    if (!m_Gadget) {
        m_Logger.error("Enable gadget failed: %s : %s", usbg_error_name(USBG_ERROR_NOT_FOUND),
                       usbg_strerror(USBG_ERROR_NOT_FOUND));
        Release();
        return USBG_ERROR_NOT_FOUND;
    }
    // The ids must be written before the binding, when the host can first read them. A failure
    // here is only logged, and r is overwritten by the next call.
    int r = usbg_set_gadget_product_id(m_Gadget, m_ProductId);
    if (r != USBG_SUCCESS)
        m_Logger.error("Set productId failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
    r = usbg_set_gadget_vendor_id(m_Gadget, m_VendorId);
    if (r != USBG_SUCCESS)
        m_Logger.error("Set vendorId failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
    // With a null controller the library picks a default one.
    r = usbg_enable_gadget(m_Gadget, nullptr);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Enable gadget failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
    } else {
        m_Logger.debug("Enable USB gadget successful");
        m_Logger.debug("Now there are %d functions on the gadget", m_FunctionCount);
    }
    // Closes the library state on success and failure alike; the gadget stays in configfs.
    // Functions can be added again only after another CreateGadget.
    Release();
    return r;
}

int GadgetController::RemoveGadget()
{
    struct stat st;
    // No directory means nothing to remove, which counts as success and avoids opening the
    // library.
    if (::stat(Sys::Path(CONFIGFS_USB_GADGET_PATH).c_str(), &st) != 0)
        return 0;
    Release();
    int r = usbg_init(CONFIGFS_DIR, &m_State);
    if (r != USBG_SUCCESS) {
        m_Logger.error("usbg_init(remove) failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
        m_State = nullptr;
        return r;
    }
    // Our gadget by name: another program's gadget stays.
    usbg_gadget* gadget = usbg_get_gadget(m_State, CONFIGFS_USB_GADGET_NAME);
    if (!gadget) {
        m_Logger.debug("There is no gadget");
        Release();
        return 0;
    }
    // A bound gadget has to be taken off its controller before its directories can be removed.
    if (usbg_get_gadget_udc(gadget)) {
        r = usbg_disable_gadget(gadget);
        if (r != USBG_SUCCESS) {
            m_Logger.error("Disable UDC failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
            Release();
            return r;
        }
    }
    r = usbg_rm_gadget(gadget, USBG_RM_RECURSE);
    if (r != USBG_SUCCESS) {
        m_Logger.error("Remove gadget failed: %s : %s", usbg_error_name(r), usbg_strerror(r));
        Release();
        return r;
    }
    m_Logger.debug("Remove USB gadget successful");
    // The next gadget counts from 0 again. Without this, CalculateProductId would shift the new
    // types onto the old ones and the same devices would get another product id.
    m_FunctionCount = 0;
    m_ProductId = 0;
    m_VendorId = VENDOR_ID;
    Release();
    return 0;
}

void GadgetController::ResetGadget()
{
    // The gadget goes first because its functions keep the modules in use. A failed removal does
    // not stop the module reload.
    RemoveGadget();
    UninitKernelModules();
    InitKernelModules();
}
