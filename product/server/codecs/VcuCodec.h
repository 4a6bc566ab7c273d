#pragma once
// Codec-unit enumerations shared by the encoder engine and its stages.

#include <cstdint>

namespace Vcu {
// The codec of a codec-unit engine, fixed when the engine is built.
enum Codec_e : uint32_t {
    CODEC_AVC = 0,
    CODEC_HEVC = 1,
};
} // namespace Vcu

// 5: low-latency capture; the others capture whole frames.
enum VcuLatencyMode_e : uint32_t {
    VCU_LATENCY_MODE_LOW = 5,
};
