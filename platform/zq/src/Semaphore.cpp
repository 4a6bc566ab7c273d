/*
 * Counts signals under one mutex and lets waiters take them one by one. Close wakes the waiters
 * with false, and from then on signals are ignored and waits fail at once.
 */
#include "zq/Semaphore.h"

#include <chrono>

namespace ZQ {

void CSemaphore::Signal()
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Closed)
        return;
    ++m_Count;
    // One signal adds one unit, so waking one waiter is enough.
    m_Signalled.notify_one();
}

bool CSemaphore::Wait()
{
    std::unique_lock<std::mutex> g(m_Lock);
    // The condition covers both spurious wake-ups and signals given before the wait began.
    m_Signalled.wait(g, [&] { return m_Closed || m_Count > 0; });
    // Closing wins over units still counted, so none is taken afterwards.
    if (m_Closed)
        return false;
    --m_Count;
    return true;
}

bool CSemaphore::Wait(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> g(m_Lock);
    if (!m_Signalled.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_Closed || m_Count > 0; }))
        return false;
    if (m_Closed)
        return false;
    --m_Count;
    return true;
}

bool CSemaphore::TryWait()
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Closed || m_Count == 0)
        return false;
    --m_Count;
    return true;
}

unsigned CSemaphore::Count() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Count;
}

void CSemaphore::Close()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Closed = true;
    m_Signalled.notify_all();
}

} // namespace ZQ
