/*
 * Holds planar audio with one buffer per channel, kept in the float or the integer list by sample
 * format. The getter for the other format gives an empty slice.
 */
#include "dlv/Sound.h"

namespace Dlv {

Sound::Sound(size_t sampleCount, const SoundInfo_t& info, const Pcr& pts, SampleFormat_e format)
    : m_Info(info), m_Format(format), m_Pts(pts)
{
    // Without samples or channels, or with another layout, no buffers are made and m_SampleCount
    // is not set here.
    if (sampleCount == 0 || info.channelCount == 0 || info.layout != SoundInfo_t::LAYOUT_PLANAR)
        return;
    m_SampleCount = sampleCount;
    for (uint32_t c = 0; c < info.channelCount; ++c) {
        if (format == SAMPLE_FORMAT_FLOAT)
            m_Float.emplace_back(sampleCount);
        else
            m_Int.emplace_back(sampleCount);
    }
}

unsigned Sound::GetChannelCount() const
{
    return static_cast<unsigned>(m_Format == SAMPLE_FORMAT_FLOAT ? m_Float.size() : m_Int.size());
}

ZQ::CSlice<int32_t> Sound::GetChannel(unsigned index) const
{
    return index < m_Int.size() ? m_Int[index] : ZQ::CSlice<int32_t>();
}

ZQ::CSlice<float> Sound::GetFloatChannel(unsigned index) const
{
    return index < m_Float.size() ? m_Float[index] : ZQ::CSlice<float>();
}

} // namespace Dlv
