#pragma once
// Millisecond clocks for schedules: the monotonic clock of the machine, or a
// clock that tests move by hand so that long periods run without sleeping.

#include <atomic>
#include <cstdint>

namespace ZQ {

class IClock {
public:
    virtual ~IClock() = default;
    virtual uint64_t NowMs() const = 0;
};

// The monotonic clock (ZQ::Time::GetTicks1K).
class CSteadyClock : public IClock {
public:
    uint64_t NowMs() const override;
    static CSteadyClock& Instance();
};

// A clock that only moves when told to.
class CManualClock : public IClock {
public:
    explicit CManualClock(uint64_t startMs = 0) : m_Now(startMs) {}
    uint64_t NowMs() const override { return m_Now.load(); }
    void Advance(uint64_t ms) { m_Now.fetch_add(ms); }
    void Set(uint64_t ms) { m_Now.store(ms); }

private:
    std::atomic<uint64_t> m_Now;
};

} // namespace ZQ
