/*
 * Combines a clock base and extension into one tick count and does arithmetic on such counts; an
 * invalid operand makes the result invalid.
 */
#include "dlv/Pcr.h"

namespace Dlv {

Pcr::Pcr(uint64_t base, uint32_t extension) : m_Valid(true)
{
    // Base 2 with extension 5 is 605 ticks, which are then rescaled to CLOCK_FREQUENCY and capped.
    const unsigned __int128 ticks = static_cast<unsigned __int128>(base) * 300 + extension;
    const unsigned __int128 value = ticks * CLOCK_FREQUENCY / EXTENSION_FREQUENCY;
    m_Value = value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(value);
}

Pcr Pcr::operator+(const Pcr& other) const
{
    return m_Valid && other.m_Valid ? Pcr(m_Value + other.m_Value) : Pcr();
}

Pcr Pcr::operator-(const Pcr& other) const
{
    return m_Valid && other.m_Valid ? Pcr(m_Value - other.m_Value) : Pcr();
}

} // namespace Dlv
