#pragma once
// The root of the unit's USB side. Its role follows the unit mode read at
// construction: a receiver (mode 1) exports its host port's devices
// (UsbIpServer); every other mode imports the peer's devices (UsbIpClient)
// and presents them to its host computer as one composite gadget
// (GadgetProcessor). It runs the private schedule of every timed USB task
// and relays the exporting side's device-list changes to its status
// subscribers (on that side's notification thread).

#include "zq/Delegate.h"
#include "zq/Schedule.h"
#include "trm/DbThread.h"
#include "usb/GadgetProcessor.h"
#include "usb/usbip/UsbIpClient.h"
#include "usb/usbip/UsbIpServer.h"

#include <memory>
#include <vector>

namespace TRM { class CTrmServer; }
namespace log4cpp { class Category; }

class UsbSubsystem {
public:
    // The shared schedule is accepted and not used: every USB task runs on
    // the private one.
    UsbSubsystem(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    ~UsbSubsystem();
    UsbSubsystem(const UsbSubsystem&) = delete;
    UsbSubsystem& operator=(const UsbSubsystem&) = delete;

    long SubscribeUsbIpServerStatus(const ZQ::CFunctor<void()>& functor);
    long UnsubscribeUsbIpServerStatus(const ZQ::CFunctor<void()>& functor);
    void UpdateUsbIpServerStatus();

private:
    ZQ::CFunctor<void()> StatusFunctor();
    UsbIpClient::DeviceListFunctor DeviceListFunctor();

    log4cpp::Category& m_Logger;
    ZQ::CSchedule m_Schedule;
    TRM::CDbThread m_ScheduleThread;
    std::unique_ptr<UsbIpServer> m_Server;
    std::unique_ptr<UsbIpClient> m_Client;
    std::unique_ptr<GadgetProcessor> m_GadgetProcessor;
    ZQ::CDelegate<void()> m_StatusDelegate;
};
