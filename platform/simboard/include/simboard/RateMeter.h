#pragma once
// The output rate an FPGA block reports, in units of 64 bit/s, measured over
// whole seconds: the bytes counted since a second began, closed once a second
// has passed. A second with nothing counted before the one closing counts as
// silent too. Not locked: its owner serialises the calls.

#include "zq/Time.h"

#include <cstddef>
#include <cstdint>

namespace SimBoard {

class RateMeter {
public:
    RateMeter() : m_BeginUs(ZQ::Time::GetTicks1M()) {}

    // Counts bytes at nowUs (after closing the second that ended before it).
    void Add(uint64_t nowUs, size_t bytes)
    {
        Close(nowUs);
        m_Bytes += bytes;
    }
    // The last whole second's rate, as read at nowUs.
    unsigned Read(uint64_t nowUs)
    {
        Close(nowUs);
        return m_Rate;
    }

private:
    void Close(uint64_t nowUs)
    {
        const uint64_t elapsed = nowUs - m_BeginUs;
        if (elapsed < 1000000)
            return;
        m_Rate = elapsed < 2000000 ? static_cast<unsigned>(m_Bytes * 8 * 1000000 / elapsed / 64) : 0;
        m_Bytes = 0;
        m_BeginUs = nowUs;
    }

    uint64_t m_BeginUs;
    uint64_t m_Bytes = 0;
    unsigned m_Rate = 0;
};

} // namespace SimBoard
