#pragma once
// A block of audio: its description (layout, sample rate, channel count),
// its time stamp and one slice of samples per channel (planar). The samples
// are 32-bit signed integers (as the FPGA's PCM area holds them) or 32-bit
// floats (as the software codecs take and give them); a sound holds one kind
// and the slices of the other kind are empty. Copies share the samples.

#include "dlv/Pcr.h"
#include "zq/Slice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Dlv {

struct SoundInfo_t {
    enum Layout_e : uint32_t {
        LAYOUT_NONE = 0,
        // One slice per channel.
        LAYOUT_PLANAR = 1,
    };

    Layout_e layout = LAYOUT_PLANAR;
    // Hz; 0 unknown.
    uint32_t sampleRate = 0;
    uint32_t channelCount = 2;

    bool operator==(const SoundInfo_t& o) const
    {
        return layout == o.layout && sampleRate == o.sampleRate && channelCount == o.channelCount;
    }
    bool operator!=(const SoundInfo_t& o) const { return !(*this == o); }
};

class Sound {
public:
    enum SampleFormat_e : uint32_t {
        SAMPLE_FORMAT_S32 = 0,
        SAMPLE_FORMAT_FLOAT = 1,
    };

    // An invalid sound: no samples, no channels.
    Sound() = default;
    // sampleCount zero-filled samples in each of the info's channels. No
    // channels (an invalid sound) for a sample count of 0, a channel count
    // of 0 or a layout other than planar.
    Sound(size_t sampleCount, const SoundInfo_t& info, const Pcr& pts,
          SampleFormat_e format = SAMPLE_FORMAT_S32);

    // True when the sound has samples.
    bool IsValid() const { return m_SampleCount != 0; }
    const SoundInfo_t& GetInfo() const { return m_Info; }
    SampleFormat_e GetSampleFormat() const { return m_Format; }
    uint32_t GetSampleFrequency() const { return m_Info.sampleRate; }
    // Channels that hold samples (0 for an invalid sound).
    unsigned GetChannelCount() const;
    // Samples per channel.
    size_t GetSampleCount() const { return m_SampleCount; }

    // A channel's samples; the slice shares the sound's memory. Empty beyond
    // the last channel and for the other sample format.
    ZQ::CSlice<int32_t> GetChannel(unsigned index) const;
    ZQ::CSlice<float> GetFloatChannel(unsigned index) const;

    const Pcr& GetPts() const { return m_Pts; }
    void SetPts(const Pcr& pts) { m_Pts = pts; }

private:
    SoundInfo_t m_Info;
    SampleFormat_e m_Format = SAMPLE_FORMAT_S32;
    size_t m_SampleCount = 0;
    Pcr m_Pts;
    std::vector<ZQ::CSlice<int32_t>> m_Int;
    std::vector<ZQ::CSlice<float>> m_Float;
};

} // namespace Dlv
