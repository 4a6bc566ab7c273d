/*
 * Runs a body functor over and over on its own OS thread, which other threads can start, pause,
 * resume and join. Run creates or resumes the thread, Main repeats the body while m_Active holds,
 * and Pause and Cancel clear that flag and wait on m_Changed. The flags are guarded by m_Lock,
 * which is released while the body, the waker, OnStart and OnStop run. A blocked body is brought
 * back through the eventfd that Poll watches, through m_Changed in SleepWhileActive, or through
 * the waker. Static helpers such as StopRequested find their object through t_Current.
 */
#include "zq/Thread.h"

#include "sys/Backend.h"
#include "zq/Schedule.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.thread");
}

// Scheduling the process may not change is reported once, not by every thread.
void ReportSchedulingFailure(const std::string& name, const char* what, int err)
{
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true))
        Log().warn("thread %s: cannot set %s (%s); running with the defaults", name.c_str(), what, std::strerror(err));
    else
        Log().debug("thread %s: cannot set %s (%s)", name.c_str(), what, std::strerror(err));
}

// A mask of 0 allows every CPU.
int ApplyAffinity(pthread_t thread, unsigned long mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The width test comes before the shift, because shifting by the width of mask or more is
    // undefined. A mask of 0x5 selects CPUs 0 and 2.
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (mask == 0 || (cpu < sizeof(mask) * 8 && (mask & (1UL << cpu))))
            CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof(set), &set);
}

// Control calls may come from several threads: the one that takes the ended
// thread out of m_Thread joins it (without the lock) and then marks the
// object stopped; the others wait for that.
void JoinLocked(std::unique_lock<std::mutex>& g, std::thread& thread, bool& started,
                std::condition_variable& changed)
{
    // Moving the handle out leaves m_Thread not joinable, which tells other callers of Run and
    // Cancel to wait instead of joining a second time. The lock must be released before the join,
    // since Main needs it to finish.
    std::thread ending = std::move(thread);
    g.unlock();
    ending.join();
    g.lock();
    started = false;
    changed.notify_all();
}

// The simulated board runs on a shared machine, where a busy thread at a
// real-time priority (software encoding, for one) would starve everything
// else: real-time requests run with normal scheduling there, said once.
bool KeepRealTimeForTheBoard(const std::string& name, int policy, int priority)
{
    if ((policy != SCHED_FIFO && policy != SCHED_RR) || !Sys::IsSimulated())
        return true;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Log().debug("thread %s: real-time scheduling (policy %d, priority %d) is kept for the board; "
                    "the simulated board runs it with normal scheduling",
                    name.c_str(), policy, priority);
    return false;
}

} // namespace

// The CThread whose body the calling thread runs (null on other threads).
thread_local CThread* t_Current = nullptr;

// No thread exists until the first Run. The eventfd is non-blocking so that DrainWakeFd returns at
// once when no wake is pending.
CThread::CThread(const std::string& name, const Body& body, int priority, int policy, unsigned long affinity)
    : m_Name(name)
    , m_Body(body)
    , m_Priority(priority)
    , m_Policy(policy)
    , m_Affinity(affinity)
    , m_WakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

CThread::CThread(const std::string& name, CSchedule& schedule, int priority, int policy)
    : CThread(name, Body(&schedule, &CSchedule::ProcessSchedule), priority, policy)
{
    m_Waker = CFunctor<void()>(&schedule, &CSchedule::Wake);
}

CThread::~CThread()
{
    std::unique_lock<std::mutex> g(m_Lock);
    if (m_Started && m_Id == std::this_thread::get_id()) {
        // Destroyed from its own body: the thread cannot wait for itself.
        m_Cancelled = true;
        m_Active = false;
        m_Thread.detach();
        // The detached thread may still poll on it: the descriptor stays.
        return;
    }
    g.unlock();
    Cancel();
    // Closed only after Cancel has joined the thread, whose body may be polling the descriptor
    // until then.
    if (m_WakeFd >= 0)
        close(m_WakeFd);
}

bool CThread::Run()
{
    std::unique_lock<std::mutex> g(m_Lock);
    while (m_Started) {
        if (!m_Cancelled) {
            // A wake left over from Pause would make the resumed body's first Poll return at once,
            // so it is cleared on the change from paused to active.
            if (!m_Active)
                DrainWakeFd();
            m_Active = true;
            m_Changed.notify_all();
            return true;
        }
        if (m_Id == std::this_thread::get_id()) {
            // Run from the body after Cancel from the body: keep going.
            m_Cancelled = false;
            m_Active = true;
            return true;
        }
        if (m_Thread.joinable())
            JoinLocked(g, m_Thread, m_Started, m_Changed);
        else
            m_Changed.wait(g);
    }
    m_Cancelled = false;
    m_Active = true;
    DrainWakeFd();
    try {
        // The new thread blocks on m_Lock in Main until this call returns, so it cannot run the
        // body before m_Id and m_Started are set.
        m_Thread = std::thread(&CThread::Main, this);
    } catch (const std::system_error& e) {
        Log().error("thread %s: cannot start (%s)", m_Name.c_str(), e.what());
        m_Active = false;
        return false;
    }
    m_Id = m_Thread.get_id();
    m_Started = true;
    return true;
}

// Stops further passes of the body but keeps the thread, which waits in Main for the next Run. A
// call from another thread waits for the current pass to end; a call from the body returns at
// once, since it would be waiting for itself.
void CThread::Pause()
{
    std::unique_lock<std::mutex> g(m_Lock);
    m_Active = false;
    m_Changed.notify_all(); // ends a body's SleepWhileActive
    if (m_Started && m_Id == std::this_thread::get_id())
        return;
    if (m_InBody)
        WakeBody(g);
    m_Changed.wait(g, [&] { return !m_InBody; });
}

void CThread::SetWaker(const CFunctor<void()>& waker)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Waker = waker;
}

void CThread::DrainWakeFd()
{
    // One read returns the whole eventfd counter and resets it: three wakes read as 3 and leave 0.
    uint64_t count = 0;
    if (m_WakeFd >= 0)
        (void)!read(m_WakeFd, &count, sizeof count);
}

void CThread::WakeBody(std::unique_lock<std::mutex>& g)
{
    const uint64_t one = 1;
    if (m_WakeFd >= 0)
        (void)!write(m_WakeFd, &one, sizeof one);
    // Copied under the lock so that SetWaker can replace it meanwhile. The waker runs unlocked
    // because the body may need m_Lock to notice the stop. State may have changed once the lock is
    // back, so callers test it again.
    const CFunctor<void()> waker = m_Waker;
    if (!waker)
        return;
    g.unlock();
    waker();
    g.lock();
}

void CThread::Cancel()
{
    std::unique_lock<std::mutex> g(m_Lock);
    if (!m_Started)
        return;
    m_Cancelled = true;
    m_Active = false;
    m_Changed.notify_all();
    if (m_Id == std::this_thread::get_id())
        return; // from the body: the thread ends after it and is joined later
    if (m_InBody)
        WakeBody(g);
    while (m_Started && m_Cancelled) {
        if (m_Thread.joinable())
            JoinLocked(g, m_Thread, m_Started, m_Changed);
        else
            m_Changed.wait(g);
    }
}

// A live thread gets the mask now; otherwise it is only stored for ApplySchedulingLocked at the
// next start. The two differ for 0: here it allows every CPU, at the start it leaves the inherited
// mask alone.
bool CThread::SetAffinity(unsigned long mask)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Affinity = mask;
    if (!m_Started || !m_Thread.joinable())
        return true;
    const int err = ApplyAffinity(m_Thread.native_handle(), mask);
    if (err != 0) {
        Log().warn("thread %s: cannot set CPU mask 0x%lx (%s)", m_Name.c_str(), mask, std::strerror(err));
        return false;
    }
    return true;
}

bool CThread::IsRunning() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Started && m_Active && !m_Cancelled;
}

bool CThread::IsCurrent() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Started && m_Id == std::this_thread::get_id();
}

int CThread::GetPriority()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return 0;
    return param.sched_priority;
}

int CThread::GetPolicy()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return SCHED_OTHER;
    return policy;
}

int CThread::GetValidPriority(int priority)
{
    // On Linux SCHED_FIFO spans 1 to 99, so 0 becomes 1 and 150 becomes 99.
    return std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
}

int CThread::GetHighestPriority()
{
    return sched_get_priority_max(SCHED_FIFO);
}

int CThread::Poll(pollfd* fds, size_t count, int timeoutMs)
{
    CThread* self = t_Current;
    if (!self || self->m_WakeFd < 0)
        return ::poll(fds, count, timeoutMs);
    // Pause or Cancel called from the body itself writes nothing to the eventfd, so the flags are
    // tested first. The caller sees 0, as on a timeout.
    if (StopRequested())
        return 0;
    std::vector<pollfd> all(fds, fds + count);
    all.push_back(pollfd{self->m_WakeFd, POLLIN, 0});
    const int rc = ::poll(all.data(), all.size(), timeoutMs);
    if (rc <= 0)
        return rc;
    // Counted afresh because rc includes the wake descriptor: with one caller's descriptor and the
    // wake both ready, rc is 2 and the result 1; with the wake alone the result is 0.
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
        ready += all[i].revents != 0 ? 1 : 0;
    }
    return ready;
}

bool CThread::StopRequested()
{
    CThread* self = t_Current;
    if (!self)
        return false;
    std::lock_guard<std::mutex> g(self->m_Lock);
    return self->m_Cancelled || !self->m_Active;
}

bool CThread::WokenBy(const CFunctor<void()>& waker)
{
    CThread* self = t_Current;
    if (!self)
        return false;
    std::lock_guard<std::mutex> g(self->m_Lock);
    return self->m_Waker && self->m_Waker == waker;
}

void CThread::Sleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CThread::SleepUnlessStopped(unsigned ms)
{
    if (CThread* self = t_Current)
        return self->SleepWhileActive(ms);
    Sleep(ms);
    return true;
}

bool CThread::SleepWhileActive(unsigned ms, const IClock* clock)
{
    std::unique_lock<std::mutex> g(m_Lock);
    const auto stopped = [this] { return m_Cancelled || !m_Active; };
    if (!clock)
        return !m_Changed.wait_for(g, std::chrono::milliseconds(ms), stopped);
    constexpr uint64_t LOOK_MS = 20;
    const uint64_t end = clock->NowMs() + ms;
    for (;;) {
        if (stopped())
            return false;
        const uint64_t now = clock->NowMs();
        if (now >= end)
            return true;
        // The given clock need not follow real time, so it is read again after at most 20 real
        // milliseconds. If it does keep real time, 50 ms become waits of about 20, 20 and 10.
        const uint64_t step = std::min(end - now, LOOK_MS);
        m_Changed.wait_for(g, std::chrono::milliseconds(step));
    }
}

void CThread::ApplySchedulingLocked()
{
    // Linux takes at most 15 characters plus the terminating null and rejects a longer name
    // outright.
    const std::string osName = m_Name.substr(0, 15);
    int err = pthread_setname_np(pthread_self(), osName.c_str());
    if (err != 0)
        Log().warn("thread %s: cannot set its name (%s)", m_Name.c_str(), std::strerror(err));

    if (KeepRealTimeForTheBoard(m_Name, m_Policy, m_Priority)) {
        sched_param param{};
        param.sched_priority = m_Priority;
        err = pthread_setschedparam(pthread_self(), m_Policy, &param);
        if (err != 0)
            ReportSchedulingFailure(m_Name, "policy and priority", err);
    }

    if (m_Affinity != 0) {
        err = ApplyAffinity(pthread_self(), m_Affinity);
        if (err != 0)
            ReportSchedulingFailure(m_Name, "CPU mask", err);
    }
}

void CThread::Main()
{
    t_Current = this;
    std::unique_lock<std::mutex> g(m_Lock);
    ApplySchedulingLocked();
    g.unlock();
    OnStart();
    g.lock();
    for (;;) {
        // A paused thread sleeps here. m_Cancelled is tested before the body, so a thread
        // cancelled ahead of its first pass ends without running it.
        m_Changed.wait(g, [&] { return m_Cancelled || m_Active; });
        if (m_Cancelled)
            break;
        m_InBody = true;
        g.unlock();
        const bool again = m_Body();
        g.lock();
        m_InBody = false;
        // A body that returns false pauses the thread rather than ending it; Run can resume it.
        if (!again)
            m_Active = false;
        m_Changed.notify_all();
    }
    g.unlock();
    OnStop();
}

} // namespace ZQ
