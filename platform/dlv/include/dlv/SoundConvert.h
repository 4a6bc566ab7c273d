#pragma once
// Sample-format conversion of sounds between 32-bit integers and 32-bit
// floats through libswresample, channel by channel at the sound's own rate
// (library qrl_dlv_ffmpeg).

#include "dlv/Sound.h"

namespace Dlv {

// The sound in the other sample format: same sample count, sound
// information and channels, its time stamp less the converter's delay. An
// invalid input gives an invalid output and true; false (with an invalid
// output) when the converter cannot be set up.
bool ConvertSound(const Sound& in, Sound::SampleFormat_e to, Sound& out);

} // namespace Dlv
