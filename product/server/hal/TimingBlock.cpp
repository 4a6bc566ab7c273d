/*
 * Packs a video timing record into register words and writes them in ascending address order under
 * one hold.
 */
#include "hal/TimingBlock.h"

#include "hal/IMemAdapter.h"

namespace Fpga {

namespace {
// The low half is not masked, so it must fit in 16 bits or it would alter the high half.
// Pair(1125, 1080) gives 0x04650438.
constexpr uint32_t Pair(uint32_t high, uint32_t low)
{
    return high << 16 | low;
}
} // namespace

std::array<uint32_t, TIMING_BLOCK_WORDS> PackTimingBlock(const IpmxCommon::VideoTimingInfo_t& t)
{
    return {
        t.pixelFormat,
        t.formatClass,
        Pair(t.vTotal, t.vActive),
        Pair(t.hSyncEnd, t.hSyncStart),
        Pair(t.vSyncEnd, t.vSyncStart),
        Pair(t.vSyncEndF2, t.vSyncStartF2),
        Pair(t.hBlankEnd, t.hBlankStart),
        Pair(t.vBlankEnd, t.vBlankStart),
        Pair(t.vBlankEndF2, t.vBlankStartF1),
        Pair(t.hTotal, t.hActive),
    };
}

void WriteTimingBlock(IMemAdapter& mem, unsigned offset, const IpmxCommon::VideoTimingInfo_t& timing)
{
    // Packing first keeps the window held just for the writes.
    const auto words = PackTimingBlock(timing);
    IMemAdapter::Hold hold(mem);
    for (unsigned i = 0; i < TIMING_BLOCK_WORDS; ++i)
        mem.Write(offset + 4 * i, words[i]);
}

} // namespace Fpga
