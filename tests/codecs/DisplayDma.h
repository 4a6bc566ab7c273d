#pragma once
// Sets the frame-buffer read DMA model up as the display path does: an
// 8-bit 4:2:0 picture of width x height with its luma at picture and its
// chroma after it, the output on. A latch (ShowOnce) scans it out.

#include "simboard/FpgaWindowModel.h"
#include "simboard/ReadDmaModel.h"

#include <cstdint>

namespace TestSupport {

inline void SetUpDisplayDma(SimBoard::FpgaWindowModel& window, unsigned width, unsigned height, uint64_t picture)
{
    const unsigned core = SimBoard::ReadDmaModel::CORE, wrapper = SimBoard::ReadDmaModel::WRAPPER;
    window.Write(core + 0x28, 19); // 8-bit 4:2:0
    window.Write(core + 0x20, width);
    window.Write(core + 0x10, width);
    window.Write(core + 0x18, height);
    window.Write(wrapper + 0x20, static_cast<unsigned>(picture));
    window.Write(wrapper + 0x28, static_cast<unsigned>(picture + uint64_t{width} * height));
    window.Write(wrapper + 0x54, 1);
}

// One latch of the DMA: the picture is scanned out once.
inline void ShowOnce(SimBoard::FpgaWindowModel& window)
{
    window.Write(SimBoard::ReadDmaModel::WRAPPER + 0x50, 0);
    window.Write(SimBoard::ReadDmaModel::WRAPPER + 0x50, 1);
}

} // namespace TestSupport
