#pragma once
// A clock a test moves by hand, as the process's tick source while the
// object lives (ZQ::Time counters follow it). One at a time.

#include "zq/Time.h"

#include <atomic>
#include <cstdint>

namespace TestSupport {

class MovedClock {
public:
    explicit MovedClock(uint64_t startNs = 1000000000000ull)
    {
        Now().store(startNs);
        ZQ::Time::SetTickSource(&Ticks);
    }
    ~MovedClock() { ZQ::Time::SetTickSource(nullptr); }
    MovedClock(const MovedClock&) = delete;
    MovedClock& operator=(const MovedClock&) = delete;

    void AdvanceUs(uint64_t us) { Now().fetch_add(us * 1000); }

private:
    static std::atomic<uint64_t>& Now()
    {
        static std::atomic<uint64_t> now{0};
        return now;
    }
    static uint64_t Ticks() { return Now().load(); }
};

} // namespace TestSupport
