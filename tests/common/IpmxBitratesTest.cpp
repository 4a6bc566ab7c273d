// Bits per pixel, bitrates and aspect fitting.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks bits per pixel, bitrate limits and picture placement against the catalogue of display
// types 1 to 68. Some tests use literal examples; others sweep the whole catalogue and work out
// what to expect from GetTranslateVideoInfo, so they also tie the separate IpmxCommon tables to
// each other. The small cast helpers let plain numbers stand for enum values, including ones
// outside the enums. PixelRate supplies the pixels per second on which the table modes and their
// step bounds rest.
DisplayType_e D(uint32_t v) { return static_cast<DisplayType_e>(v); }
VideoBitrateMode_e M(uint32_t v) { return static_cast<VideoBitrateMode_e>(v); }
VideoBpp_e B(uint32_t v) { return static_cast<VideoBpp_e>(v); }
using Res = IpmxCommon::VideoFmtResolution_e;

// The rate counts whole frames, not fields, for interlaced types too. The product is held in 32
// bits, which is enough for the 530841600 of type 68.
uint32_t PixelRate(DisplayType_e type)
{
    const auto info = IpmxCommon::GetTranslateVideoInfo(type);
    return info.width * info.height * IpmxCommon::GetTranslateFrameRate(info.frameRate);
}

TEST(IpmxBitrates, BitsPerPixelOfEachValue)
{
    // The position in the array is the code, so code 1 gives 0.5 and code 16 gives 16.0. Codes 0,
    // 17 and 0xffffffff all give 1.0.
    const double bits[] = {1.0, 0.5, 0.8, 1.0, 1.2, 1.5, 1.7, 2.0, 2.5, 3.0, 3.5, 4.0, 6.0, 8.0, 10.0, 12.0, 16.0, 1.0};
    for (uint32_t bpp = 0; bpp < std::size(bits); ++bpp)
        EXPECT_DOUBLE_EQ(IpmxCommon::GetTranslateBitspixel(B(bpp)), bits[bpp]) << bpp;
    EXPECT_DOUBLE_EQ(IpmxCommon::GetTranslateBitspixel(B(0xffffffff)), 1.0);
}

// The largest bits per pixel of a class keep one line of it within 16384
// bits, rounded down to hundredths.
TEST(IpmxBitrates, MaximumBitsPerPixelKeepALineWithin16384Bits)
{
    // Several types can share a class, and the last one read sets its width. The check below
    // therefore relies on all types of a class being equally wide.
    std::map<uint32_t, uint32_t> widthOfClass;
    for (uint32_t type = 1; type <= 68; ++type)
        widthOfClass[IpmxCommon::GetTranslateVideoResolution(D(type))] =
            IpmxCommon::GetTranslateVideoInfo(D(type)).width;
    ASSERT_EQ(IpmxCommon::m_VideoFormatMaxBppTable.size(), 18u);
    for (const auto& [cls, maxBpp] : IpmxCommon::m_VideoFormatMaxBppTable) {
        SCOPED_TRACE(cls);
        // A class 3840 wide has a limit of 16384 / 3840 = 4.266. The lower check leaves 0.025 of
        // room, more than the loss from rounding down to hundredths, so an entry above 4.241 and
        // up to 4.266 passes.
        const double limit = 16384.0 / widthOfClass.at(cls);
        EXPECT_LE(maxBpp, limit);
        EXPECT_GT(maxBpp, limit - 0.025);
    }
}

TEST(IpmxBitrates, RequestedBitrateIsClampedToTheBoundsOfTheType)
{
    struct Case {
        uint32_t type;
        unsigned lower, upper;
    };
    // The lower bounds match half a bit per pixel, but not less than 200. Type 68 has 530841600
    // pixels per second, half of which is 265 Mbps after truncation; type 42 has 124416000, which
    // would give only 62 and so stays at 200. The unknown types 0 and 99 have the bounds of type
    // 60.
    const Case cases[] = {
        {1, 200, 393}, {4, 200, 235}, {9, 200, 471}, {23, 200, 706}, {42, 200, 800}, {60, 248, 800},
        {68, 265, 800}, {0, 248, 800}, {99, 248, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(0, D(c.type)), c.lower);
        // Both bounds are themselves accepted values, and one step past the upper bound falls back
        // to it.
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(static_cast<int32_t>(c.lower), D(c.type)), c.lower);
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(static_cast<int32_t>(c.upper), D(c.type)), c.upper);
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(static_cast<int32_t>(c.upper) + 1, D(c.type)), c.upper);
        // A negative request compares as a very large one.
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(-1, D(c.type)), c.upper);
    }
    const std::pair<int32_t, unsigned> type42[] = {{1000, 800}, {100, 200}, {500, 500}};
    for (const auto& [request, result] : type42)
        EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(request, D(42)), result);
    // A request within the bounds is kept even for an unknown type, so such a type is clamped and
    // not refused.
    EXPECT_EQ(IpmxCommon::GetTranslateBitrateMbps(300, D(0)), 300u);
}

TEST(IpmxBitrates, OutputBppAndBitrateExamples)
{
    struct Case {
        uint32_t mode;
        int32_t request;
        uint32_t bpp;
        uint32_t type;
        double outBpp;
        unsigned outMbps;
    };
    // Modes 1 to 3 take the bits per pixel from a table: 4.0 for type 42 gives 124416000 * 4 /
    // 1000000 = 497 after truncation. Mode 6 uses the given code, where code 0 means 1.0. Mode 4
    // works the other way round: it clamps the requested bitrate first and divides by the pixel
    // rate, so a request of 1000 becomes 800 Mbps and about 6.43 bits per pixel.
    const Case cases[] = {
        {2, 0, 0, 42, 4.0, 497},
        {1, 0, 0, 60, 0.5, 248},
        {3, 0, 0, 47, 4.0, 663},
        {3, 0, 0, 45, 3.0, 597},
        {6, 0, 16, 60, 16.0, 7962}, // not clamped
        {6, 0, 0, 60, 1.0, 497},
        {6, 0, 1, 1, 0.5, 7},
        {4, 1000, 0, 42, 800e6 / 124416000, 800},
        {4, -1, 0, 42, 800e6 / 124416000, 800},
        {4, 0, 0, 60, 248e6 / 497664000, 248},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.type));
        // Both start values are ones that no row expects, so a call that leaves its outputs alone
        // fails here.
        double bpp = -1;
        unsigned mbps = 12345;
        IpmxCommon::GetOutputBppAndBitrateMbps(M(c.mode), c.request, B(c.bpp), D(c.type), bpp, mbps);
        EXPECT_DOUBLE_EQ(bpp, c.outBpp);
        EXPECT_EQ(mbps, c.outMbps);
    }
}

// Modes 1 to 3 serve every display type but those slower than 18432000
// pixels per second, with bits per pixel growing from mode 1 to mode 3;
// other modes and those slow types leave the outputs untouched.
TEST(IpmxBitrates, TableModesServeEveryTypeButTheSlowest)
{
    // The list is literal and not worked out with PixelRate, so a type whose catalogue rate moves
    // across the lowest step bound makes this test fail.
    const std::set<uint32_t> unserved = {1, 4, 5, 6, 7, 10};
    for (uint32_t type = 1; type <= 68; ++type) {
        SCOPED_TRACE(type);
        double previous = 0;
        // Modes 1, 2 and 3 must come first and in this order, since each is compared with the one
        // before. Modes 4 and 6 are left out because they work from the request or the given bits
        // per pixel, not from the steps.
        for (uint32_t mode : {1u, 2u, 3u, 0u, 5u, 7u}) {
            // The marker values are set again for each mode; otherwise the result of an earlier
            // mode would hide whether this one wrote anything.
            double bpp = -1;
            unsigned mbps = 12345;
            IpmxCommon::GetOutputBppAndBitrateMbps(M(mode), 500, B(3), D(type), bpp, mbps);
            if (mode > 3 || mode == 0 || unserved.count(type)) {
                EXPECT_EQ(bpp, -1);
                EXPECT_EQ(mbps, 12345u);
                continue;
            }
            EXPECT_GT(bpp, previous);
            // The product is a double, so it cannot wrap at 32 bits, and the cast drops the
            // fraction instead of rounding: 497.664 becomes 497.
            EXPECT_EQ(mbps, static_cast<unsigned>(PixelRate(D(type)) * bpp / 1000000));
            previous = bpp;
        }
    }
}

// Every step bound is the pixel rate of a catalogue type, and a mode's steps
// do not overlap (so their order decides nothing).
TEST(IpmxBitrates, ModeStepsAreDisjointAndBoundedByCataloguePixelRates)
{
    std::set<uint32_t> rates;
    for (uint32_t type = 1; type <= 68; ++type)
        rates.insert(PixelRate(D(type)));
    // The set above comes from PixelRate itself, so one literal rate ties it to a known number.
    EXPECT_EQ(PixelRate(D(68)), 530841600u);
    ASSERT_EQ(IpmxCommon::m_VideoBitrateModeTable.size(), 3u);
    for (const auto& [mode, steps] : IpmxCommon::m_VideoBitrateModeTable) {
        // The high mode has one step more than the other two.
        EXPECT_EQ(steps.size(), mode == VIDEO_BITRATE_MODE_HIGH ? 6u : 5u);
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(i));
            EXPECT_TRUE(rates.count(steps[i].minPixelRate));
            EXPECT_TRUE(rates.count(steps[i].maxPixelRate));
            EXPECT_LT(steps[i].minPixelRate, steps[i].maxPixelRate);
            // Each pair of steps is compared once. The comparison is strict, so two steps that
            // share a bound count as overlapping.
            for (size_t j = 0; j < i; ++j)
                EXPECT_TRUE(steps[i].maxPixelRate < steps[j].minPixelRate ||
                            steps[j].maxPixelRate < steps[i].minPixelRate);
        }
    }
}

TEST(IpmxBitrates, RawBitrate)
{
    struct Case {
        uint32_t pixels, depth, chroma;
        uint32_t bits;
    };
    // Bits are pixels times depth times samples per pixel: at 10 bits, chroma 1 and 4 give 30,
    // chroma 3 gives 20 and chroma 2 gives 15. Depth code 0 counts as 10 bits, while chroma 0 and
    // 5 give 0. The row of 124416000 pixels still fits into 32 bits, at 124416000 * 20 =
    // 2488320000.
    const Case cases[] = {
        {1, 2, 1, 30}, {1, 2, 3, 20}, {1, 2, 2, 15}, {1, 2, 0, 0}, {1, 2, 4, 30}, {1, 2, 5, 0},
        {1, 1, 2, 12}, {1, 3, 1, 36}, {1, 0, 1, 30}, {3, 2, 2, 45},
        {124416000, 2, 3, 2488320000u},
        // Held at the largest value instead of wrapping (9953280000 bits).
        {497664000, 2, 3, 0xffffffffu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pixels) + "/" + std::to_string(c.depth) + "/" + std::to_string(c.chroma));
        EXPECT_EQ(IpmxCommon::GetTranslateBitrate(c.pixels, static_cast<VideoColorDepth_e>(c.depth),
                      static_cast<VideoChromaFormat_e>(c.chroma)),
            c.bits);
    }
}

// The placement table holds the classes whose pictures are not 16:9, each
// placed into the 1280x720, 1920x1080 and 3840x2160 outputs keeping its
// aspect, centred (an odd border total gives the bottom the extra line).
TEST(IpmxAspect, EveryNon16by9ClassIsCentredKeepingItsAspect)
{
    // As the last type of a class sets its size, the types of one class are taken to share a
    // single picture size.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sizeOfClass;
    for (uint32_t type = 1; type <= 68; ++type) {
        const auto info = IpmxCommon::GetTranslateVideoInfo(D(type));
        sizeOfClass[IpmxCommon::GetTranslateVideoResolution(D(type))] = {info.width, info.height};
    }
    std::set<uint32_t> expectedSources, sources;
    for (const auto& [cls, size] : sizeOfClass)
        if (size.first * 9 != size.second * 16)
            expectedSources.insert(cls);
    for (const auto& [source, outputs] : IpmxCommon::m_VideoAspectRatioInfo) {
        sources.insert(source);
        const auto [sw, sh] = sizeOfClass.at(source);
        ASSERT_EQ(outputs.size(), 3u);
        // Classes 5, 10 and 16 are the three output sizes, in the order 1280x720, 1920x1080 and
        // 3840x2160.
        for (uint32_t output : {5u, 10u, 16u}) {
            SCOPED_TRACE(std::to_string(source) + "->" + std::to_string(output));
            const auto [ow, oh] = sizeOfClass.at(output);
            const auto a = IpmxCommon::GetTranslateVideoAspectRatioInfo(static_cast<Res>(source),
                static_cast<Res>(output));
            // Picture and borders must fill the output exactly, as in 528 + 864 + 528 = 1920.
            EXPECT_EQ(a.width + a.left + a.right, ow);
            EXPECT_EQ(a.height + a.top + a.bottom, oh);
            // At least one side has to touch both edges of the output; otherwise a picture that is
            // too small but centred would pass.
            EXPECT_TRUE(a.width == ow || a.height == oh);
            EXPECT_EQ(a.left, a.right);
            EXPECT_TRUE(a.bottom == a.top || a.bottom == a.top + 1);
            // The difference is 0 when both aspects are equal. One line more or less in the height
            // changes it by the source width, and one column in the width by the source height, so
            // the limit below allows for rounding to whole pixels. Signed 64-bit values are needed
            // because the difference can be negative.
            const int64_t error = int64_t{a.width} * sh - int64_t{a.height} * sw;
            EXPECT_LT(std::abs(error), int64_t{std::max(sw, sh)});
        }
    }
    // Comparing the sets finds both a class without a placement and a placement for a class that
    // is 16:9.
    EXPECT_EQ(sources, expectedSources);
    EXPECT_EQ(sources.size(), 14u);
}

TEST(IpmxAspect, Examples)
{
    struct Case {
        uint32_t source, output;
        IpmxCommon::VideoAspectRatioInfo_t a;
    };
    // A record lists width, height, left, right, top and bottom. For 1280x675 in 720 lines, 45
    // lines remain, 22 above and 23 below. The last three pairs have no placement and give a
    // record of zeros.
    const Case cases[] = {
        {17, 5, {1280, 675, 0, 0, 22, 23}},
        {17, 16, {3840, 2025, 0, 0, 67, 68}},
        {12, 10, {864, 1080, 528, 528, 0, 0}},
        {10, 5, {0, 0, 0, 0, 0, 0}},
        {0, 6, {0, 0, 0, 0, 0, 0}},
        {18, 5, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source) + "->" + std::to_string(c.output));
        const auto a = IpmxCommon::GetTranslateVideoAspectRatioInfo(static_cast<Res>(c.source),
            static_cast<Res>(c.output));
        // As vectors the six fields are compared in one step, and a failure prints them all.
        EXPECT_EQ((std::vector<uint32_t>{a.width, a.height, a.left, a.right, a.top, a.bottom}),
            (std::vector<uint32_t>{c.a.width, c.a.height, c.a.left, c.a.right, c.a.top, c.a.bottom}));
    }
}

} // namespace
