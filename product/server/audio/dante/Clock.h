#pragma once
// The clock of the Dante run loop: nanoseconds of the raw monotonic clock.
// Tests replace its source to move time without waiting.

#include <cstdint>

namespace Dante {

uint64_t getMonotonicRate();  // ticks per second: 1000000000
uint64_t getMonotonicValue();
void sleepMs(unsigned milliseconds);

// A replacement source of getMonotonicValue; null restores the real clock.
using MonotonicSource = uint64_t (*)();
void setMonotonicSource(MonotonicSource source);

} // namespace Dante
