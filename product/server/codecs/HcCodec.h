#pragma once
// The codec of a received compressed video stream, as the receive ring
// reader tells it from the RTP payload type of the ring's blocks.

#include <cstdint>

enum HcCodec_e : uint32_t {
    HC_CODEC_NONE = 0,
    HC_CODEC_AVC = 1,  // payload type 96
    HC_CODEC_HEVC = 2, // payload type 97
};
