#pragma once
// A named thread that calls its body again and again while the body returns
// true. Run() starts the thread or resumes it (harmless while it runs);
// Pause() stops further calls and returns once the body is no longer running
// (called from the body itself it returns at once); Cancel() ends and joins
// the thread (also harmless for a thread that never ran).
//
// Bodies that block (accept, poll, queue or semaphore waits, reads) use
// bounded waits and return, so that Pause and Cancel take effect. They need
// not wait those out: a body's waits for descriptors go through Poll, which
// Pause and Cancel end at once, and a body blocked in another kind of wait
// names its way out with SetWaker (a schedule's or a queue's Wake). Threads
// are never ended with pthread_cancel. The OS thread name is set from the name
// (cut to 15 characters). A priority or policy the process may not set is
// logged and ignored. A derived class that overrides OnStart/OnStop calls
// Cancel() in its own destructor, before its part of the object is gone.

#include "zq/Clock.h"
#include "zq/Functor.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct pollfd;

namespace ZQ {

class CSchedule;

class CThread {
public:
    using Body = CFunctor<bool()>;

    // policy: SCHED_OTHER (0), SCHED_FIFO (1), SCHED_RR (2); priority as for
    // sched_setscheduler; affinity: CPU mask, 0 = any CPU.
    CThread(const std::string& name, const Body& body, int priority = 0, int policy = 0,
            unsigned long affinity = 0);
    // A thread that runs a schedule (its ProcessSchedule), woken by the
    // schedule's Wake when it is paused or cancelled.
    CThread(const std::string& name, CSchedule& schedule, int priority = 0, int policy = 0);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Run();
    void Pause();
    void Cancel();

    // Called by Pause and Cancel, once the body is told to stop, to end the
    // wait the body may be blocked in. It must not wait for the body; the
    // waker of a thread that is paused and run again leaves later waits as
    // they are.
    void SetWaker(const CFunctor<void()>& waker);

    // CPU mask applied at the next start (or at once when running).
    bool SetAffinity(unsigned long mask);

    bool IsRunning() const;
    const std::string& GetName() const { return m_Name; }
    // True on the thread itself.
    bool IsCurrent() const;

    // As poll(2). On the body of a CThread the wait also ends when the
    // thread is paused or cancelled (or already is): the number of the
    // caller's descriptors that are ready is returned then, 0 as after a
    // time-out when none is.
    static int Poll(pollfd* fds, size_t count, int timeoutMs);

    // True on the body of a CThread that is paused or cancelled; false on
    // any other thread. A wait that its waker ends checks it (so that a
    // wake-up that came before the wait began is not missed), and a body, or
    // a task it runs, that works through several steps or waits ends early.
    static bool StopRequested();

    // True on the body of a CThread whose waker is the given one: Pause and
    // Cancel call it, so a wait that it ends needs no time limit of its own.
    static bool WokenBy(const CFunctor<void()>& waker);

    // The calling thread's scheduling priority and policy.
    static int GetPriority();
    static int GetPolicy();
    // The real-time priority nearest to the wanted one that the system allows.
    static int GetValidPriority(int priority);
    static int GetHighestPriority();
    static void Sleep(unsigned ms);
    // As Sleep; on the body of a CThread the pause ends at once when the
    // thread is paused or cancelled (or already is): false then, true when
    // the whole time passed.
    static bool SleepUnlessStopped(unsigned ms);

    // A pause of a body: waits until ms milliseconds of the clock have
    // passed, or until Pause or Cancel is called. True when the whole time
    // passed; false at once when the thread is paused or cancelled (also
    // when called from another thread while it is). A given clock is looked
    // at every 20 ms, so a clock moved by hand is followed; without one the
    // pause is real time, which a test's replaced tick source does not stop
    // (a body idling on a frozen tick source would never wake).
    bool SleepWhileActive(unsigned ms, const IClock* clock = nullptr);

protected:
    // Called on the new thread before the first body call and after the last.
    virtual void OnStart() {}
    virtual void OnStop() {}

private:
    void Main();
    void ApplySchedulingLocked();
    // Ends the body's wait: Poll's, and the waker's (called without the
    // lock, which g holds on return again).
    void WakeBody(std::unique_lock<std::mutex>& g);
    void DrainWakeFd();

    std::string m_Name;
    Body m_Body;
    CFunctor<void()> m_Waker;
    int m_Priority;
    int m_Policy;
    unsigned long m_Affinity;

    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::thread m_Thread;
    std::thread::id m_Id;
    bool m_Started = false;
    bool m_Active = false;    // the body is to be called
    bool m_InBody = false;    // a body call is in progress
    bool m_Cancelled = false;
    int m_WakeFd = -1;        // an eventfd that Poll waits on beside the body's descriptors
};

} // namespace ZQ
