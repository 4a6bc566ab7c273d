#pragma once
// Condition waits for the concurrency tests: a counter that other threads
// bump and the test waits on, with a generous limit instead of sleeps.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZqTest {

class Counter {
public:
    void Add(int n = 1)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Value += n;
        m_Changed.notify_all();
    }
    int Get() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Value;
    }
    // True once the value reached n (false after the limit).
    bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> g(m_Lock);
        return m_Changed.wait_for(g, limit, [&] { return m_Value >= n; });
    }

private:
    mutable std::mutex m_Lock;
    mutable std::condition_variable m_Changed;
    int m_Value = 0;
};

} // namespace ZqTest
