// The display-type name and VIC tables.

#include "common/DisplayTypeTables.h"
#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace {

using Info = IpmxCommon::VideoInfo_t;

// Nominal frame rate times 100 (2398, 2997, 6000 ...) from the exact ratio.
unsigned NominalHundredths(VideoFrameRate_e rate)
{
    unsigned num = 0, den = 0;
    IpmxCommon::GetTranslateFrameRateRatio(rate, num, den);
    return static_cast<unsigned>(std::lround(num * 100.0 / den));
}

// The name and VIC tables cover exactly the progressive types with a
// CTA-861 timing; each name spells the type's catalogue entry.
TEST(DisplayTypeTables, NamesAndVicsCoverTheProgressiveCta861Types)
{
    const auto& names = DisplayTypeTables::m_DisplayTypeString;
    const auto& vics = DisplayTypeTables::m_DisplayTypeVic;
    std::set<DisplayType_e> cta;
    for (const auto& [type, standards] : IpmxCommon::m_VideoTimingInfo) {
        if (standards.count(VIDEO_TIMING_STANDARD_CTA861))
            cta.insert(type);
    }
    std::set<DisplayType_e> nameKeys, vicKeys;
    for (const auto& entry : names)
        nameKeys.insert(entry.first);
    for (const auto& entry : vics)
        vicKeys.insert(entry.first);
    EXPECT_EQ(nameKeys.size(), 39u);
    EXPECT_EQ(nameKeys, vicKeys);
    EXPECT_EQ(nameKeys, cta);

    for (const auto& [type, name] : names) {
        SCOPED_TRACE(type);
        const Info info = IpmxCommon::GetTranslateVideoInfo(type);
        EXPECT_EQ(info.scanType, VIDEO_SCAN_TYPE_PROGRESSIVE);
        char expected[32];
        std::snprintf(expected, sizeof(expected), "%ux%uP_%04u", info.width, info.height,
            NominalHundredths(info.frameRate));
        EXPECT_EQ(name, expected);
    }
    EXPECT_EQ(names.at(DISPLAY_TYPE_1280x720P_2398), "1280x720P_2398");
    EXPECT_EQ(names.at(DISPLAY_TYPE_3840x2160P_6000), "3840x2160P_6000");
}

// A VIC names a size at an integer frame rate: two types share a VIC exactly
// when they share the size and the whole frame rate.
TEST(DisplayTypeTables, VicsAreSharedExactlyByFractionalAndIntegerPairs)
{
    std::map<uint8_t, std::pair<std::pair<uint32_t, uint32_t>, unsigned>> formatOfVic;
    std::map<std::pair<std::pair<uint32_t, uint32_t>, unsigned>, uint8_t> vicOfFormat;
    for (const auto& [type, vic] : DisplayTypeTables::m_DisplayTypeVic) {
        SCOPED_TRACE(type);
        const Info info = IpmxCommon::GetTranslateVideoInfo(type);
        const auto format = std::make_pair(std::make_pair(info.width, info.height),
            IpmxCommon::GetTranslateFrameRate(info.frameRate));
        EXPECT_TRUE(formatOfVic.emplace(vic, format).first->second == format);
        EXPECT_EQ(vicOfFormat.emplace(format, vic).first->second, vic);
    }
    EXPECT_EQ(DisplayTypeTables::m_DisplayTypeVic.at(DISPLAY_TYPE_1280x720P_5994), 4);
    EXPECT_EQ(DisplayTypeTables::m_DisplayTypeVic.at(DISPLAY_TYPE_1280x720P_6000), 4);
}

} // namespace
