#pragma once
// Watches the USB devices libusb sees through its hot-plug callbacks and
// tells the subscribers of every arrival and departure. Devices present when
// the monitor starts arrive during StartMonitor, on the caller's thread; the
// others on the thread "QRL-UsbDevMonitor". Subscribers only queue what they
// get (the next event waits for them) and subscribe while it is stopped.

#include "usb/UsbDeviceHelpers.h"
#include "zq/Delegate.h"
#include "zq/Thread.h"

#include <libusb.h>

#include <cstdint>
#include <string>

namespace log4cpp { class Category; }

// One device as the monitor reports it.
struct UsbDeviceInfo_t {
    UsbDeviceId_t id;
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    std::string busId; // the kernel's bus id: "1-1.2"; "3-1" on the virtual host controller of USB/IP
    UsbDeviceType_e type = USB_DEVICE_TYPE_OTHER;
};

// An arrival fills every field; a departure only bus number, device address
// and bus id (receivers know a departed device by its bus id).
struct UsbDeviceNotifyMsg_t : UsbDeviceInfo_t {
    bool attached = false;
};

class UsbDeviceMonitor {
public:
    using NotifyFunctor = ZQ::CFunctor<void(const UsbDeviceNotifyMsg_t&)>;

    UsbDeviceMonitor();
    ~UsbDeviceMonitor();
    UsbDeviceMonitor(const UsbDeviceMonitor&) = delete;
    UsbDeviceMonitor& operator=(const UsbDeviceMonitor&) = delete;

    void StartMonitor();
    void StopMonitor();
    void RegisterCallback();
    void DeregisterCallback();

    void SubscribeNotifyMsg(const NotifyFunctor& functor);
    void UnsubscribeNotifyMsg(const NotifyFunctor& functor);
    void PutNotifyMsg(const UsbDeviceNotifyMsg_t& msg);

    // Manufacturer and product texts of the first connected device of the id;
    // a text whose string index is 0 is left as it is. 0 on success.
    int GetStringDescriptors(const UsbDeviceId_t& id, std::string& manufacturer, std::string& product);

private:
    bool ProcessMonitorThread();
    static int HotplugCallbackAttach(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* userData);
    static int HotplugCallbackDetach(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* userData);

    log4cpp::Category& m_Logger;
    libusb_context* m_Context = nullptr;
    bool m_Initialised = false;
    libusb_hotplug_callback_handle m_AttachHandle = -1;
    libusb_hotplug_callback_handle m_DetachHandle = -1;
    ZQ::CDelegate<void(const UsbDeviceNotifyMsg_t&)> m_Notify;
    ZQ::CThread m_Thread;
};
