#pragma once
// A named thread that calls its body again and again while the body returns
// true. Run() starts the thread or resumes it (harmless while it runs);
// Pause() stops further calls and returns once the body is no longer running
// (called from the body itself it returns at once); Cancel() ends and joins
// the thread (also harmless for a thread that never ran).
//
// Bodies that block (accept, poll, queue or semaphore waits, reads) use
// bounded waits and return, so that Pause and Cancel take effect; threads are
// never ended with pthread_cancel. The OS thread name is set from the name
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

namespace ZQ {

class CThread {
public:
    using Body = CFunctor<bool()>;

    // policy: SCHED_OTHER (0), SCHED_FIFO (1), SCHED_RR (2); priority as for
    // sched_setscheduler; affinity: CPU mask, 0 = any CPU.
    CThread(const std::string& name, const Body& body, int priority = 0, int policy = 0,
            unsigned long affinity = 0);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Run();
    void Pause();
    void Cancel();

    // CPU mask applied at the next start (or at once when running).
    bool SetAffinity(unsigned long mask);

    bool IsRunning() const;
    const std::string& GetName() const { return m_Name; }
    // True on the thread itself.
    bool IsCurrent() const;

    // The calling thread's scheduling priority and policy.
    static int GetPriority();
    static int GetPolicy();
    // The real-time priority nearest to the wanted one that the system allows.
    static int GetValidPriority(int priority);
    static int GetHighestPriority();
    static void Sleep(unsigned ms);

    // A pause of a body: waits until ms milliseconds of the clock (the
    // machine's monotonic clock when null) have passed, or until Pause or
    // Cancel is called. True when the whole time passed; false at once when
    // the thread is paused or cancelled (also when called from another
    // thread while it is). The clock is looked at every 20 ms, so a clock
    // moved by hand (or a replaced tick source) is followed.
    bool SleepWhileActive(unsigned ms, const IClock* clock = nullptr);

protected:
    // Called on the new thread before the first body call and after the last.
    virtual void OnStart() {}
    virtual void OnStop() {}

private:
    void Main();
    void ApplySchedulingLocked();

    std::string m_Name;
    Body m_Body;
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
};

} // namespace ZQ
