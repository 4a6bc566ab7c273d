/*
 * Listens to the kernel's uevents through libudev and publishes the name and read time of each
 * added USB device. The constructor opens the udev context and monitor, and the thread polls the
 * monitor's descriptor and takes at most one event per pass. Stopping ends just the thread; the
 * monitor stays open until destruction, so a later start goes on with the same socket.
 */
#include "usb/UsbEarlyMonitor.h"

#include "usb/udev_backend.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

UsbEarlyMonitor::UsbEarlyMonitor()
    : m_Thread("QRL-UsbEarlyMonitor", ZQ::CThread::Body(this, &UsbEarlyMonitor::ProcessMonitorThread),
               ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_Log(log4cpp::Category::getInstance("qrl.usbearlymonitor"))
{
    InitUdevMonitor();
}

UsbEarlyMonitor::~UsbEarlyMonitor()
{
    // The thread polls and reads m_Monitor, so it has to end before the monitor is released.
    m_Thread.Cancel();
    UninitUdevMonitor();
    m_Notify.Clear();
}

int UsbEarlyMonitor::InitUdevMonitor()
{
    // Every failing step leaves through this helper, which also releases what the earlier steps
    // opened.
    const auto fail = [this](const char* format, auto... args) {
        m_Log.error(format, args...);
        UninitUdevMonitor();
        return -1;
    };
    m_Udev = UdevBackend::New();
    if (!m_Udev)
        return fail("could not create udev context");
    // Raw kernel events, not those udevd sends again after its rules.
    m_Monitor = UdevBackend::MonitorNewFromNetlink(m_Udev, "kernel");
    if (!m_Monitor)
        return fail("could not initialize udev monitor");
    // The filter is set before receiving is enabled, so unwanted events do not queue up. The
    // devtype keeps out the events for a device's single interfaces.
    if (UdevBackend::MonitorFilterAddMatchSubsystemDevtype(m_Monitor, "usb", "usb_device") < 0)
        return fail("could not initialize udev monitor filter for \"usb\" subsystem");
    if (UdevBackend::MonitorEnableReceiving(m_Monitor) < 0)
        return fail("failed to enable the udev monitor");
    m_MonitorFd = UdevBackend::MonitorGetFd(m_Monitor);
    // Close-on-exec keeps the netlink socket from being inherited by programs this process starts.
    // The flag is written just when it is missing.
    const int flags = ::fcntl(m_MonitorFd, F_GETFD);
    if (flags < 0) {
        // Saved first, because the calls made for logging may change errno.
        const int err = errno;
        return fail("failed to get udev monitor fd flags, err: %s(%d)", std::strerror(err), err);
    }
    if (!(flags & FD_CLOEXEC) && ::fcntl(m_MonitorFd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        const int err = errno;
        return fail("failed to set udev monitor fd flags, err: %s(%d)", std::strerror(err), err);
    }
    return 0;
}

int UsbEarlyMonitor::UninitUdevMonitor()
{
    // The unref calls return null, which resets the members and makes a second call harmless. The
    // monitor goes before the context it was made from.
    if (m_Monitor)
        m_Monitor = UdevBackend::MonitorUnref(m_Monitor);
    m_MonitorFd = -1;
    if (m_Udev)
        m_Udev = UdevBackend::Unref(m_Udev);
    return 0;
}

void UsbEarlyMonitor::StartMonitor()
{
    m_Log.debug("start usb early monitor");
    m_Thread.Run();
}

void UsbEarlyMonitor::StopMonitor()
{
    m_Log.debug("stop usb early monitor");
    m_Thread.Cancel();
}

void UsbEarlyMonitor::SubscribeNotifyMsg(const NotifyFunctor& functor) { m_Notify.Subscribe(functor); }

void UsbEarlyMonitor::UnsubscribeNotifyMsg(const NotifyFunctor& functor) { m_Notify.Unsubscribe(functor); }

bool UsbEarlyMonitor::ProcessMonitorThread()
{
    pollfd fds{m_MonitorFd, POLLIN, 0};
    const int ready = ZQ::CThread::Poll(&fds, 1, POLL_WAIT_MS);
    if (ready < 0) {
        const int err = errno;
        // A signal cut the wait short; the next pass polls again. Other errors end the thread.
        if (err == EINTR) {
            m_Log.debug("temporary failure");
            return true;
        }
        m_Log.error("poll failed, err: %s(%d)", std::strerror(err), err);
        return false;
    }
    if (ready == 0 || !(fds.revents & POLLIN))
        return true;
    udev_device* device = UdevBackend::MonitorReceiveDevice(m_Monitor);
    if (!device)
        return true;
    // This string and the sysname belong to the device, so the name is copied into the message
    // before the unref below. Actions other than "add", such as "remove", publish nothing.
    const char* action = UdevBackend::DeviceGetAction(device);
    if (!action) {
        m_Log.warn("failed to get udev action");
    } else if (std::strcmp(action, "add") == 0) {
        const char* sysname = UdevBackend::DeviceGetSysname(device);
        UsbEarlyNotifyMsg_t msg;
        msg.sysname = sysname ? sysname : "";
        msg.time = ZQ::Time::GetTicks1K();
        m_Notify(msg);
    }
    UdevBackend::DeviceUnref(device);
    return true;
}
