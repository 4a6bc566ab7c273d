#include "usb/HidFunction.h"

#include "usb/hidapi_backend.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

HidFunction::HidFunction(const std::string& functionPath, const std::string& devicePath)
    : m_Thread("HID-FUNC-PROC", ZQ::CThread::Body(this, &HidFunction::HidFuncEventProcess), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy()),
      m_FunctionPath(functionPath),
      m_DevicePath(devicePath),
      m_Logger(log4cpp::Category::getInstance("qrl.usbhidfunc"))
{
    m_Logger.debug("HidFunction");
}

HidFunction::~HidFunction()
{
    m_Logger.debug("~HidFunction");
    if (m_Enabled)
        Disable();
    m_Thread.Cancel();
}

bool HidFunction::Enable()
{
    if (m_Enabled)
        return true;
    m_Handle = HidBackend::OpenPath(m_DevicePath.c_str());
    if (!m_Handle) {
        m_Logger.error("Unable to open FuncPath:[%s} device by path", m_DevicePath.c_str());
        return false;
    }
    HidBackend::SetNonblocking(m_Handle, 1);
    m_Enabled = true;
    m_Thread.Run();
    return true;
}

void HidFunction::Disable()
{
    if (!m_Enabled)
        return;
    // The thread no longer runs once Pause returns: it never sees a closed handle.
    m_Thread.Pause();
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    HidBackend::Close(m_Handle);
    m_Handle = nullptr;
    m_Enabled = false;
}

int HidFunction::CheckFuncDevice()
{
    const std::string node = Sys::Path(m_FunctionPath);
    struct stat st;
    const bool exists = ::stat(node.c_str(), &st) == 0;
    if (m_Fd >= 0 && exists)
        return 0;
    if (m_Fd >= 0) {
        // The node went (the gadget was unbound): a new one is opened afresh.
        ::close(m_Fd);
        m_Fd = -1;
    }
    if (!exists)
        return -1;
    // Never O_CREAT: a node that vanished meanwhile must not become a plain
    // file. Not blocking: a write waits only as long as WriteReport allows.
    m_Fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_Fd < 0) {
        m_Logger.error("Unable to open device path:[%s]", m_FunctionPath.c_str());
        return -1;
    }
    return 0;
}

void HidFunction::WriteReport(const unsigned char* report, size_t length)
{
    // The node takes a report once the host has taken the one before: a
    // host that does not read keeps it full.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(WRITE_TIMEOUT_MS);
    for (;;) {
        const ssize_t written = ::write(m_Fd, report, length);
        if (written == static_cast<ssize_t>(length))
            return;
        if (written >= 0 || (errno != EAGAIN && errno != EINTR)) {
            m_Logger.error("write report error!\n");
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_Logger.error("report of %zu bytes not taken by the host within %d ms: dropped (%s)", length,
                           WRITE_TIMEOUT_MS, m_FunctionPath.c_str());
            return;
        }
        // Room, the time up or a signal: the next pass finds out which.
        pollfd wait{m_Fd, POLLOUT, 0};
        ::poll(&wait, 1, static_cast<int>(left));
    }
}

bool HidFunction::HidFuncEventProcess()
{
    if (CheckFuncDevice() < 0) {
        m_Thread.SleepWhileActive(NODE_WAIT_MS);
        return true;
    }
    unsigned char report[REPORT_BUFFER_SIZE];
    const int n = HidBackend::ReadTimeout(m_Handle, report, sizeof report, READ_TIMEOUT_MS);
    if (n > 0) {
        WriteReport(report, static_cast<size_t>(n));
    } else if (n < 0) {
        // A device that fails at once (unplugged) is not read in a busy loop.
        m_Thread.SleepWhileActive(NODE_WAIT_MS);
    }
    return true;
}
