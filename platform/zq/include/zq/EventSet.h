#pragma once
// The one-shot tasks an owner posts on a schedule without keeping a handle:
// Add keeps the event (dropping those that already ran to the end), CancelAll
// stops every one still armed and waits for one under way, so that no task of
// a destroyed owner runs or is still running when it returns. A
// repeating event added here stays until CancelAll. Close is CancelAll for
// an owner going away: an event added afterwards (a task that was running
// and re-posts itself) is cancelled at once. Thread-safe.

#include "zq/Schedule.h"

#include <mutex>
#include <vector>

namespace ZQ {

class CEventSet {
public:
    CEventSet() = default;
    CEventSet(const CEventSet&) = delete;
    CEventSet& operator=(const CEventSet&) = delete;

    void Add(const CSchedule::CEvent& event)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        if (m_Closed) {
            g.unlock();
            CSchedule::CEvent late = event;
            late.Cancel();
            return;
        }
        std::vector<CSchedule::CEvent> kept;
        for (auto& e : m_Events)
            if (e.IsActive())
                kept.push_back(e);
        kept.push_back(event);
        m_Events.swap(kept);
    }

    void CancelAll()
    {
        std::vector<CSchedule::CEvent> events;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            events.swap(m_Events);
        }
        for (auto& e : events)
            e.Cancel();
    }

    void Close()
    {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Closed = true;
        }
        CancelAll();
    }

    size_t Size() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Events.size();
    }

private:
    mutable std::mutex m_Lock;
    std::vector<CSchedule::CEvent> m_Events;
    bool m_Closed = false;
};

} // namespace ZQ
