// Display-type, output-selection, audio-channel and interface-name translations.

#include "common/CommonInterface.h"

#include "common/DisplayTypeTables.h"
#include "common/IpmxCommon.h"

#include <array>

namespace {

// Number of speaker positions of each CTA-861 channel allocation code (CA).
// Bit 0 adds LFE, bit 1 FC; bits 4-2 choose the rear and front-centre pairs:
// none, RC, RL/RR, RL/RR/RC, RL/RR/RLC/RRC, FLC/FRC, FLC/FRC/RC, FLC/FRC/RL/RR.
constexpr std::array<uint8_t, 32> CHANNELS_BY_ALLOCATION = {
    2, 3, 3, 4, // FL FR
    3, 4, 4, 5, // + RC
    4, 5, 5, 6, // + RL RR
    5, 6, 6, 7, // + RC RL RR
    6, 7, 7, 8, // + RL RR RLC RRC
    4, 5, 5, 6, // + FLC FRC
    5, 6, 6, 7, // + FLC FRC RC
    6, 7, 7, 8, // + FLC FRC RL RR
};

} // namespace

std::string CommonInterface::GetDisplayTypeString(DisplayType_e type)
{
    const auto& names = DisplayTypeTables::m_DisplayTypeString;
    const auto it = names.find(type);
    return it != names.end() ? it->second : "display_type_unkown";
}

uint8_t CommonInterface::GetTranslateVic(DisplayType_e type, VideoTimingStandard_e standard)
{
    // Other standards return before the look-up, even for a type that the table holds.
    if (standard != VIDEO_TIMING_STANDARD_CTA861)
        return 0;
    const auto& vics = DisplayTypeTables::m_DisplayTypeVic;
    const auto it = vics.find(type);
    return it != vics.end() ? it->second : 0;
}

DisplayType_e CommonInterface::GetOutputFormat(DisplayType_e input, ModeAutoManual_e mode, DisplayType_e manual)
{
    return mode == MODE_AUTO ? input : manual;
}

VideoTimingStandard_e CommonInterface::GetOutputVideoTimingStd(VideoTimingStandard_e input, ModeAutoManual_e mode)
{
    // Belongs with GetOutputFormat: once the manual format replaces the input's, the input's
    // timing standard no longer describes the output.
    return mode == MODE_AUTO ? input : VIDEO_TIMING_STANDARD_CTA861;
}

VideoChromaFormat_e CommonInterface::GetOutputChromaFormat(VideoChromaFormat_e input, VideoColorMode_e mode,
    VideoChromaFormat_e manual)
{
    // Pass the same mode here and to GetOutputColorDepth, or chroma and depth may come from
    // different sources.
    return mode == VIDEO_COLOR_MODE_AUTO ? input : manual;
}

VideoColorDepth_e CommonInterface::GetOutputColorDepth(VideoColorDepth_e input, VideoColorMode_e mode,
    VideoColorDepth_e manual)
{
    return mode == VIDEO_COLOR_MODE_AUTO ? input : manual;
}

void CommonInterface::GetTranslateInputVideoChromaFormat(VideoChromaFormat_e inChroma, VideoColorDepth_e inDepth,
    VideoChromaFormat_e& outChroma, VideoColorDepth_e& outDepth)
{
    // The input depth is ignored here, so 8-bit 4:2:2 leaves as 12-bit. Inputs are taken by value,
    // so a caller may pass the same variables as outputs.
    if (inChroma == VIDEO_CHROMA_FORMAT_YCBCR422) {
        outChroma = VIDEO_CHROMA_FORMAT_YCBCR422;
        outDepth = VIDEO_COLOR_DEPTH_12BIT;
        return;
    }
    // 4:2:2 made from 4:2:0 does not take the 12-bit path above: 8-bit 4:2:0 becomes 8-bit 4:2:2,
    // and 12-bit 4:2:0 becomes 10-bit 4:2:2. The limit compares enumerators, so they must stay in
    // order of depth.
    outChroma = inChroma == VIDEO_CHROMA_FORMAT_YCBCR420 ? VIDEO_CHROMA_FORMAT_YCBCR422 : inChroma;
    outDepth = inDepth > VIDEO_COLOR_DEPTH_10BIT ? VIDEO_COLOR_DEPTH_10BIT : inDepth;
}

// Gives a class that is never smaller than the exact count in CHANNELS_BY_ALLOCATION, but may be
// larger: code 8 has 4 channels and gets class 6, code 20 has 4 and gets class 8.
AudioChannelNumber_e CommonInterface::GetTranslateAudioChannelNumberLayout(AudioChannelLayout_e layout)
{
    const unsigned ca = layout;
    if (ca == 0 || ca > 31)
        return AUDIO_CHANNELS_2;
    if (ca <= 3)
        return AUDIO_CHANNELS_4;
    if (ca <= 11)
        return AUDIO_CHANNELS_6;
    return AUDIO_CHANNELS_8;
}

AudioChannelNumber_e CommonInterface::GetTranslateAudioChannelNumber(AudioChannelLayout_e layout)
{
    const unsigned ca = layout;
    if (ca >= CHANNELS_BY_ALLOCATION.size())
        return AUDIO_CHANNELS_2;
    // The index splits into row (bits 4-2) and column (bits 1-0): code 19 is row 4, column 3,
    // hence 8 channels. The cast relies on each enumerator having its channel count as value.
    return static_cast<AudioChannelNumber_e>(CHANNELS_BY_ALLOCATION[ca]);
}

// Not a full inverse of GetTranslateAudioChannelNumber: code 1 counts 3 channels, and 3 channels
// map back to the two-channel layout.
AudioChannelLayout_e CommonInterface::GetTranslateAudioChannelLayout(AudioChannelNumber_e channels)
{
    switch (channels) {
    case AUDIO_CHANNELS_4: return AUDIO_CHANNEL_LAYOUT_4CH;
    case AUDIO_CHANNELS_6: return AUDIO_CHANNEL_LAYOUT_6CH;
    case AUDIO_CHANNELS_8: return AUDIO_CHANNEL_LAYOUT_8CH;
    default: return AUDIO_CHANNEL_LAYOUT_2CH;
    }
}

std::string CommonInterface::GetTranslateNetworkName(NetworkConnector_e connector)
{
    switch (connector) {
    case NETWORK_CONNECTOR_ETH1: return "eth1";
    case NETWORK_CONNECTOR_ETH2: return "eth2";
    default: return "eth0";
    }
}

// An unknown name cannot be told from "eth0" by the result; "ETH1" or "eth1.5" also ends up as the
// first port.
NetworkConnector_e CommonInterface::GetTranslateIfaceName(const std::string& name)
{
    if (name == "eth1")
        return NETWORK_CONNECTOR_ETH1;
    if (name == "eth2")
        return NETWORK_CONNECTOR_ETH2;
    return NETWORK_CONNECTOR_ETH0;
}
