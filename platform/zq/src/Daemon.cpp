#include "zq/Daemon.h"

#include "zq/File.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.daemon");
}

std::atomic<bool> g_StopRequested{false};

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
    for (;;) {
        if (g_StopRequested.exchange(false))
            return 0;
        // Bounded waits, so that RequestStop is seen.
        const timespec step{0, 50 * 1000 * 1000};
        const int sig = ::sigtimedwait(&set, nullptr, &step);
        if (sig > 0) {
            Log().info("stop signal %d received", sig);
            return sig;
        }
    }
}

void CDaemon::RequestStop()
{
    g_StopRequested = true;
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
