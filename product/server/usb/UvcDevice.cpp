/*
 * Turns imported cameras into running UVC functions. AddFunctions fills the creator list, from
 * which EnableFunctions builds and starts one function each. ClearFunctions empties only the
 * function list, so EnableFunctions can run again on the same creators.
 */
#include "usb/UvcDevice.h"

#include <log4cpp/Category.hh>

UvcDevice::UvcDevice(GadgetController& controller, unsigned lookupPauseMs)
    : m_Controller(controller),
      m_LookupPauseMs(lookupPauseMs),
      m_Logger(log4cpp::Category::getInstance("qrl.usbuvcdevice"))
{
}

bool UvcDevice::AddFunctions(const std::vector<UsbDeviceId_t>& ids)
{
    m_Creaters.clear();
    for (const UsbDeviceId_t& id : ids) {
        auto creater = std::make_shared<UvcCreater>(id, m_Controller, m_LookupPauseMs);
        if (creater->AddUvcFunctions() != 0)
            return false;
        m_Creaters.push_back(creater);
    }
    return true;
}

bool UvcDevice::EnableFunctions()
{
    for (const auto& creater : m_Creaters) {
        UsbFunctionPath_t path;
        creater->GetUvcFunctionPath(path);
        std::string id;
        creater->GetUvcFunctionId(id);
        auto function = std::make_shared<UvcFunction>(path);
        if (!function->Initialize(id) || !function->EnableStream())
            return false;
        m_Functions.push_back(function);
    }
    return true;
}

void UvcDevice::ClearFunctions()
{
    for (const auto& function : m_Functions) {
        // Ends the thread first, so that no pass is still handling events when Uninitialize drops
        // the subscriptions.
        function->DisableStream();
        function->Uninitialize();
    }
    m_Functions.clear();
}
