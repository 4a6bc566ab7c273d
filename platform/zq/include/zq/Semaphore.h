#pragma once
// A counting semaphore: signals are counted; waits without limit, with a
// time-out in milliseconds, or not at all.

#include <condition_variable>
#include <mutex>

namespace ZQ {

class CSemaphore {
public:
    explicit CSemaphore(unsigned initial = 0) : m_Count(initial) {}
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    void Signal();
    // Waits for a signal; false only after Close().
    bool Wait();
    // Waits at most timeoutMs; false on time-out or after Close().
    bool Wait(unsigned timeoutMs);
    bool TryWait();
    unsigned Count() const;
    // Releases every waiter (their waits fail) and makes later waits fail.
    void Close();

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Signalled;
    unsigned m_Count;
    bool m_Closed = false;
};

} // namespace ZQ
