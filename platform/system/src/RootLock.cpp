/*
 * Takes an exclusive flock on a lock file for the object's lifetime. The holder writes its pid
 * there; a second server does not wait but reads that pid into m_Holder and closes its descriptor.
 */
#include "sys/RootLock.h"

#include "sys/Root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Sys {

RootLock::RootLock()
{
    const std::string path = Path(FILE);
    m_Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_Fd < 0) {
        std::fprintf(stderr, "qrl-server: cannot open %s (%s): the root is not locked\n", path.c_str(),
                     std::strerror(errno));
        // A lock file that cannot be opened counts as held, with m_Fd left negative.
        m_Held = true;
        return;
    }
    if (::flock(m_Fd, LOCK_EX | LOCK_NB) == 0) {
        m_Held = true;
        WritePid();
        return;
    }
    char text[32] = "";
    const ssize_t n = ::pread(m_Fd, text, sizeof text - 1, 0);
    if (n > 0)
        text[n] = '\0';
    // An empty or unreadable file gives a holder of 0.
    m_Holder = static_cast<pid_t>(std::atol(text));
    ::close(m_Fd);
    m_Fd = -1;
}

RootLock::~RootLock()
{
    // The file stays: removing it would let a third server lock a new one
    // while a second still waits on the old.
    if (m_Fd >= 0)
        ::close(m_Fd);
}

void RootLock::WritePid() const
{
    if (m_Fd < 0)
        return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first keeps digits of a longer, older pid from trailing the new one.
    if (::ftruncate(m_Fd, 0) != 0 || ::pwrite(m_Fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        std::fprintf(stderr, "qrl-server: cannot write the pid to the lock file (%s)\n", std::strerror(errno));
}

} // namespace Sys
