/*
 * Turns the C calls of usbip.h into static functions that take std::string and report through one
 * log category. Each passes its arguments straight down, and the bind, unbind and attach calls
 * also measure ticks around the C call to spot a slow kernel or peer. An exporting side goes
 * through DaemonInit, DaemonListen, DaemonAccept and DaemonReceiveAttaching in that order, each
 * descriptor feeding the next call. An importing side uses AttachDevice and later DetachDevice
 * with a bus id. Nothing is kept between calls, so descriptors belong to the caller.
 */
#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include "common/CommonInterface.h"
#include "sys/FixedPort.h"
#include "usb/usbip/usbip-utils/usbip.h"
#include "usb/usbip/usbip-utils/usbip_common.h"
#include "zq/Time.h"

#include <cerrno>
#include <cstring>

log4cpp::Category& UsbIpUtils::m_Log = log4cpp::Category::getInstance("qrl.usbiputils");

namespace {

// Ticks above which a call is logged as slow; a call of exactly 1000 gets no warning.
const uint64_t SLOW_MS = 1000;
// Unlike SLOW_MS, this limit changes the result of UnbindDevice.
const uint64_t UNBIND_LIMIT_MS = 5000;

} // namespace

bool UsbIpUtils::DaemonInit()
{
    if (usbipd_init() < 0) {
        m_Log.error("usbipd init failed, err: %s(%d)", std::strerror(errno), errno);
        return false;
    }
    m_Log.debug("usbipd init success");
    return true;
}

void UsbIpUtils::DaemonUninit()
{
    usbipd_uninit();
    m_Log.debug("usbipd uninit success");
}

// The descriptor goes back as it came, negative on failure, so the caller must test it before
// accepting.
int UsbIpUtils::DaemonListen()
{
    const int fd = usbipd_listen();
    if (fd < 0 && !(errno == EADDRINUSE && Sys::FixedPort::Taken(usbip_port, "USB/IP daemon")))
        m_Log.error("usbipd listen failed, err: %s(%d)", std::strerror(errno), errno);
    else
        m_Log.debug("usbipd listen success");
    return fd;
}

int UsbIpUtils::DaemonAccept(int listenFd)
{
    const int fd = usbipd_accept(listenFd);
    if (fd < 0)
        m_Log.error("usbipd accept failed ret %d, err: %s(%d)", fd, std::strerror(errno), errno);
    return fd;
}

// Reads which device the peer wants from an accepted connection. busId is written only on success,
// and connFd stays open either way, so closing it is the caller's job.
bool UsbIpUtils::DaemonReceiveAttaching(int connFd, std::string& busId)
{
    char dev[64] = "";
    if (usbipd_recv_attaching(connFd, dev, sizeof dev) < 0) {
        m_Log.error("usbipd accept attaching failed, dev %s fd %d, err: %s(%d), ", dev, connFd, std::strerror(errno),
                    errno);
        return false;
    }
    m_Log.debug("usbipd accept attaching success, dev %s fd %d", dev, connFd);
    busId = dev;
    return true;
}

// Slowness only adds a warning here; the result depends on ret alone.
bool UsbIpUtils::BindDevice(const std::string& busId)
{
    const uint64_t start = ZQ::Time::GetTicks1K();
    const int ret = usbip_bind_device(busId.c_str());
    const uint64_t took = ZQ::Time::GetTicks1K() - start;
    if (took > SLOW_MS)
        m_Log.warn("usbipd bind dev %s timeout %lu", busId.c_str(), static_cast<unsigned long>(took));
    if (ret < 0) {
        m_Log.error("usbipd bind dev %s failed", busId.c_str());
        return false;
    }
    m_Log.debug("usbipd bind dev %s success", busId.c_str());
    return true;
}

// Succeeds only if the C call did and it stayed within UNBIND_LIMIT_MS. With ret 0, 3000 ms logs a
// warning and returns true, while 6000 ms returns false although the call itself reported no
// error.
bool UsbIpUtils::UnbindDevice(const std::string& busId)
{
    const uint64_t start = ZQ::Time::GetTicks1K();
    const int ret = usbip_unbind_device(busId.c_str());
    const uint64_t took = ZQ::Time::GetTicks1K() - start;
    if (took > SLOW_MS)
        m_Log.warn("usbipd unbind dev %s timeout %lu", busId.c_str(), static_cast<unsigned long>(took));
    if (ret >= 0 && took <= UNBIND_LIMIT_MS) {
        m_Log.debug("usbipd unbind dev %s success", busId.c_str());
        return true;
    }
    m_Log.error("usbipd unbind dev %s ret %d timeout %lu failed", busId.c_str(), ret, static_cast<unsigned long>(took));
    return false;
}

void UsbIpUtils::ClientInit()
{
    usbip_init();
    m_Log.debug("usbip init success");
}

void UsbIpUtils::ClientUninit()
{
    usbip_uninit();
    m_Log.debug("usbipd uninit success");
}

// The connector is translated to an interface name, which the C level uses for the connection. The
// time measured covers connecting, the import exchange and the recording of the port.
int UsbIpUtils::AttachDevice(const std::string& host, const std::string& busId, NetworkConnector_e connector)
{
    const std::string ifname = CommonInterface::GetTranslateNetworkName(connector);
    const uint64_t start = ZQ::Time::GetTicks1K();
    const int fd = usbip_attach_device(host.c_str(), busId.c_str(), ifname.c_str());
    const uint64_t took = ZQ::Time::GetTicks1K() - start;
    if (took > SLOW_MS)
        m_Log.warn("usbip attach dev %s timeout %lu", busId.c_str(), static_cast<unsigned long>(took));
    if (fd < 0)
        m_Log.error("usbip attach dev %s(%d) failed", busId.c_str(), fd);
    else
        m_Log.debug("usbip attach dev %s(%d) success", busId.c_str(), fd);
    return fd < 0 ? -1 : fd;
}

bool UsbIpUtils::DetachDevice(const std::string& busId)
{
    m_Log.debug("usbip detach dev %s", busId.c_str());
    if (usbip_detach_device(busId.c_str()) < 0) {
        m_Log.error("usbip detach dev %s failed", busId.c_str());
        return false;
    }
    m_Log.debug("usbip detach dev %s success", busId.c_str());
    return true;
}

// The texts land in local buffers first, so host and remoteBusId keep their old values on failure.
// fd is handed down directly and has no such protection.
bool UsbIpUtils::GetRemoteInfo(const std::string& busId, std::string& host, std::string& remoteBusId, int& fd)
{
    char hostText[32] = "", busText[32] = "";
    if (usbip_get_remote_info(busId.c_str(), hostText, sizeof hostText, busText, sizeof busText, &fd) < 0)
        return false;
    host = hostText;
    remoteBusId = busText;
    return true;
}
