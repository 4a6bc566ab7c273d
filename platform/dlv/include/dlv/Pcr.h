#pragma once
// A program-clock time stamp of a media object, or none. Values count
// CLOCK_FREQUENCY ticks per second: microseconds, the unit of the tools
// library's tick clock (ZQ::Time::GetTicks1M), so capture times are used as
// time stamps as they are.

#include <cstdint>

namespace Dlv {

class Pcr {
public:
    static constexpr uint64_t CLOCK_FREQUENCY = 1000000;
    // The MPEG program clock: a 90 kHz base and a 27 MHz extension (0-299).
    static constexpr uint64_t BASE_FREQUENCY = 90000;
    static constexpr uint64_t EXTENSION_FREQUENCY = 27000000;

    // No time stamp.
    Pcr() = default;
    explicit Pcr(uint64_t value) : m_Value(value), m_Valid(true) {}
    // The MPEG pair (base × 300 + extension 27 MHz ticks) in microseconds,
    // rounded down. An extension above 299 counts as it is.
    Pcr(uint64_t base, uint32_t extension);

    bool IsValid() const { return m_Valid; }
    // 0 when there is no time stamp.
    uint64_t GetValue() const { return m_Valid ? m_Value : 0; }
    void SetInvalid()
    {
        m_Value = 0;
        m_Valid = false;
    }

    // Sum and difference of two time stamps, modulo 2^64 (a difference that
    // goes below 0 wraps, so that (a - b) + b == a). The result is a time
    // stamp only when both operands are.
    Pcr operator+(const Pcr& other) const;
    Pcr operator-(const Pcr& other) const;
    Pcr& operator+=(const Pcr& other) { return *this = *this + other; }
    Pcr& operator-=(const Pcr& other) { return *this = *this - other; }

    bool operator==(const Pcr& other) const { return m_Valid == other.m_Valid && GetValue() == other.GetValue(); }
    bool operator!=(const Pcr& other) const { return !(*this == other); }

private:
    uint64_t m_Value = 0;
    bool m_Valid = false;
};

} // namespace Dlv
