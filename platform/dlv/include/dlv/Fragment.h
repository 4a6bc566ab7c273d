#pragma once
// A piece of a compressed stream as it comes (a section of an encoder's
// output, the payload of a received block): bytes, a time stamp and flags.
// The slice either owns its bytes or views memory owned elsewhere; a viewing
// fragment is valid only as long as that memory.

#include "dlv/Pcr.h"
#include "zq/Slice.h"

#include <cstdint>

namespace Dlv {

class Fragment {
public:
    Fragment() = default;
    Fragment(const ZQ::CSlice<uint8_t>& data, const Pcr& pts, uint32_t flags)
        : m_Data(data), m_Pts(pts), m_Flags(flags) {}

    const ZQ::CSlice<uint8_t>& GetData() const { return m_Data; }
    const Pcr& GetPts() const { return m_Pts; }
    uint32_t GetFlags() const { return m_Flags; }

private:
    ZQ::CSlice<uint8_t> m_Data;
    Pcr m_Pts;
    uint32_t m_Flags = 0;
};

} // namespace Dlv
