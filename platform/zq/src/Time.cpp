#include "zq/Time.h"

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
} // namespace

uint64_t GetTicks1K() { return MonotonicNs() / 1000000ULL; }
uint64_t GetTicks1M() { return MonotonicNs() / 1000ULL; }
uint64_t GetTicks1G() { return MonotonicNs(); }

} // namespace Time
} // namespace ZQ
