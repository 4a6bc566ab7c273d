#pragma once
// Builds the composite gadget from the devices the attaching side imported:
// every new list rebuilds the whole gadget on the thread "QRL-GdgtProc" (one
// HID function per HID interface of each HID model, one UVC function for the
// first camera, one UAC1 function for the first audio device), retrying a
// failed build a few times, 2000 ms apart, on the USB subsystem's schedule.

#include "usb/GadgetController.h"
#include "usb/HidDevice.h"
#include "usb/UacDevice.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UvcDevice.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"
#include "zq/Semaphore.h"
#include "zq/Thread.h"

#include <string>
#include <vector>

namespace log4cpp { class Category; }

class GadgetProcessor {
public:
    static constexpr unsigned FAILURE_RETRY_LIMIT = 4;
    static constexpr uint32_t RETRY_DELAY_MS = 2000;
    static constexpr unsigned FUNCTIONS_DELAY_MS = 200;

    explicit GadgetProcessor(ZQ::CSchedule& schedule);
    ~GadgetProcessor();
    GadgetProcessor(const GadgetProcessor&) = delete;
    GadgetProcessor& operator=(const GadgetProcessor&) = delete;

    void SetUnitModel(const std::string& model);
    // The attaching side's new device list (called on the schedule's thread).
    void GetUsbDeviceList(const std::vector<UsbDeviceId_t>& list);
    void ScheduleRecreateGadget();
    void ClassifyDevices();
    void RemoveGadget();

    // Classified lists of the latest rebuild (for tests; builder thread only).
    const std::vector<UsbDeviceId_t>& HidDevices() const { return m_HidDevices; }
    const std::vector<UsbDeviceId_t>& UvcDevices() const { return m_UvcDevices; }
    const std::vector<UsbDeviceId_t>& UacDevices() const { return m_UacDevices; }
    unsigned FailureCount() const;

private:
    bool UpdateGadget();
    bool Failed();

    ZQ::CSchedule& m_Schedule;
    GadgetController m_Controller;
    HidDevice m_HidDevice;
    UvcDevice m_UvcDevice;
    UacDevice m_UacDevice;
    std::vector<UsbDeviceId_t> m_DeviceList;
    std::vector<UsbDeviceId_t> m_HidDevices;
    std::vector<UsbDeviceId_t> m_UvcDevices;
    std::vector<UsbDeviceId_t> m_UacDevices;
    // Guards the received list, the retry event and the failure count.
    mutable ZQ::CMutex m_Mutex;
    ZQ::CSemaphore m_Semaphore{0};
    ZQ::CThread m_Thread;
    ZQ::CSchedule::CEvent m_RetryEvent;
    unsigned m_FailureCount = 0;
    log4cpp::Category& m_Logger;
};
