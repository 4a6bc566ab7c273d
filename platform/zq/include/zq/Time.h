#pragma once
// Monotonic tick counters.

#include <cstdint>

namespace ZQ {
namespace Time {

uint64_t GetTicks1K(); // milliseconds
uint64_t GetTicks1M(); // microseconds
uint64_t GetTicks1G(); // nanoseconds

} // namespace Time
} // namespace ZQ
