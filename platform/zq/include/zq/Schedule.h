#pragma once
// A queue of timed tasks run one at a time, in due-time order, by the thread
// whose body is ProcessSchedule (a TRM::CDbThread or a ZQ::CThread).
//
// - AddEvent(task, delayMs, repeat) may be called from any thread, including
//   from inside a task. A repeating task first runs after delayMs and is then
//   re-armed by the schedule every delayMs. Tasks added before the thread
//   runs wait until it runs.
// - The returned CEvent is the handle of the task. Cancel() guarantees the
//   task never starts again; called from another thread while the task runs,
//   it waits for that run to end. Cancelling an empty handle or a task that
//   already ran is harmless.
// - Assigning a new handle to a CEvent releases (does not cancel) the task it
//   held; destroying a CEvent releases it too.
// - Destroying the schedule drops every pending task.

#include "zq/Clock.h"
#include "zq/Functor.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ZQ {

class CSchedule {
public:
    using Task = CFunctor<void()>;
    struct Entry;

    class CEvent {
    public:
        CEvent() = default;
        // Stops the task for good (see above).
        void Cancel();
        // As Cancel, without waiting for a run under way on another thread
        // (for a caller that such a run may itself be waiting for).
        void CancelNoWait();
        // The task is armed: it will run (again) unless cancelled.
        bool IsPending() const;
        // Armed, or taken and still running: cancelling it may have to wait.
        bool IsActive() const;
        bool IsEmpty() const { return !m_Entry; }
        // Forgets the task without cancelling it.
        void Release() { m_Entry.reset(); }

    private:
        friend class CSchedule;
        explicit CEvent(std::shared_ptr<Entry> entry) : m_Entry(std::move(entry)) {}
        std::shared_ptr<Entry> m_Entry;
    };

    // The clock defaults to the machine's monotonic clock; a test clock must
    // outlive the schedule.
    explicit CSchedule(IClock* clock = nullptr);
    ~CSchedule();
    CSchedule(const CSchedule&) = delete;
    CSchedule& operator=(const CSchedule&) = delete;

    CEvent AddEvent(const Task& task, uint32_t delayMs, bool repeat);

    // Thread body: runs every task that is due, then waits for the next due
    // time, a new task or Wake: at most a second on the machine's clock
    // (without any task and on a thread whose waker is Wake, until a task
    // comes), at most 100 ms on a clock given or while the tick source is
    // replaced (a clock moved by hand). Its thread names Wake as its waker
    // (CThread::SetWaker), so that it ends at once; once the thread is
    // paused or cancelled no further task starts (a running one ends first).
    // Always returns true.
    bool ProcessSchedule();

    // Runs every task due now on the calling thread and returns how many ran
    // (tests drive a schedule this way with a manual clock).
    size_t RunDue();

    // Wakes ProcessSchedule (after a manual clock moved).
    void Wake();

    // Number of armed tasks.
    size_t Pending() const;

    // Task runs so far (a test waits for the next run of a threaded schedule).
    uint64_t Runs() const;

    // The clock the due times are read from (a second schedule that must
    // keep the same time runs on it).
    IClock& GetClock() const { return m_Clock; }

    // Cancels every task.
    void CancelAll();

private:
    IClock& m_Clock;
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<std::shared_ptr<Entry>> m_Entries;
    uint64_t m_NextSequence = 0;
    uint64_t m_Wakeups = 0;
    uint64_t m_Runs = 0;
};

} // namespace ZQ
