#pragma once
// Changes in a directory through which the simulated board is controlled
// from outside (files below the system root that tests and people write):
// a thread of a model waits for an entry of the directory to be made,
// written, renamed or removed instead of looking at the directory a few
// times a second. One kernel notification instance each; when the system
// gives none (a user has only a few), or the directory itself goes, the
// waits are bounded by the fallback period, which the caller then uses to
// look again.

#include <string>

namespace SimBoard {

class DirWatch {
public:
    // Watches dir (a host path), making it when it is missing.
    DirWatch(const std::string& dir, unsigned fallbackMs);
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // On the body of a ZQ::CThread: returns once an entry changed or after
    // timeoutMs (negative: no limit), true both; false at once when the
    // thread is paused or cancelled. Without a watch the wait is at most the
    // fallback period.
    bool Wait(int timeoutMs);
    bool IsWatching() const { return m_Fd >= 0; }

private:
    void Close();

    std::string m_Dir;
    unsigned m_FallbackMs;
    int m_Fd = -1;
};

} // namespace SimBoard
