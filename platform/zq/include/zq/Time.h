#pragma once
// Monotonic tick counters.
//
// Tests may replace the tick source with a clock of their own (a function
// returning nanoseconds), so that delays and timings measured with these
// counters run on a clock they move by hand. Every counter of the process
// follows the replacement until it is removed.

#include <cstdint>

namespace ZQ {
namespace Time {

uint64_t GetTicks1K(); // milliseconds
uint64_t GetTicks1M(); // microseconds
uint64_t GetTicks1G(); // nanoseconds

// Nanoseconds of a replacement tick source; null restores the monotonic clock.
using TickSource = uint64_t (*)();
void SetTickSource(TickSource nanoseconds);
// True while the counters follow the machine's monotonic clock (no
// replacement): a wait for a time of these counters may then sleep the
// whole way instead of looking at them now and then.
bool IsMonotonic();

} // namespace Time
} // namespace ZQ
