// Audio parameter translations.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Compares the audio translations of IpmxCommon with literal tables, mostly in both directions.
// Codes are plain integers cast to the enum types, so values outside the enums can be passed as
// well. The two directions share a name in most pairs, and the argument type picks the overload.
// They are not full inverses, because an unknown code and an unknown quantity fall back to
// different results.
TEST(IpmxAudio, SampleRateBothWays)
{
    const std::pair<uint32_t, unsigned> rates[] = {
        {1, 32000}, {2, 44100}, {3, 48000}, {4, 88200}, {5, 96000}, {6, 176400}, {7, 192000}};
    for (const auto& [value, hz] : rates) {
        const auto e = static_cast<AudioSampleRate_e>(value);
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(e), hz) << value;
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(hz), value) << hz;
    }
    // Codes outside 1 to 7 give 0 Hz, but an unlisted rate gives the code of 48000. So code 8
    // turns into 0 Hz, and 0 Hz turns back into code 3.
    for (uint32_t value : {0u, 8u, 0xffffffffu})
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(static_cast<AudioSampleRate_e>(value)), 0u) << value;
    for (unsigned hz : {12345u, 0u, 8000u, 384000u})
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSampleRate(hz), AUDIO_SAMPLE_RATE_48000) << hz;
}

TEST(IpmxAudio, BitDepthBothWays)
{
    // An unlisted depth gives code 0, while an unlisted code gives 24 bits below, so 18 bits would
    // come back as 24.
    const std::pair<unsigned, uint32_t> fromBits[] = {{16, 1}, {20, 2}, {24, 3}, {18, 0}, {0, 0}, {32, 0}};
    for (const auto& [bits, value] : fromBits)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioBitDepth(bits), value) << bits;
    const std::pair<uint32_t, unsigned> toBits[] = {{1, 16}, {2, 20}, {3, 24}, {0, 24}, {4, 24}};
    for (const auto& [value, bits] : toBits)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioBitDepth(static_cast<AudioBitDepth_e>(value)), bits) << value;
}

TEST(IpmxAudio, PacketTimeBothWaysAndByRate)
{
    // Of these times only 1000 gives code 2. 250 gives code 1 and would come back as 125.
    const std::pair<unsigned, uint32_t> fromTime[] = {{1000, 2}, {125, 1}, {250, 1}, {0, 1}};
    for (const auto& [us, value] : fromTime)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioPacketTime(us), value) << us;
    const std::pair<uint32_t, unsigned> toTime[] = {{1, 125}, {2, 1000}, {0, 125}, {3, 125}};
    for (const auto& [value, us] : toTime)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioPacketTime(static_cast<AudioPacketInterval_e>(value)), us) << value;
    // Rate code 1, which is 32000 Hz, takes interval code 2 (1000); the other codes, 0 and 8
    // included, take code 1 (125).
    for (uint32_t rate = 0; rate <= 8; ++rate)
        EXPECT_EQ(IpmxCommon::GetAudioPacketInterval(static_cast<AudioSampleRate_e>(rate)), rate == 1 ? 2u : 1u)
            << rate;
}

TEST(IpmxAudio, ChannelsAndLayout)
{
    // Running from 0 to 10 reaches past both ends of 1 to 8, where the count falls back to 2.
    for (uint32_t n = 0; n <= 10; ++n) {
        const auto e = static_cast<AudioChannelNumber_e>(n);
        EXPECT_EQ(IpmxCommon::GetTranslateAudioChannels(e), n >= 1 && n <= 8 ? n : 2u) << n;
    }
    // The layout code passes through unchanged, with no upper limit below 255.
    for (unsigned ca : {0u, 3u, 19u, 31u, 32u, 255u})
        EXPECT_EQ(IpmxCommon::GetTranslateAudioChannelLayout(static_cast<uint8_t>(ca)), ca);
}

// One enable bit per channel pair, the lowest for channels 1 and 2; the
// mask of 2 channels for counts outside 1 to 16.
TEST(IpmxAudio, ChannelEnableMaskHasOneBitPerPair)
{
    EXPECT_EQ(IpmxCommon::m_AudioChannelsEnableTable.size(), 16u);
    // An odd count rounds up to a whole pair: 5 channels give (5 + 1) / 2 = 3 pairs, and (1 << 3)
    // - 1 = 0x7.
    for (unsigned n = 1; n <= 16; ++n)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioEnableChannel(n), (1u << ((n + 1) / 2)) - 1) << n;
    const std::pair<unsigned, unsigned> examples[] = {{0, 0x1}, {17, 0x1}, {16, 0xff}, {5, 0x7}, {0xffffffff, 0x1}};
    for (const auto& [n, mask] : examples)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioEnableChannel(n), mask) << n;
}

TEST(IpmxAudio, FpgaAudioSource)
{
    struct Case {
        uint32_t source, codec;
        unsigned value;
    };
    // The codec changes the result only for source 4, where codec 2 gives 5 and the others give 1.
    // Source 2 gives 2 with either codec tried, and source 5 gives 0.
    const Case cases[] = {
        {4, 1, 1}, {4, 2, 5}, {4, 3, 1}, {4, 0, 1}, {1, 2, 0}, {0, 0, 0}, {2, 1, 2}, {2, 2, 2}, {3, 2, 3}, {5, 2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IpmxCommon::GetTranslateAudioSourceValue(static_cast<InputAudioSource_e>(c.source),
                      static_cast<AudioCodecType_e>(c.codec)),
            c.value)
            << c.source << "/" << c.codec;
}

} // namespace
