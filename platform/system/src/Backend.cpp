#include "sys/Backend.h"

#include <atomic>

namespace Sys {

namespace {
std::atomic<Backend>& Current()
{
    // Every build made off the board starts on the simulated board; the real
    // one is chosen only explicitly.
    static std::atomic<Backend> backend{Backend::Sim};
    return backend;
}

// -1: the process's backend; else the calling thread's own.
thread_local int t_ThreadBackend = -1;
} // namespace

void SetBackend(Backend backend) { Current().store(backend); }
Backend GetBackend()
{
    return t_ThreadBackend < 0 ? Current().load() : static_cast<Backend>(t_ThreadBackend);
}

ThreadBackend::ThreadBackend(Backend backend)
    : m_Previous(t_ThreadBackend)
{
    t_ThreadBackend = static_cast<int>(backend);
}

ThreadBackend::~ThreadBackend() { t_ThreadBackend = m_Previous; }

} // namespace Sys
