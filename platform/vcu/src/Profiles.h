#pragma once
// What a profile value of the encoder settings allows.

#include "vcu/Settings.h"

#include <cstdint>

namespace Vcu {

struct ProfileLimits {
    bool known = false;
    AL_ECodec codec = AL_CODEC_AVC;
    int maxBitDepth = 8;
    int maxChromaMode = 1; // e_ChromaMode
    bool intraOnly = false;
    bool baseline = false; // AVC without B pictures and CABAC
    const char* x264Name = nullptr; // the AVC encoder's profile of the same limits
};

ProfileLimits GetProfileLimits(uint32_t profile);
// The codec's simplest profile that carries the chroma mode and depth.
uint32_t GetDefaultProfile(AL_ECodec codec, int chromaMode, int bitDepth);

} // namespace Vcu
