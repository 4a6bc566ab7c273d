/*
 * Loads cache entries into the FPGA through one shared set of channel, data and strobe registers.
 * SetAvDataCache packs and checks an entry, then passes it to SetCpuAdifRegister for the locked
 * write sequence.
 */
#include "hal/St20227FpgaHal.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

namespace {
constexpr unsigned REG_CACHE_STROBE = 0x92020;
constexpr unsigned REG_CACHE_CHANNEL = 0x92024;
constexpr unsigned REG_CACHE_WORD_L = 0x92028;
constexpr unsigned REG_CACHE_WORD_H = 0x9202c;
constexpr unsigned SIZE_MASK = 0xfffff;
constexpr unsigned KIND_SHIFT = 16;
constexpr unsigned ENABLE_BIT = 1u << 21;
constexpr unsigned BYPASS_BIT = 1u << 22;
} // namespace

St20227FpgaHal::St20227FpgaHal(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("quorlin.st20227fpgahal")), m_Mem(mem)
{
}

bool St20227FpgaHal::SetCpuAdifRegister(unsigned channel, unsigned wordH, unsigned wordL)
{
    // All channels share these registers, so the hold must last until the strobe is back at 0;
    // otherwise two callers could mix their entries.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_CACHE_CHANNEL, channel);
    m_Mem.Write(REG_CACHE_WORD_L, wordL);
    m_Mem.Write(REG_CACHE_WORD_H, wordH);
    m_Mem.Write(REG_CACHE_STROBE, 1);
    m_Mem.Write(REG_CACHE_STROBE, 0);
    return true;
}

bool St20227FpgaHal::SetAvDataCache(unsigned channel, bool enable, bool bypass, unsigned base, unsigned size,
    unsigned kind)
{
    const unsigned sizeField = size & SIZE_MASK;
    // Kind must be below 32, and its low four bits share bits 19-16 with the size. Kind 3 with
    // size 0x8000 passes; with size 0x10000 both claim bit 16.
    if (kind >= (ENABLE_BIT >> KIND_SHIFT) || (sizeField & (kind << KIND_SHIFT)) != 0) {
        m_Logger.error("%s() refused: channel %u, kind %u does not fit beside size 0x%x", __func__, channel, kind,
            size);
        return false;
    }
    const unsigned wordH =
        sizeField | kind << KIND_SHIFT | (enable ? ENABLE_BIT : 0) | (bypass ? BYPASS_BIT : 0);
    m_Logger.debug("%s() channel %u, byPass %u dataH 0x%x dataL 0x%x", __func__, channel, bypass ? 1u : 0u, wordH,
        base);
    return SetCpuAdifRegister(channel, wordH, base);
}
