#include "zq/Daemon.h"

#include "zq/File.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.daemon");
}

std::atomic<bool> g_StopRequested{false};
// The stop signal that Block's wait let in.
volatile sig_atomic_t g_CaughtSignal = 0;

void CatchStopSignal(int sig)
{
    g_CaughtSignal = sig;
}

// Wakes a Block in progress when RequestStop is called; kept for the life
// of the process.
int StopEvent()
{
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

CDaemon::CDaemon(bool detach, const std::string& pidFile)
{
    // Threads started later inherit the mask: the stop signals stay pending
    // until Block takes them.
    const sigset_t set = StopSignals();
    const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (err != 0)
        Log().error("cannot block the stop signals (%s)", std::strerror(err));

    if (detach && ::daemon(0, 0) != 0)
        Log().error("cannot detach (%s)", std::strerror(errno));

    if (!pidFile.empty()) {
        CFile file;
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (file.Open(pidFile, CFile::MODE_WRITE_TRUNCATE) &&
            file.Write(pid.data(), pid.size()) == static_cast<long>(pid.size()))
            m_PidFile = pidFile;
        else
            Log().error("cannot write the pid file %s", pidFile.c_str());
    }
}

CDaemon::~CDaemon()
{
    if (!m_PidFile.empty())
        CFs::DelFile(m_PidFile);
}

int CDaemon::Block()
{
    const sigset_t set = StopSignals();
    // The stop signals stay blocked and are taken here: those already
    // pending at once, the others while the wait lets them in, to a handler
    // that notes them. The stop event wakes the wait too, which has no
    // period of its own (without the event, it looks now and then). A signal
    // descriptor would not do: every signal the process is sent (the PTP
    // stack's timer sends one each tick) wakes the threads that wait on one.
    struct sigaction catcher = {};
    catcher.sa_handler = CatchStopSignal;
    catcher.sa_mask = set;
    struct sigaction previousTerm = {}, previousInt = {};
    ::sigaction(SIGTERM, &catcher, &previousTerm);
    ::sigaction(SIGINT, &catcher, &previousInt);
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    g_CaughtSignal = 0;
    int result = 0;
    for (;;) {
        if (g_StopRequested.exchange(false))
            break;
        const timespec now{0, 0};
        int sig = ::sigtimedwait(&set, nullptr, &now);
        if (sig <= 0) {
            pollfd fd = {StopEvent(), POLLIN, 0};
            const timespec look{0, 50 * 1000 * 1000};
            const bool event = StopEvent() >= 0;
            if (::ppoll(&fd, event ? 1 : 0, event ? nullptr : &look, &waitMask) > 0) {
                uint64_t count = 0;
                (void)!::read(StopEvent(), &count, sizeof(count));
            }
            sig = g_CaughtSignal;
        }
        if (sig > 0) {
            Log().info("stop signal %d received", sig);
            result = sig;
            break;
        }
    }
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    return result;
}

void CDaemon::RequestStop()
{
    g_StopRequested = true;
    const uint64_t one = 1;
    if (StopEvent() >= 0 && ::write(StopEvent(), &one, sizeof(one)) < 0)
        Log().warn("cannot wake the stop wait (%s)", std::strerror(errno));
}

bool CDaemon::StopPending()
{
    if (g_StopRequested)
        return true;
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

} // namespace ZQ
