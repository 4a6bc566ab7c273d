#pragma once
// A test tone: fills sounds with a 1 kHz sine at half of full scale, at the
// sound's own sample rate, in every channel, continuing the phase from one
// sound to the next; each sound is stamped with the base time stamp plus
// the duration of the samples generated before it.

#include "dlv/Pcr.h"
#include "dlv/Sound.h"

#include <cstdint>

namespace Dlv {

class SoundGenerator {
public:
    static constexpr double TONE_HZ = 1000.0;

    // Time stamp of the next sound; the tone starts again at phase 0.
    void SetBasePts(const Pcr& pts);
    // Sounds without samples or sample rate are left as they are.
    void GenerateSound(Sound& sound);

private:
    Pcr m_Base{0};
    uint64_t m_Samples = 0; // generated since the base
};

} // namespace Dlv
