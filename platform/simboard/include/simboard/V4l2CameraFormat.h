#pragma once
// A camera's formats as its V4L2 capture node offers them on the simulated
// board (SimBoard::V4l2Dev).

#include <cstdint>
#include <vector>

namespace SimBoard {

struct V4l2FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals; // 100 ns units; the first is the default
};

struct V4l2CameraFormat {
    uint32_t fourcc = 0; // V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, ...
    std::vector<V4l2FrameSize> frames;
};

} // namespace SimBoard
