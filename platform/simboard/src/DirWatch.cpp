/*
 * Lets a thread sleep until a directory may have changed. It uses inotify where that works and
 * otherwise a fixed period; Wait hides which one is in use. A true result means that it is time to
 * look again, not that a change was seen, since a timeout gives it too. Once the directory itself
 * goes, the object stays on the fixed period.
 */
#include "simboard/DirWatch.h"

#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace SimBoard {

namespace {
constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}

DirWatch::DirWatch(const std::string& dir, unsigned fallbackMs) : m_Dir(dir), m_FallbackMs(fallbackMs)
{
    std::error_code ec;
    std::filesystem::create_directories(m_Dir, ec);
    m_Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_Fd >= 0 && inotify_add_watch(m_Fd, m_Dir.c_str(), EVENTS) < 0) {
        // Kept for the log below, as closing the descriptor may overwrite errno.
        const int error = errno;
        Close();
        errno = error;
    }
    if (m_Fd < 0)
        log4cpp::Category::getInstance("qrl.simboard")
            .info("%s is looked at every %u ms (no change notification: %s)", m_Dir.c_str(), m_FallbackMs,
                  std::strerror(errno));
}

DirWatch::~DirWatch()
{
    Close();
}

void DirWatch::Close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

bool DirWatch::Wait(int timeoutMs)
{
    if (m_Fd < 0) {
        // Without notification nothing would end a long wait, so it is cut to the fallback period:
        // with 500 ms, both -1 and 2000 wait 500.
        const int wait = timeoutMs < 0 ? static_cast<int>(m_FallbackMs) : std::min(timeoutMs, static_cast<int>(m_FallbackMs));
        return ZQ::CThread::SleepUnlessStopped(static_cast<unsigned>(wait));
    }
    pollfd fd{m_Fd, POLLIN, 0};
    if (ZQ::CThread::Poll(&fd, 1, timeoutMs) <= 0)
        return !ZQ::CThread::StopRequested();
    alignas(inotify_event) char events[4096];
    ssize_t got;
    bool gone = false;
    // Empties the queue, so a burst of changes ends one wait and not several. The descriptor does
    // not block, which ends the loop.
    while ((got = ::read(m_Fd, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            gone = gone || (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (gone) {
        // The directory went (or moved): looked at on the fallback period from now on.
        log4cpp::Category::getInstance("qrl.simboard")
            .info("%s went: it is looked at every %u ms", m_Dir.c_str(), m_FallbackMs);
        Close();
    }
    return true;
}

} // namespace SimBoard
