// Display-type, output-selection, audio-channel and interface-name translations.

#include "common/CommonInterface.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Drives the translation functions from tables of raw numbers and texts, cast to the enumerations
// just before each call. The rows mix ordinary values with ones outside the known range, because
// the fallbacks are part of the contract: an unknown name with VIC 0, the manual value, two
// channels or the first port. Audio layouts and interface names are checked in both directions,
// and the reverse direction only agrees for values that have an entry of their own. The tests
// share no state and can run in any order.
TEST(CommonInterface, DisplayTypeNameAndVic)
{
    struct Case {
        uint32_t type;
        uint32_t standard;
        const char* name;
        unsigned vic;
    };
    const Case cases[] = {
        {DISPLAY_TYPE_1920x1080P_6000, 1, "1920x1080P_6000", 16},
        {DISPLAY_TYPE_1280x720P_5994, 1, "1280x720P_5994", 4}, // 59.94 carries the VIC of 60
        {DISPLAY_TYPE_1280x720P_6000, 1, "1280x720P_6000", 4},
        {DISPLAY_TYPE_720x576P_5000, 1, "720x576P_5000", 18},
        {DISPLAY_TYPE_4096x2160P_2500, 1, "4096x2160P_2500", 99},
        {DISPLAY_TYPE_3840x2160P_6000, 2, "3840x2160P_6000", 0}, // VICs only for CTA-861 timings
        {DISPLAY_TYPE_1920x1080P_6000, 0, "1920x1080P_6000", 0},
        {DISPLAY_TYPE_1920x1080I_3000, 1, "display_type_unkown", 0}, // interlaced: no name, no VIC
        {DISPLAY_TYPE_800x600P_6000, 1, "display_type_unkown", 0},   // VESA only
        {DISPLAY_TYPE_640x480P_5000, 1, "display_type_unkown", 0},
        // The name and VIC tables have no fallback entry: values outside
        // them are unknown.
        {DISPLAY_TYPE_NONE, 1, "display_type_unkown", 0},
        {69, 1, "display_type_unkown", 0},
        {0xffffffff, 1, "display_type_unkown", 0},
    };
    // The name depends on the type alone, the VIC on type and timing standard together:
    // 3840x2160P_6000 keeps its name under standard 2 but gets VIC 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " standard " << c.standard);
        const auto type = static_cast<DisplayType_e>(c.type);
        EXPECT_EQ(CommonInterface::GetDisplayTypeString(type), c.name);
        EXPECT_EQ(CommonInterface::GetTranslateVic(type, static_cast<VideoTimingStandard_e>(c.standard)), c.vic);
    }
}

// Only mode 1 follows the input; 0, 2 and any other value take the manual
// value (the CTA-861 timing for the timing standard).
TEST(CommonInterface, OutputSelectionFollowsTheInputOnlyInAutoMode)
{
    for (uint32_t mode : {0u, 1u, 2u, 3u, 0xffffffffu}) {
        SCOPED_TRACE(mode);
        const bool autoMode = mode == 1;
        // The input and manual values differ in each call, so the result shows which of the two
        // was taken.
        EXPECT_EQ(CommonInterface::GetOutputFormat(DISPLAY_TYPE_1920x1080P_5000, static_cast<ModeAutoManual_e>(mode),
                      DISPLAY_TYPE_1280x720P_6000),
            autoMode ? DISPLAY_TYPE_1920x1080P_5000 : DISPLAY_TYPE_1280x720P_6000);
        // This function has no manual argument; outside auto mode the answer is the constant
        // CTA-861.
        EXPECT_EQ(CommonInterface::GetOutputVideoTimingStd(VIDEO_TIMING_STANDARD_DMT,
                      static_cast<ModeAutoManual_e>(mode)),
            autoMode ? VIDEO_TIMING_STANDARD_DMT : VIDEO_TIMING_STANDARD_CTA861);
        // In auto mode even NONE is passed through and not replaced by a default.
        EXPECT_EQ(CommonInterface::GetOutputVideoTimingStd(VIDEO_TIMING_STANDARD_NONE,
                      static_cast<ModeAutoManual_e>(mode)),
            autoMode ? VIDEO_TIMING_STANDARD_NONE : VIDEO_TIMING_STANDARD_CTA861);
        EXPECT_EQ(CommonInterface::GetOutputChromaFormat(VIDEO_CHROMA_FORMAT_YCBCR420,
                      static_cast<VideoColorMode_e>(mode), VIDEO_CHROMA_FORMAT_RGB),
            autoMode ? VIDEO_CHROMA_FORMAT_YCBCR420 : VIDEO_CHROMA_FORMAT_RGB);
        EXPECT_EQ(CommonInterface::GetOutputColorDepth(VIDEO_COLOR_DEPTH_12BIT, static_cast<VideoColorMode_e>(mode),
                      VIDEO_COLOR_DEPTH_8BIT),
            autoMode ? VIDEO_COLOR_DEPTH_12BIT : VIDEO_COLOR_DEPTH_8BIT);
    }
}

TEST(CommonInterface, ChromaAndDepthTheVideoPathCarries)
{
    struct Case {
        uint32_t chroma, depth, outChroma, outDepth;
    };
    // Depth 3 is 12 bits and depth 2 is 10 bits. The 4:2:2 rule applies to the input format only:
    // 4:2:0 at depth 3 turns into 4:2:2 but ends at depth 2, whereas 4:2:2 input at depth 3 stays
    // at 3. For chroma 1 the cap also catches an undefined depth, 7 becoming 2, and an unknown
    // chroma such as 9 passes through with its depth.
    const Case cases[] = {
        {3, 1, 3, 3}, // 4:2:2 is always carried at 12 bits
        {3, 0, 3, 3},
        {3, 3, 3, 3},
        {4, 3, 4, 2}, // 4:4:4 12 bits is limited to 10 bits
        {2, 1, 3, 1}, // 4:2:0 becomes 4:2:2, depth kept up to 10 bits
        {2, 3, 3, 2},
        {1, 2, 1, 2},
        {1, 7, 1, 2},
        {0, 0, 0, 0},
        {9, 1, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chroma " << c.chroma << " depth " << c.depth);
        // Both results come back through these arguments. Starting from NONE, one that is not
        // written fails each row expecting another value.
        VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
        CommonInterface::GetTranslateInputVideoChromaFormat(static_cast<VideoChromaFormat_e>(c.chroma),
            static_cast<VideoColorDepth_e>(c.depth), chroma, depth);
        EXPECT_EQ(chroma, c.outChroma);
        EXPECT_EQ(depth, c.outDepth);
    }
}

TEST(CommonInterface, AudioChannelsOfAllocationCodes)
{
    // Allocation code -> speaker count, channel class.
    struct Case {
        unsigned ca, count, cls;
    };
    // The class is not the speaker count rounded up: codes 1 and 4 both have three speakers, yet
    // their classes are 4 and 6, and code 20 puts four speakers in class 8. The rows from 32 on
    // lie outside the defined codes and fall back to two speakers in class 2.
    const Case cases[] = {
        {0, 2, 2},  {1, 3, 4},  {2, 3, 4},  {3, 4, 4},  {4, 3, 6},  {7, 5, 6},  {8, 4, 6},
        {11, 6, 6}, {12, 5, 8}, {15, 7, 8}, {19, 8, 8}, {20, 4, 8}, {27, 7, 8}, {31, 8, 8},
        {32, 2, 2}, {200, 2, 2}, {255, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca);
        const auto layout = static_cast<AudioChannelLayout_e>(c.ca);
        EXPECT_EQ(CommonInterface::GetTranslateAudioChannelNumber(layout), c.count);
        EXPECT_EQ(CommonInterface::GetTranslateAudioChannelNumberLayout(layout), c.cls);
    }
    // The class of every defined code holds all its speakers.
    for (unsigned ca = 0; ca <= 31; ++ca) {
        const auto layout = static_cast<AudioChannelLayout_e>(ca);
        // The sweep also reaches codes without a row above, such as 5 and 13, for which only this
        // bound is checked.
        EXPECT_LE(CommonInterface::GetTranslateAudioChannelNumber(layout),
            CommonInterface::GetTranslateAudioChannelNumberLayout(layout))
            << ca;
    }
}

TEST(CommonInterface, AllocationCodeOfChannelCounts)
{
    // Only 4, 6 and 8 channels have a layout of their own. Other counts, odd ones included, get
    // code 0, which stands for two speakers.
    const std::pair<uint32_t, unsigned> cases[] = {
        {4, 3}, {6, 11}, {8, 19}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {7, 0}, {9, 0}, {16, 0}, {0xffffffff, 0}};
    for (const auto& [count, ca] : cases) {
        const AudioChannelLayout_e layout =
            CommonInterface::GetTranslateAudioChannelLayout(static_cast<AudioChannelNumber_e>(count));
        EXPECT_EQ(static_cast<unsigned>(layout), ca) << count;
        // The way back holds only for counts with their own code: 6 gives 11 and 11 gives 6, but 5
        // gives 0, and 0 would give 2.
        if (ca != 0) {
            EXPECT_EQ(CommonInterface::GetTranslateAudioChannelNumber(layout), count) << count;
        }
    }
}

TEST(CommonInterface, InterfaceNamesBothWays)
{
    // Connectors count from 1 and interfaces from 0, so connector 2 is eth1. Connector 0 and
    // values above 3 fall back to eth0.
    const std::pair<uint32_t, const char*> names[] = {
        {0, "eth0"}, {1, "eth0"}, {2, "eth1"}, {3, "eth2"}, {4, "eth0"}, {0xffffffff, "eth0"}};
    for (const auto& [connector, name] : names)
        EXPECT_EQ(CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(connector)), name)
            << connector;

    // Exact, case-sensitive comparison; every other text is the first port.
    const std::pair<const char*, uint32_t> connectors[] = {{"eth0", 1}, {"eth1", 2}, {"eth2", 3}, {"", 1},
        {"ETH1", 1}, {"eth3", 1}, {" eth1", 1}, {"eth1 ", 1}, {"eth", 1}};
    // The two directions are inverse for connectors 1 to 3 only: 0 becomes eth0, which comes back
    // as 1.
    for (const auto& [name, connector] : connectors)
        EXPECT_EQ(CommonInterface::GetTranslateIfaceName(name), connector) << '"' << name << '"';
}

} // namespace
