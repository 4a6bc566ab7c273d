#pragma once
// A picture as the frame-buffer read DMA scans it out (ReadDmaModel): planar
// Y, Cb, Cr without padding in one of the DMA's memory formats, and the
// conversions the display models make of it (libswscale).

#include <cstdint>
#include <vector>

namespace SimBoard {

struct PlanarPicture {
    unsigned format = 0; // 18 Y_UV8, 19 Y_UV8_420, 22 Y_UV10, 23 Y_UV10_420
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> bytes;

    enum Layout_e {
        RGB24,       // R, G, B per pixel
        YUV444_PLANES // 8-bit Y plane, then Cb, then Cr, each width x height
    };
    // The picture scaled to width x height in the layout; empty when the
    // format is none of the DMA's or the bytes are too few for the size.
    std::vector<uint8_t> Convert(Layout_e layout, unsigned width, unsigned height) const;
};

} // namespace SimBoard
