#pragma once
// A bounded FIFO queue between threads. Put waits for room (without limit or
// with a time-out); Get waits for an item (without limit, with a time-out, or
// not at all). Close() releases every waiter: later puts and gets fail once
// the queue is empty. Wake() ends one wait of Get (the one under way, or the
// next when none waits) at once, without closing the queue: the waker of a
// thread that takes items.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ZQ {

template <typename T>
class CMessageQueue {
public:
    explicit CMessageQueue(size_t depth) : m_Depth(depth ? depth : 1) {}
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    bool Put(const T& item)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Room.wait(g, [&] { return m_Closed || m_Items.size() < m_Depth; });
        return PutLocked(item);
    }

    bool Put(const T& item, unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        if (!m_Room.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_Closed || m_Items.size() < m_Depth; }))
            return false;
        return PutLocked(item);
    }

    bool Get(T& item)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Filled.wait(g, [&] { return m_Closed || !m_Items.empty() || m_Woken; });
        m_Woken = false;
        return GetLocked(item);
    }

    bool Get(T& item, unsigned timeoutMs)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Filled.wait_for(g, std::chrono::milliseconds(timeoutMs),
                          [&] { return m_Closed || !m_Items.empty() || m_Woken; });
        m_Woken = false;
        return GetLocked(item);
    }

    bool TryGet(T& item)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return GetLocked(item);
    }

    size_t Count() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Items.size();
    }

    size_t Depth() const { return m_Depth; }

    void Clear()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Items.clear();
        m_Room.notify_all();
    }

    void Wake()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Woken = true;
        m_Filled.notify_all();
    }

    void Close()
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Closed = true;
        m_Room.notify_all();
        m_Filled.notify_all();
    }

private:
    bool PutLocked(const T& item)
    {
        if (m_Closed)
            return false;
        m_Items.push_back(item);
        m_Filled.notify_one();
        return true;
    }

    bool GetLocked(T& item)
    {
        if (m_Items.empty())
            return false;
        item = std::move(m_Items.front());
        m_Items.pop_front();
        m_Room.notify_one();
        return true;
    }

    const size_t m_Depth;
    mutable std::mutex m_Lock;
    std::condition_variable m_Room;
    std::condition_variable m_Filled;
    std::deque<T> m_Items;
    bool m_Closed = false;
    bool m_Woken = false;
};

} // namespace ZQ
