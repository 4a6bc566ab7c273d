#pragma once
// A UVC function's formats, frames and interfaces as its configfs
// description gives them.

#include <cstdint>
#include <vector>

struct UvcStreamFrameInfo_t {
    uint32_t frameIndex = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals; // 100 ns units, in configfs order
};

struct UvcStreamFormatInfo_t {
    uint32_t formatIndex = 0;
    uint32_t pixelFormat = 0; // V4L2 four-character code
    std::vector<UvcStreamFrameInfo_t> frames;
};

struct UvcFunctionParam_t {
    std::vector<UvcStreamFormatInfo_t> formats;
    uint32_t controlInterface = 0;
    uint32_t streamingInterface = 0;
};
