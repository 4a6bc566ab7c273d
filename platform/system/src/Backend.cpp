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
} // namespace

void SetBackend(Backend backend) { Current().store(backend); }
Backend GetBackend() { return Current().load(); }

} // namespace Sys
