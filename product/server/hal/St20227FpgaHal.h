#pragma once
// The per-channel AV data caches of the FPGA receive path used for
// ST 2022-7 dual-path reception.

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class St20227FpgaHal {
public:
    explicit St20227FpgaHal(IMemAdapter& mem);

    // Channel, word L, word H, then the write strobe, as one locked sequence.
    bool SetCpuAdifRegister(unsigned channel, unsigned wordH, unsigned wordL);
    // Word H = size (bits 19-0) | kind << 16 | enable << 21 | bypass << 22,
    // word L = base. A kind that overlaps the size or reaches bit 21 would
    // corrupt the entry: refused (false, error line, nothing written).
    bool SetAvDataCache(unsigned channel, bool enable, bool bypass, unsigned base, unsigned size, unsigned kind);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
