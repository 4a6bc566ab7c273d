#pragma once
// The configuration the AVC/HEVC decoder component gives its codec-unit
// decoder engine at each codec set-up.

#include "dlv/VideoDecoder.h"

#include <cstdint>

struct VcuDecodeConfig_t : Dlv::VideoDecoder::Config_t {
    // The decoder's latency behaviour: 1 whole access units with reordering
    // and 15 output buffers at least, 2 sub-frame decoding without
    // reordering, 3 the same at low latency, 5 the same with early
    // callbacks; any other value as 1 without the buffer minimum.
    uint32_t latencyMode = 0;
    uint32_t logFreq = 0; // kept, not used
    // The stream has B-frames: the behaviour of mode 1 whatever the mode.
    bool bFrames = false;

    VcuDecodeConfig_t() = default;
    VcuDecodeConfig_t(const VcuDecodeConfig_t&) = default;
    VcuDecodeConfig_t& operator=(const VcuDecodeConfig_t&) = default;
    ~VcuDecodeConfig_t() override = default;
};
