#pragma once
// A named, recursive mutex (the name only helps diagnostics). Use it with
// std::lock_guard / std::unique_lock.

#include <mutex>
#include <string>

namespace ZQ {

class CMutex {
public:
    explicit CMutex(const std::string& name = "") : m_Name(name) {}
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void lock() { m_Mutex.lock(); }
    void unlock() { m_Mutex.unlock(); }
    bool try_lock() { return m_Mutex.try_lock(); }

    const std::string& GetName() const { return m_Name; }

private:
    std::string m_Name;
    std::recursive_mutex m_Mutex;
};

using CAutoLock = std::lock_guard<CMutex>;

} // namespace ZQ
