// The video format catalogue, frame rates and the display-type name and VIC
// tables.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>

namespace {

using Info = IpmxCommon::VideoInfo_t;

// Unchecked casts again, so that cases can name types and rates by number, those without a
// catalogue entry included.
DisplayType_e D(uint32_t v) { return static_cast<DisplayType_e>(v); }
VideoFrameRate_e R(uint32_t v) { return static_cast<VideoFrameRate_e>(v); }

TEST(IpmxVideoFormats, CatalogueHoldsTypes1To68EachTranslatingBackToItself)
{
    const auto& table = IpmxCommon::m_FormatInfo;
    // Fatal, since an empty table has no first or last entry to read. With 68 distinct keys from 1
    // to 68, no number between can be missing.
    ASSERT_EQ(table.size(), 68u);
    EXPECT_EQ(table.begin()->first, 1u);
    EXPECT_EQ(table.rbegin()->first, 68u);
    for (const auto& [type, info] : table) {
        SCOPED_TRACE(type);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoInfo(type), info);
        // The reverse lookup would return a single type for two equal records, so this also proves
        // that no two types share size, rate and scan.
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(info), type);
        EXPECT_GE(info.frameRate, VIDEO_FRAME_RATE_23_98);
        EXPECT_LE(info.frameRate, VIDEO_FRAME_RATE_60);
        EXPECT_TRUE(info.scanType == VIDEO_SCAN_TYPE_INTERLACED || info.scanType == VIDEO_SCAN_TYPE_PROGRESSIVE);
    }
}

// Resolution classes number the active sizes in the order they first occur
// in the catalogue.
TEST(IpmxVideoFormats, ResolutionClassNumbersSizesInCatalogueOrder)
{
    // The expected classes are rebuilt from the catalogue, relying on the map's ascending type
    // order; a new type with a new size in the middle shifts the classes after it.
    std::map<std::pair<uint32_t, uint32_t>, unsigned> classOfSize;
    for (const auto& [type, info] : IpmxCommon::m_FormatInfo) {
        SCOPED_TRACE(type);
        const auto size = std::make_pair(info.width, info.height);
        // A size not seen before gets the count of sizes so far, so the 640x480 of type 1 is class
        // 0. The count must be taken before the insertion below, which leaves a known size
        // unchanged.
        const unsigned expected =
            classOfSize.count(size) ? classOfSize[size] : static_cast<unsigned>(classOfSize.size());
        classOfSize.emplace(size, expected);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoResolution(type), expected);
    }
    // Eighteen sizes mean classes 0 to 17.
    EXPECT_EQ(classOfSize.size(), 18u);
}

TEST(IpmxVideoFormats, LookupsByDisplayTypeFallBackToType60)
{
    const Info uhd60{3840, 2160, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE};
    // 0 and 69 lie just outside the catalogue at either end; the others are far beyond it.
    for (uint32_t type : {0u, 69u, 1000u, 0xffffffffu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoInfo(D(type)), uhd60);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoResolution(D(type)), IpmxCommon::VIDEO_FMT_RES_3840x2160);
    }
    EXPECT_EQ(IpmxCommon::GetTranslateVideoResolution(DISPLAY_TYPE_2304x2880P_2997), 12u);
}

TEST(IpmxVideoFormats, TranslateVideoFormatOfRecord)
{
    struct Case {
        Info info;
        uint32_t type;
    };
    // All four fields must match: types 33 and 38 differ in scan alone, and a scan type of none
    // finds nothing. This direction has no fallback to type 60; a record without a type gives 0.
    const Case cases[] = {
        {{1920, 1080, R(4), VIDEO_SCAN_TYPE_INTERLACED}, 33},
        {{1920, 1080, R(4), VIDEO_SCAN_TYPE_PROGRESSIVE}, 38},
        {{1920, 1080, R(9), VIDEO_SCAN_TYPE_PROGRESSIVE}, 0},
        {{720, 576, R(3), VIDEO_SCAN_TYPE_INTERLACED}, 10},
        {{640, 480, R(6), VIDEO_SCAN_TYPE_PROGRESSIVE}, 1},
        {{1920, 1080, R(8), VIDEO_SCAN_TYPE_NONE}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(c.info), c.type);
    }
}

TEST(IpmxVideoFormats, ResolutionShortcuts)
{
    struct Case {
        uint32_t resolution;
        uint32_t rate;
        uint32_t width, height;
        uint32_t type;
    };
    // The shortcut always yields a progressive record and keeps the rate as given, even where no
    // type exists for it, as with 1280x720 at rate 0.
    const Case cases[] = {
        {1, 8, 1280, 720, 23},
        {2, 1, 1920, 1080, 35},
        {3, 9, 3840, 2160, 0},  // no 3840x2160 type at 100 frames per second
        {7, 3, 3840, 2160, 55}, // any other resolution is 3840x2160
        {0, 7, 3840, 2160, 59},
        {1, 0, 1280, 720, 0},
    };
    for (const Case& c : cases) {
        // Packs both inputs into one number for the trace: resolution 2 at rate 1 shows as 201.
        SCOPED_TRACE(c.resolution * 100 + c.rate);
        const Info info = IpmxCommon::GetTranslateVideoInfo(static_cast<VideoResolution_e>(c.resolution), R(c.rate));
        EXPECT_EQ(info, (Info{c.width, c.height, R(c.rate), VIDEO_SCAN_TYPE_PROGRESSIVE}));
        EXPECT_EQ(IpmxCommon::GetTranslateVideoFormat(static_cast<VideoResolution_e>(c.resolution), R(c.rate)),
            c.type);
    }
}

TEST(IpmxVideoFormats, WholeFrameRates)
{
    // Fractional rates round up to their whole rate, and values without a rate of their own (0, 11
    // and 12) give 60.
    const std::pair<uint32_t, unsigned> cases[] = {
        {0, 60}, {1, 24}, {2, 24}, {3, 25}, {4, 30}, {5, 30}, {6, 50}, {7, 60}, {8, 60}, {9, 100}, {10, 120},
        {11, 60}, {12, 60},
    };
    for (const auto& [rate, whole] : cases) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(R(rate)), whole);
    }
}

// Each rate's exact ratio lies in its own measuring range, and its whole
// rate is the ratio rounded.
TEST(IpmxVideoFormats, EachFrameRateRatioTranslatesBackToIt)
{
    for (uint32_t rate = 1; rate <= 10; ++rate) {
        SCOPED_TRACE(rate);
        unsigned num = 0, den = 0;
        IpmxCommon::GetTranslateFrameRateRatio(R(rate), num, den);
        // Fatal because the ratio is divided by this below.
        ASSERT_NE(den, 0u);
        EXPECT_TRUE(den == 1000 || den == 1001);
        // The overload with two arguments goes from a ratio to a rate value, the one with a single
        // argument from a rate value to whole frames per second. 60000/1001 is about 59.94, which
        // rounds to 60.
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(num, den), rate);
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(R(rate)), static_cast<unsigned>(std::lround(double(num) / den)));
    }
}

TEST(IpmxVideoFormats, FrameRateRatioOfValuesWithoutRatio)
{
    // The odd starting values tell a written zero from an untouched output. Rates 11 and 0 write
    // 0/0, while 12 leaves both as they were, so callers must set them beforehand. They are set
    // again before each call.
    unsigned num = 7, den = 9;
    IpmxCommon::GetTranslateFrameRateRatio(R(11), num, den);
    EXPECT_EQ(std::make_pair(num, den), std::make_pair(0u, 0u));
    num = 7, den = 9;
    IpmxCommon::GetTranslateFrameRateRatio(R(0), num, den);
    EXPECT_EQ(std::make_pair(num, den), std::make_pair(0u, 0u));
    num = 7, den = 9;
    IpmxCommon::GetTranslateFrameRateRatio(R(12), num, den);
    EXPECT_EQ(std::make_pair(num, den), std::make_pair(7u, 9u));
}

TEST(IpmxVideoFormats, FrameRateOfMeasuredRatio)
{
    struct Case {
        unsigned num, den;
        uint32_t rate;
    };
    // Rates are matched in hundredths: 60000/1001 is about 5994 and falls in the range of rate 7.
    // 2425 lies in the gap between 24 and 25 frames per second, and a zero denominator gives 0
    // instead of a division.
    const Case cases[] = {
        {60000, 1001, 7}, {24000, 1001, 1}, {25, 1, 3}, {2425, 100, 0}, {60, 0, 0},
        {2373, 100, 0}, {3031, 100, 0}, {4949, 100, 0}, {12121, 100, 0}, {0, 1, 0}, {599999, 10000, 8},
        // A measured rate beyond 32 bits (2^32 + 6004) does not match by its low bits.
        {42949733, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(c.num, c.den), c.rate);
    }
}

// Each measuring range holds its ends and nothing beyond them (a rate just
// outside belongs to the neighbouring range or to none).
TEST(IpmxVideoFormats, MeasuringRangeEdges)
{
    struct Case {
        uint32_t rate;
        unsigned min, max;
    };
    // With a denominator of 100 the numerator is the rate in hundredths, so the edges can be
    // passed directly.
    const Case cases[] = {
        {1, 2374, 2398}, {2, 2399, 2424}, {3, 2475, 2525}, {4, 2967, 2998}, {5, 2999, 3030},
        {6, 4950, 5050}, {7, 5934, 5996}, {8, 5997, 6060}, {9, 9900, 10100}, {10, 11880, 12120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(c.min, 100), c.rate);
        EXPECT_EQ(IpmxCommon::GetTranslateFrameRate(c.max, 100), c.rate);
        // Compared with "not this rate" and not with 0, because some ranges touch: 2399, one above
        // rate 1, already belongs to rate 2.
        EXPECT_NE(IpmxCommon::GetTranslateFrameRate(c.min - 1, 100), c.rate);
        EXPECT_NE(IpmxCommon::GetTranslateFrameRate(c.max + 1, 100), c.rate);
    }
}

TEST(IpmxVideoFormats, ScanTypeAndFrameRateOfDecoderWord)
{
    struct Case {
        unsigned word;
        uint32_t scan, rate;
    };
    // The top two bits select the scan, the six below them hold the whole rate, and the low part
    // is a divisor code: 1 keeps the rate, 2 makes it fractional. So 60 with code 1 is rate 8 and
    // with code 2 rate 7, while 60 with 3 matches no rate and gives 0.
    const Case cases[] = {
        {0x40u << 24 | 60u << 24 | 1, 1, 8},
        {60u << 24 | 2, 2, 7},
        {0x80000000u, 0, 0},
        {0xC0u << 24 | 25u << 24 | 1, 0, 3},
        {24u << 24 | 1001, 2, 1}, // other codes are the divisor itself
        {30u << 24 | 1000, 2, 5},
        {60u << 24 | 3, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Valid starting values, so that the cases expecting 0 show that the outputs are
        // overwritten even when nothing matches.
        VideoScanType_e scan = VIDEO_SCAN_TYPE_PROGRESSIVE;
        VideoFrameRate_e rate = VIDEO_FRAME_RATE_60;
        IpmxCommon::GetTranslateScanTypeAndFrameRate(c.word, scan, rate);
        EXPECT_EQ(scan, c.scan);
        EXPECT_EQ(rate, c.rate);
    }
}

TEST(IpmxVideoFormats, PictureScanType)
{
    // Values 1 and 2 both map to 2, and 3 maps to 1; anything outside that range, negative numbers
    // included, gives 0.
    const std::pair<int, uint32_t> cases[] = {{0, 0}, {1, 2}, {2, 2}, {3, 1}, {4, 0}, {-1, 0}};
    for (const auto& [picture, scan] : cases) {
        SCOPED_TRACE(picture);
        EXPECT_EQ(IpmxCommon::ConvertPictureScanTypeToIpmxScanType(picture), scan);
    }
}

} // namespace
