#include "zq/Schedule.h"
#include "zq/Thread.h"
#include "zq/Time.h"

#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace ZQ {

// The control block of one task, shared by the schedule and every CEvent
// handle, so that a handle stays safe to use after the schedule is gone.
// Lock order: the schedule's lock, then the entry's lock. Cancelling takes the
// entry's lock only.
struct CSchedule::Entry {
    // Set once when added.
    uint32_t period = 0;
    bool repeat = false;

    // Guarded by the schedule's lock.
    uint64_t due = 0;
    uint64_t sequence = 0;

    // Guarded by the lock below; running and done are written holding both
    // locks, so the schedule may read them under its own lock alone.
    std::mutex lock;
    std::condition_variable idle; // a run ended
    Task task;
    std::atomic<bool> cancelled{false};
    bool done = false;    // never runs again (one-shot taken, or schedule gone)
    bool running = false; // the task is being run by runner
    std::thread::id runner;
};

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.schedule");
}

// Marks the entry cancelled, waits for a run on another thread to end and
// drops the task (outside the lock: its captures may use the schedule).
void CancelAndDrop(CSchedule::Entry& entry)
{
    CSchedule::Task dropped;
    std::unique_lock<std::mutex> g(entry.lock);
    entry.cancelled = true;
    const auto self = std::this_thread::get_id();
    entry.idle.wait(g, [&] { return !entry.running || entry.runner == self; });
    if (!entry.running)
        dropped = std::move(entry.task);
}

bool Earlier(const std::shared_ptr<CSchedule::Entry>& a, const std::shared_ptr<CSchedule::Entry>& b)
{
    return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
}

} // namespace

void CSchedule::CEvent::Cancel()
{
    if (m_Entry)
        CancelAndDrop(*m_Entry);
}

void CSchedule::CEvent::CancelNoWait()
{
    if (!m_Entry)
        return;
    std::lock_guard<std::mutex> g(m_Entry->lock);
    m_Entry->cancelled = true;
}

bool CSchedule::CEvent::IsPending() const
{
    if (!m_Entry)
        return false;
    std::lock_guard<std::mutex> g(m_Entry->lock);
    return !m_Entry->cancelled && !m_Entry->done;
}

bool CSchedule::CEvent::IsActive() const
{
    if (!m_Entry)
        return false;
    std::lock_guard<std::mutex> g(m_Entry->lock);
    return m_Entry->running || (!m_Entry->cancelled && !m_Entry->done);
}

CSchedule::CSchedule(IClock* clock)
    : m_Clock(clock ? *clock : CSteadyClock::Instance())
{
}

CSchedule::~CSchedule()
{
    std::vector<Task> dropped;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto& e : m_Entries) {
            std::lock_guard<std::mutex> ge(e->lock);
            e->done = true;
            if (!e->running)
                dropped.push_back(std::move(e->task));
        }
        m_Entries.clear();
    }
}

CSchedule::CEvent CSchedule::AddEvent(const Task& task, uint32_t delayMs, bool repeat)
{
    if (!task.IsValid()) {
        Log().warn("an empty task was not added");
        return CEvent();
    }
    auto entry = std::make_shared<Entry>();
    entry->task = task;
    entry->repeat = repeat;
    // A repeating task with no delay would run for ever within one pass.
    entry->period = repeat ? std::max<uint32_t>(delayMs, 1) : delayMs;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        entry->due = m_Clock.NowMs() + delayMs;
        entry->sequence = m_NextSequence++;
        m_Entries.insert(std::upper_bound(m_Entries.begin(), m_Entries.end(), entry, Earlier), entry);
        ++m_Wakeups;
    }
    m_Changed.notify_all();
    return CEvent(entry);
}

size_t CSchedule::RunDue()
{
    // Ends a run: re-arms a repeating task that is still wanted, or lets the
    // task go (outside the locks: its captures may use the schedule).
    const auto finishRun = [this](const std::shared_ptr<Entry>& entry) {
        Task dropped;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = std::find(m_Entries.begin(), m_Entries.end(), entry);
            if (it != m_Entries.end())
                m_Entries.erase(it);
            std::lock_guard<std::mutex> ge(entry->lock);
            entry->running = false;
            if (entry->repeat && !entry->cancelled && !entry->done) {
                // The next run is one period after the previous due time; a run
                // that is late by more than a period starts the count from now
                // instead of catching up in a burst.
                const uint64_t now = m_Clock.NowMs();
                uint64_t next = entry->due + entry->period;
                if (next < now)
                    next = now + entry->period;
                entry->due = next;
                entry->sequence = m_NextSequence++;
                m_Entries.insert(std::upper_bound(m_Entries.begin(), m_Entries.end(), entry, Earlier), entry);
            } else {
                entry->done = true;
                dropped = std::move(entry->task);
            }
            ++m_Runs;
            entry->idle.notify_all();
        }
    };

    const auto self = std::this_thread::get_id();
    size_t ran = 0;
    uint64_t now = 0;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        now = m_Clock.NowMs();
        // Cancelled tasks leave the queue here, not when they would be due.
        m_Entries.erase(std::remove_if(m_Entries.begin(), m_Entries.end(),
                                       [](const std::shared_ptr<Entry>& e) { return e->cancelled && !e->running; }),
                        m_Entries.end());
    }
    for (;;) {
        // A thread told to stop runs no further task: what is due waits for
        // it to run again (or goes with the schedule).
        if (CThread::StopRequested())
            return ran;
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // One task at a time: nothing runs while another run is in
            // progress (on another thread, or the caller's own task).
            for (const auto& e : m_Entries)
                if (e->running)
                    return ran;
            for (const auto& e : m_Entries) {
                if (e->due > now)
                    break;
                std::lock_guard<std::mutex> ge(e->lock);
                if (e->cancelled)
                    continue;
                e->running = true;
                e->runner = self;
                if (!e->repeat)
                    e->done = true;
                entry = e;
                break;
            }
        }
        if (!entry)
            return ran;

        try {
            entry->task();
        } catch (...) {
            finishRun(entry);
            throw;
        }
        finishRun(entry);
        ++ran;
    }
}

bool CSchedule::ProcessSchedule()
{
    // A wake-up while the due tasks run (a task added, the thread told to
    // stop) ends the wait after them.
    uint64_t wakeups = 0;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        wakeups = m_Wakeups;
    }
    RunDue();
    std::unique_lock<std::mutex> g(m_Lock);
    const auto woken = [&] { return m_Wakeups != wakeups || CThread::StopRequested(); };
    // On the machine's own clock the wait lasts until the next due time, a
    // new task (AddEvent wakes it) or Wake, at most a second (a thread
    // without the schedule's Wake as its waker then ends within it); a clock
    // moved by hand is looked at every 100 ms. A thread that Wake ends waits
    // for a first task without a limit: nothing is due before AddEvent.
    const bool real = &m_Clock == &CSteadyClock::Instance() && Time::IsMonotonic();
    if (m_Entries.empty() && real && CThread::WokenBy(CFunctor<void()>(this, &CSchedule::Wake))) {
        m_Changed.wait(g, woken);
        return true;
    }
    uint64_t waitMs = real ? 1000 : 100;
    if (!m_Entries.empty()) {
        const uint64_t now = m_Clock.NowMs();
        const uint64_t due = m_Entries.front()->due;
        waitMs = due <= now ? 0 : std::min<uint64_t>(due - now, waitMs);
    }
    if (waitMs > 0)
        m_Changed.wait_for(g, std::chrono::milliseconds(waitMs), woken);
    return true;
}

void CSchedule::Wake()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_Wakeups;
    }
    m_Changed.notify_all();
}

size_t CSchedule::Pending() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    size_t n = 0;
    for (const auto& e : m_Entries)
        if (!e->cancelled && !e->done)
            ++n;
    return n;
}

uint64_t CSchedule::Runs() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Runs;
}

void CSchedule::CancelAll()
{
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        entries = m_Entries;
    }
    for (const auto& e : entries)
        CancelAndDrop(*e);
}

} // namespace ZQ
