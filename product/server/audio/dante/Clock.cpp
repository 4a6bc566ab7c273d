/*
 * Gives the time in nanoseconds from the raw monotonic clock, or from a replacement source held in
 * one atomic pointer.
 */
#include "audio/dante/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace Dante {

namespace {
std::atomic<MonotonicSource> g_Source{nullptr};
}

uint64_t getMonotonicRate()
{
    return 1000000000ULL;
}

uint64_t getMonotonicValue()
{
    // Loaded once, so the pointer tested is the one called even if it is replaced in between.
    if (const MonotonicSource source = g_Source.load())
        return source();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepMs(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void setMonotonicSource(MonotonicSource source)
{
    g_Source.store(source);
}

} // namespace Dante
