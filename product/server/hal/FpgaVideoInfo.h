#pragma once
// The system's video enumerations as codes of the Xilinx video drivers.

#include "common/MediaTypes.h"

#include <cstdint>

namespace Fpga {

// The video description handed to the Xilinx video-common driver.
struct XilinxVideoInfo_t {
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;   // the driver's code: the whole frame rate (23.98 -> 24 ...)
    uint32_t colorFormat; // 0 RGB, 1 YCbCr 4:4:4, 2 YCbCr 4:2:2, 3 YCbCr 4:2:0
    bool interlaced;
};

// 1 to 10 give 24, 24, 25, 30, 30, 50, 60, 60, 100, 120; others 22 (the
// driver's "no rate").
uint32_t TranslateFrameRate(VideoFrameRate_e rate);
// RGB 0, 4:2:0 3, 4:2:2 2, 4:4:4 1; others 68 (the driver's "no format").
uint32_t TranslateColorFormat(VideoChromaFormat_e chroma);
// Size, rate code and scan of a display type with the colour format code.
// 0 and 69 give 0 x 0 at rate code 21; 70 and above 3840 x 2160 at 60.
XilinxVideoInfo_t TranslateVideoInfo(DisplayType_e type, VideoChromaFormat_e chroma);

} // namespace Fpga
