// Audio parameters as enumerations, plain numbers and FPGA codes.

#include "common/IpmxCommon.h"

#include <iterator>

namespace {

// Hz of AudioSampleRate_e 1 to 7.
constexpr unsigned kSampleRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
// A rate added to the enumeration as its new last value without an entry above, or the reverse,
// stops the build instead of shifting the look-ups.
static_assert(std::size(kSampleRates) == AUDIO_SAMPLE_RATE_192000, "one rate per AudioSampleRate_e");

constexpr unsigned kPacketTime125us = 125;
constexpr unsigned kPacketTime1ms = 1000;

// FPGA audio source codes.
constexpr unsigned kFpgaSourceHdmi = 0;
constexpr unsigned kFpgaSourceIpmx = 1;
constexpr unsigned kFpgaSourceDante = 2;
constexpr unsigned kFpgaSourceAnalog = 3;
constexpr unsigned kFpgaSourceIpmxCompressed = 5;

// Must stay a key of m_AudioChannelsEnableTable, because GetTranslateAudioEnableChannel uses the
// result of looking it up without a further check.
constexpr unsigned kDefaultChannels = 2;

} // namespace

// Channel count to FPGA channel-enable mask: one bit per channel pair.
const std::map<unsigned, unsigned> IpmxCommon::m_AudioChannelsEnableTable = {
    {1, 0x1}, {2, 0x1}, {3, 0x3}, {4, 0x3}, {5, 0x7}, {6, 0x7}, {7, 0xf}, {8, 0xf},
    {9, 0x1f}, {10, 0x1f}, {11, 0x3f}, {12, 0x3f}, {13, 0x7f}, {14, 0x7f}, {15, 0xff}, {16, 0xff},
};

unsigned IpmxCommon::GetTranslateAudioSampleRate(const AudioSampleRate_e& rate)
{
    if (rate < AUDIO_SAMPLE_RATE_32000 || rate > AUDIO_SAMPLE_RATE_192000)
        return 0;
    // The enumeration starts at 1 and the array at 0: value 3 reads entry 2, 48000 Hz.
    return kSampleRates[rate - 1];
}

// Only exact rates match; 47999 or 0 gives the 48 kHz value. An invalid enumerator, turned into 0
// Hz by the other overload, therefore comes back as 48 kHz.
AudioSampleRate_e IpmxCommon::GetTranslateAudioSampleRate(unsigned hz)
{
    for (unsigned i = 0; i < std::size(kSampleRates); ++i) {
        if (kSampleRates[i] == hz)
            return static_cast<AudioSampleRate_e>(i + 1);
    }
    return AUDIO_SAMPLE_RATE_48000;
}

AudioBitDepth_e IpmxCommon::GetTranslateAudioBitDepth(unsigned bits)
{
    switch (bits) {
    case 16:
        return AUDIO_BIT_DEPTH_16;
    case 20:
        return AUDIO_BIT_DEPTH_20;
    case 24:
        return AUDIO_BIT_DEPTH_24;
    default:
        return AUDIO_BIT_DEPTH_NONE;
    }
}

// AUDIO_BIT_DEPTH_NONE counts as 24 bits here, so an unsupported 18 bits becomes NONE in the other
// overload and 24 on the way back.
unsigned IpmxCommon::GetTranslateAudioBitDepth(AudioBitDepth_e depth)
{
    switch (depth) {
    case AUDIO_BIT_DEPTH_16:
        return 16;
    case AUDIO_BIT_DEPTH_20:
        return 20;
    default:
        return 24;
    }
}

AudioPacketInterval_e IpmxCommon::GetTranslateAudioPacketTime(unsigned microseconds)
{
    // Nothing is rounded to the nearest interval: any value but exactly 1000, even 4000, gives 125
    // microseconds.
    return microseconds == kPacketTime1ms ? AUDIO_PACKET_INTERVAL_1MS : AUDIO_PACKET_INTERVAL_125US;
}

unsigned IpmxCommon::GetTranslateAudioPacketTime(AudioPacketInterval_e interval)
{
    return interval == AUDIO_PACKET_INTERVAL_1MS ? kPacketTime1ms : kPacketTime125us;
}

AudioPacketInterval_e IpmxCommon::GetAudioPacketInterval(AudioSampleRate_e rate)
{
    // At 32 kHz a 1 ms packet holds 32 samples per channel; at 48 kHz a 125 microsecond packet
    // holds 6.
    return rate == AUDIO_SAMPLE_RATE_32000 ? AUDIO_PACKET_INTERVAL_1MS : AUDIO_PACKET_INTERVAL_125US;
}

unsigned IpmxCommon::GetTranslateAudioChannels(const AudioChannelNumber_e& channels)
{
    // The range must be checked because the enumerator's value is returned as the count; 0 or 9
    // gives 2 channels.
    if (channels < AUDIO_CHANNELS_1 || channels > AUDIO_CHANNELS_8)
        return kDefaultChannels;
    return channels;
}

AudioChannelLayout_e IpmxCommon::GetTranslateAudioChannelLayout(uint8_t layout)
{
    // The code is not checked here; CommonInterface's channel look-ups treat codes above 31 as two
    // channels.
    return static_cast<AudioChannelLayout_e>(layout);
}

unsigned IpmxCommon::GetTranslateAudioEnableChannel(const unsigned& channels)
{
    // An odd count enables the whole last pair: 5 channels need three pairs, mask 0x7. Counts
    // outside the table, such as 0 or 17, get the two-channel mask 0x1.
    auto it = m_AudioChannelsEnableTable.find(channels);
    if (it == m_AudioChannelsEnableTable.end())
        it = m_AudioChannelsEnableTable.find(kDefaultChannels);
    return it->second;
}

unsigned IpmxCommon::GetTranslateAudioSourceValue(InputAudioSource_e source, AudioCodecType_e codec)
{
    switch (source) {
    case INPUT_AUDIO_SOURCE_DANTE:
        return kFpgaSourceDante;
    case INPUT_AUDIO_SOURCE_ANALOG:
        return kFpgaSourceAnalog;
    case INPUT_AUDIO_SOURCE_IPMX:
        // The codec matters for this source alone; the other sources ignore it.
        return codec == AUDIO_CODEC_TYPE_AAC ? kFpgaSourceIpmxCompressed : kFpgaSourceIpmx;
    default:
        return kFpgaSourceHdmi;
    }
}
