/*
 * Calls functions at given microsecond tick times on one thread of its own. ScheduleEvent queues
 * an event under the lock and wakes Run, which takes the top event once its deadline has come.
 */
#include "dlv/PreciseScheduler.h"

#include "zq/Time.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace Dlv {

namespace {
constexpr uint64_t LOOK_US = 5000;
}

PreciseScheduler& PreciseScheduler::GetInstance()
{
    static PreciseScheduler scheduler;
    return scheduler;
}

PreciseScheduler::PreciseScheduler() : m_Thread(&PreciseScheduler::Run, this) {}

// A callback in progress is waited for; events still queued are dropped.
PreciseScheduler::~PreciseScheduler()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Stop = true;
    }
    m_Changed.notify_all();
    m_Thread.join();
}

void PreciseScheduler::ScheduleEvent(const Function& function, unsigned long deadlineUs)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Events.push(Event_t{deadlineUs, m_Order++, function});
    }
    m_Changed.notify_all();
}

size_t PreciseScheduler::Pending() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Events.size();
}

void PreciseScheduler::Run()
{
    pthread_setname_np(pthread_self(), "Dlv-Precise");
    std::unique_lock<std::mutex> g(m_Lock);
    while (!m_Stop) {
        if (m_Events.empty()) {
            m_Changed.wait(g);
            continue;
        }
        const uint64_t now = ZQ::Time::GetTicks1M();
        const unsigned long deadline = m_Events.top().deadline;
        if (now < deadline) {
            // Sleeps for LOOK_US at most and then reads the clock again. A newly queued event ends
            // the sleep early, so an earlier deadline is noticed.
            m_Changed.wait_for(g, std::chrono::microseconds(std::min<uint64_t>(deadline - now, LOOK_US)));
            continue;
        }
        Event_t event = m_Events.top();
        m_Events.pop();
        // The event is copied and popped first, because the queue may change while unlocked.
        // Without the lock held, the callback can itself call ScheduleEvent.
        g.unlock();
        event.function(event.deadline);
        g.lock();
    }
}

} // namespace Dlv
