#pragma once
// What a compressed audio stream is: the codec, its sample rate, its
// channels and the sample size it decodes to.

#include <cstdint>
#include <string>

namespace Dlv {

struct AudioCodecInfo_t {
    // The framework's audio codec numbers. 1 to 4 are AAC, framed in ADTS
    // on the unit's links (4: AAC whose profile is given apart); 0, 8 and 10
    // belong to the AC-3 family; numbers without a name are known to the
    // framework but used by nobody here.
    enum Codec_e : uint32_t {
        CODEC_AC3 = 0,
        CODEC_AAC_MAIN = 1,
        CODEC_AAC_LC = 2,
        CODEC_AAC_SSR = 3,
        CODEC_AAC = 4,
        CODEC_MP2 = 5,
        CODEC_EAC3 = 8,
        CODEC_AC3_OTHER = 10,
        CODEC_NONE = 12,
    };
    // Sample size of the decoded samples.
    enum AudioBitsPerSample_e : uint32_t {
        BITS_PER_SAMPLE_NONE = 0,
        BITS_PER_SAMPLE_16 = 1,
        BITS_PER_SAMPLE_20 = 2,
        BITS_PER_SAMPLE_24 = 3,
        BITS_PER_SAMPLE_8 = 4,
        BITS_PER_SAMPLE_32 = 5,
    };
    // Channel masks: bit n is channel n of the stream's order.
    static constexpr uint64_t CHANNEL_LAYOUT_MONO = 0x1;
    static constexpr uint64_t CHANNEL_LAYOUT_STEREO = 0x3;

    Codec_e codec = CODEC_NONE;
    // Hz; 0 unknown.
    uint32_t sampleRate = 0;
    uint64_t channelLayout = CHANNEL_LAYOUT_STEREO;
    AudioBitsPerSample_e bitsPerSample = BITS_PER_SAMPLE_NONE;

    // The channels of the layout.
    unsigned GetChannelCount() const { return static_cast<unsigned>(__builtin_popcountll(channelLayout)); }

    // Codecs framed in ADTS (1 to 4), and the AC-3 family (0, 8, 10).
    static bool IsAac(uint32_t codec) { return codec >= CODEC_AAC_MAIN && codec <= CODEC_AAC; }
    static bool IsAc3(uint32_t codec) { return codec == CODEC_AC3 || codec == CODEC_EAC3 || codec == CODEC_AC3_OTHER; }

    bool operator==(const AudioCodecInfo_t& o) const
    {
        return codec == o.codec && sampleRate == o.sampleRate && channelLayout == o.channelLayout &&
               bitsPerSample == o.bitsPerSample;
    }
    bool operator!=(const AudioCodecInfo_t& o) const { return !(*this == o); }
};

} // namespace Dlv
