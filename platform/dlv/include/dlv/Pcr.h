#pragma once
// A program-clock time stamp of a media object, or none.

#include <cstdint>

namespace Dlv {

class Pcr {
public:
    // No time stamp.
    Pcr() = default;
    explicit Pcr(uint64_t value) : m_Value(value), m_Valid(true) {}

    bool IsValid() const { return m_Valid; }
    // 0 when there is no time stamp.
    uint64_t GetValue() const { return m_Valid ? m_Value : 0; }
    void SetInvalid()
    {
        m_Value = 0;
        m_Valid = false;
    }

    bool operator==(const Pcr& other) const { return m_Valid == other.m_Valid && GetValue() == other.GetValue(); }
    bool operator!=(const Pcr& other) const { return !(*this == other); }

private:
    uint64_t m_Value = 0;
    bool m_Valid = false;
};

} // namespace Dlv
