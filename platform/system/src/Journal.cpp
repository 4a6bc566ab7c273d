/*
 * Holds one process-wide switch, on at start, that threads may flip or read without a lock.
 */
#include "sys/Journal.h"

#include <atomic>

namespace Sys {

namespace {
std::atomic<bool> g_On{true};
} // namespace

void Journals::SetOn(bool on)
{
    g_On.store(on);
}

bool Journals::IsOn()
{
    return g_On.load(std::memory_order_relaxed);
}

} // namespace Sys
