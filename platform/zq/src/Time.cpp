/*
 * Reads nanoseconds from a replaceable source, CLOCK_MONOTONIC by default, and scales them down to
 * milliseconds or microseconds.
 */
#include "zq/Time.h"

#include <atomic>
#include <ctime>

namespace ZQ {
namespace Time {

namespace {
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The function-local static is set up on first use, so static initialisers elsewhere can already
// read the time.
std::atomic<TickSource>& Source()
{
    static std::atomic<TickSource> source{&MonotonicNs};
    return source;
}

uint64_t NowNs() { return Source().load()(); }
} // namespace

uint64_t GetTicks1K() { return NowNs() / 1000000ULL; }
uint64_t GetTicks1M() { return NowNs() / 1000ULL; }
uint64_t GetTicks1G() { return NowNs(); }

void SetTickSource(TickSource nanoseconds) { Source().store(nanoseconds ? nanoseconds : &MonotonicNs); }

bool IsMonotonic() { return Source().load() == &MonotonicNs; }

} // namespace Time
} // namespace ZQ
