/*
 * Writes a sine tone at half of full scale into every channel and stamps each sound with its start
 * time. m_Samples carries the position from call to call, so successive sounds join up.
 */
#include "dlv/SoundGenerator.h"

#include <cmath>
#include <limits>

namespace Dlv {

void SoundGenerator::SetBasePts(const Pcr& pts)
{
    m_Base = pts;
    m_Samples = 0;
}

void SoundGenerator::GenerateSound(Sound& sound)
{
    const uint32_t rate = sound.GetSampleFrequency();
    if (!sound.IsValid() || rate == 0)
        return;
    const double step = 2.0 * M_PI * TONE_HZ / rate;
    const double amplitude = std::numeric_limits<int32_t>::max() / 2.0;
    for (unsigned c = 0; c < sound.GetChannelCount(); ++c) {
        ZQ::CSlice<int32_t> ints = sound.GetChannel(c);
        ZQ::CSlice<float> floats = sound.GetFloatChannel(c);
        for (size_t i = 0; i < sound.GetSampleCount(); ++i) {
            // The phase from the sample number, so that long runs do not drift.
            const double v = std::sin(step * static_cast<double>((m_Samples + i) % rate));
            // The slice of the unused format is empty, so only one of the two writes happens.
            if (i < ints.Length())
                ints[i] = static_cast<int32_t>(std::lround(v * amplitude));
            if (i < floats.Length())
                floats[i] = static_cast<float>(v / 2.0);
        }
    }
    // Uses the count before this sound is added: after 48000 samples at 48000 Hz, the offset is
    // exactly CLOCK_FREQUENCY.
    sound.SetPts(m_Base + Pcr(m_Samples * Pcr::CLOCK_FREQUENCY / rate));
    m_Samples += sound.GetSampleCount();
}

} // namespace Dlv
