/*
 * Counts bytes and turns them into bits per second over the time since the last CalculateBitrate
 * or Reset. Each calculation also starts a new interval.
 */
#include "dlv/BitrateCalculator.h"

#include "zq/Time.h"

namespace Dlv {

BitrateCalculator::BitrateCalculator() : m_Since(ZQ::Time::GetTicks1M()) {}

void BitrateCalculator::AddBytes(uint64_t bytes) { m_Bytes += bytes; }

uint64_t BitrateCalculator::CalculateBitrate()
{
    const uint64_t now = ZQ::Time::GetTicks1M();
    const uint64_t elapsed = now - m_Since;
    uint64_t bitrate = 0;
    // 125000 bytes in 1000000 ticks give 1000000; no elapsed time gives 0.
    if (elapsed)
        bitrate = static_cast<uint64_t>(static_cast<long double>(m_Bytes) * 8 * 1000000 / elapsed);
    m_Bytes = 0;
    m_Since = now;
    return bitrate;
}

void BitrateCalculator::Reset()
{
    m_Bytes = 0;
    m_Since = ZQ::Time::GetTicks1M();
}

} // namespace Dlv
