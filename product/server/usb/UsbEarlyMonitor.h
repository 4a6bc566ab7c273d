#pragma once
// The kernel's own word on USB devices: a udev netlink monitor on the
// "kernel" source, filtered to whole USB devices, whose thread publishes one
// message each time the kernel adds a device, before libusb reports it
// (a device the kernel saw but that never became usable shows only here).
// Subscribers are called on the thread "QRL-UsbEarlyMonitor"; subscribe and
// unsubscribe while the monitor is stopped. The thread waits for an event
// without a time limit (POLL_WAIT_MS); StopMonitor and destruction end the
// wait at once (CThread::Poll). Events that arrive while the thread does not
// run wait in the monitor until it runs again.

#include "zq/Delegate.h"
#include "zq/Thread.h"

#include <cstdint>
#include <string>

struct udev;
struct udev_monitor;
namespace log4cpp { class Category; }

struct UsbEarlyNotifyMsg_t {
    std::string sysname; // the kernel's name of the device: its bus id ("1-1.2")
    uint64_t time = 0;   // ZQ::Time::GetTicks1K() when the event was read
};

class UsbEarlyMonitor {
public:
    using NotifyFunctor = ZQ::CFunctor<void(const UsbEarlyNotifyMsg_t&)>;
    static constexpr int POLL_WAIT_MS = -1;

    UsbEarlyMonitor();
    ~UsbEarlyMonitor();
    UsbEarlyMonitor(const UsbEarlyMonitor&) = delete;
    UsbEarlyMonitor& operator=(const UsbEarlyMonitor&) = delete;

    // 0, or -1 with the failure logged and nothing left open.
    int InitUdevMonitor();
    int UninitUdevMonitor();

    void StartMonitor();
    void StopMonitor();

    void SubscribeNotifyMsg(const NotifyFunctor& functor);
    void UnsubscribeNotifyMsg(const NotifyFunctor& functor);

    // One pass of the thread: false ends it.
    bool ProcessMonitorThread();

private:
    udev* m_Udev = nullptr;
    udev_monitor* m_Monitor = nullptr;
    int m_MonitorFd = -1;
    ZQ::CThread m_Thread;
    log4cpp::Category& m_Log;
    ZQ::CDelegate<void(const UsbEarlyNotifyMsg_t&)> m_Notify;
};
