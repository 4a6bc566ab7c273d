#pragma once
// The ten-word timing block: the register image of a video timing record,
// written at ten consecutive registers by the captured-input, processing
// output, JPEG XS and codec-unit video paths.
//
//   word 0  pixelFormat                  word 5  vSyncEndF2 << 16 | vSyncStartF2
//   word 1  formatClass                  word 6  hBlankEnd << 16 | hBlankStart
//   word 2  vTotal << 16 | vActive       word 7  vBlankEnd << 16 | vBlankStart
//   word 3  hSyncEnd << 16 | hSyncStart  word 8  vBlankEndF2 << 16 | vBlankStartF1
//   word 4  vSyncEnd << 16 | vSyncStart  word 9  hTotal << 16 | hActive
//
// Callers put their pixel-format word (chroma code | bits per component
// << 4) into the record first.

#include "common/IpmxCommon.h"

#include <array>
#include <cstdint>

class IMemAdapter;

namespace Fpga {

constexpr unsigned TIMING_BLOCK_WORDS = 10;

std::array<uint32_t, TIMING_BLOCK_WORDS> PackTimingBlock(const IpmxCommon::VideoTimingInfo_t& timing);

// Writes the ten words at offset, offset + 4, ... under one hold of the window.
void WriteTimingBlock(IMemAdapter& mem, unsigned offset, const IpmxCommon::VideoTimingInfo_t& timing);

} // namespace Fpga
