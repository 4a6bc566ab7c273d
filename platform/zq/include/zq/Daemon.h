#pragma once
// Process-level daemon support: optional detaching with a pid file, and
// Block(), which returns when the process is asked to stop (SIGTERM or
// SIGINT). Construct it on the main thread before any other thread starts,
// so that every thread inherits the blocked stop signals.

#include <string>

namespace ZQ {

class CDaemon {
public:
    CDaemon(bool detach, const std::string& pidFile);
    ~CDaemon();
    CDaemon(const CDaemon&) = delete;
    CDaemon& operator=(const CDaemon&) = delete;

    // Waits for SIGTERM or SIGINT (or RequestStop) and returns the signal
    // number (0 for RequestStop).
    int Block();
    // Makes Block return (tests, or a component that ends the process).
    static void RequestStop();
    // True while a stop is asked for (a stop signal pending, or
    // RequestStop) that Block has not taken yet: a start-up step that waits
    // ends its wait early.
    static bool StopPending();

private:
    std::string m_PidFile;
};

} // namespace ZQ
