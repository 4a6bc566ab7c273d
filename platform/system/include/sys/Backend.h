#pragma once
// Which devices the process drives: the simulated board (device models,
// recorded commands) or the real board (device nodes, commands run).

namespace Sys {

enum class Backend { Sim, Board };

void SetBackend(Backend backend);
Backend GetBackend();
inline bool IsSimulated() { return GetBackend() == Backend::Sim; }

// Chooses the backend for the calling thread alone while it lives (a test
// runs a real peer program through the one runner while the server's own
// threads stay on the simulated board). Scopes nest.
class ThreadBackend {
public:
    explicit ThreadBackend(Backend backend);
    ~ThreadBackend();
    ThreadBackend(const ThreadBackend&) = delete;
    ThreadBackend& operator=(const ThreadBackend&) = delete;

private:
    int m_Previous;
};

} // namespace Sys
