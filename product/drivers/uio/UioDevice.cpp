/*
 * Owns the descriptor of one UIO node for the object's lifetime and combines an enable write, a
 * poll and a read into one interrupt wait.
 */
#include "uio/UioDevice.h"

#include "uio/uio_backend.h"

UioDevice::UioDevice(const std::string& path) : m_Path(path), m_Fd(UioBackend::Open(path.c_str())) {}

UioDevice::~UioDevice()
{
    if (m_Fd >= 0)
        UioBackend::Close(m_Fd);
}

long UioDevice::WaitInterrupt(unsigned timeoutMs, uint32_t& count)
{
    if (m_Fd < 0)
        return -1;
    const uint32_t enable = 1;
    // Comes before the poll, since a disabled interrupt would not end it.
    if (UioBackend::Write(m_Fd, &enable, sizeof enable) != static_cast<long>(sizeof enable))
        return -1;
    const int ready = UioBackend::Poll(m_Fd, static_cast<int>(timeoutMs));
    if (ready <= 0)
        return ready;
    return UioBackend::Read(m_Fd, &count, sizeof count);
}
