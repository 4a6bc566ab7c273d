#pragma once
// One server per system root: an exclusive lock on the board file
// "/var/run/qrl-server.lock", held while the object lives (and by a process
// that detaches from it), with the holder's pid written in the file. Take it
// before anything of the root is changed or opened for writing (the settings
// journal).

#include <string>
#include <sys/types.h>

namespace Sys {

class RootLock {
public:
    static constexpr const char* FILE = "/var/run/qrl-server.lock";

    // Tries to take the lock.
    RootLock();
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

    // True when this process holds the root; also when the lock file
    // cannot be made (nothing to lock with: said on standard error).
    bool Held() const { return m_Held; }
    // When not held: the pid the holder wrote (0 when unknown).
    pid_t Holder() const { return m_Holder; }
    // Writes the calling process's pid (after detaching, the new one).
    void WritePid() const;

private:
    int m_Fd = -1;
    bool m_Held = false;
    pid_t m_Holder = 0;
};

} // namespace Sys
