// Chroma format and colour depth codes.

#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Checks how chroma and depth codes translate to bit counts, FPGA codes, JPEG XS colour modes and
// picture formats. Each test walks a literal table that includes codes outside the known range,
// and the two short cast helpers turn its integers into enum values. Where a translation exists in
// both directions, a round trip over the known codes follows, because the fallbacks for unknown
// codes do not lead back.
VideoChromaFormat_e C(uint32_t v) { return static_cast<VideoChromaFormat_e>(v); }
VideoColorDepth_e Dp(uint32_t v) { return static_cast<VideoColorDepth_e>(v); }

TEST(IpmxColors, ColorDepthBothWays)
{
    // Codes 0 and 4 read as 10 bits, but an unlisted bit count gives code 0. Code 0 would
    // therefore come back as 2, which is why the round trip below covers only 1 to 3.
    const std::pair<uint32_t, unsigned> toBits[] = {{0, 10}, {1, 8}, {2, 10}, {3, 12}, {4, 10}};
    for (const auto& [depth, bits] : toBits)
        EXPECT_EQ(IpmxCommon::GetTranslateColorDepth(Dp(depth)), bits) << depth;
    const std::pair<uint16_t, uint32_t> fromBits[] = {{8, 1}, {10, 2}, {12, 3}, {0, 0}, {16, 0}, {9, 0}};
    for (const auto& [bits, depth] : fromBits)
        EXPECT_EQ(IpmxCommon::GetTranslateColorDepth(bits), depth) << bits;
    // The inner call takes the enum and gives bits; the outer one takes a 16-bit count and gives
    // the code again.
    for (uint32_t depth = 1; depth <= 3; ++depth)
        EXPECT_EQ(IpmxCommon::GetTranslateColorDepth(
                      static_cast<uint16_t>(IpmxCommon::GetTranslateColorDepth(Dp(depth)))),
            depth);
}

TEST(IpmxColors, SupportedColorDepth)
{
    // Only code 3 changes, so 12 bits are lowered to 10. Code 4 passes through as it is.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 4}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(IpmxCommon::GetTranslateSupportedColorDepth(Dp(in)), out) << in;
}

TEST(IpmxColors, FpgaChromaCode)
{
    // Unknown chroma codes share the result 1 with chroma 3.
    const std::pair<uint32_t, unsigned> cases[] = {{0, 1}, {1, 3}, {2, 0}, {3, 1}, {4, 2}, {5, 1}};
    for (const auto& [chroma, code] : cases)
        EXPECT_EQ(IpmxCommon::GetTranslateChromaFormatValue(C(chroma)), code) << chroma;
}

TEST(IpmxColors, JpegXsCoreColourModeBothWays)
{
    // An unlisted mode falls back to chroma 1, but an unlisted chroma falls back to mode 1, which
    // stands for chroma 3. Chroma 0 thus comes back as 3.
    const std::pair<uint32_t, uint32_t> toChroma[] = {
        {0, 1}, {1, 3}, {2, 2}, {3, 1}, {5, 1}, {7, 1}, {8, 4}, {9, 1}, {0xffffffff, 1}};
    for (const auto& [mode, chroma] : toChroma)
        EXPECT_EQ(IpmxCommon::GetTranslateChromaFormat(mode), chroma) << mode;
    const std::pair<uint32_t, uint32_t> toMode[] = {{0, 1}, {1, 0}, {2, 2}, {3, 1}, {4, 8}, {5, 1}};
    for (const auto& [chroma, mode] : toMode)
        EXPECT_EQ(IpmxCommon::GetTranslateColorMode(C(chroma)), mode) << chroma;
    // Chroma 4 is the case to watch here, as it goes through mode 8 and not mode 3.
    for (uint32_t chroma = 1; chroma <= 4; ++chroma)
        EXPECT_EQ(IpmxCommon::GetTranslateChromaFormat(IpmxCommon::GetTranslateColorMode(C(chroma))), chroma);
}

TEST(IpmxColors, PictureChroma)
{
    // Picture values 1 to 3 lie one below their chroma codes, and all others tried, negative ones
    // included, give 0.
    const std::pair<int, uint32_t> cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {-1, 0}};
    for (const auto& [picture, chroma] : cases)
        EXPECT_EQ(IpmxCommon::ConvertPictureChromaToIpmxChroma(picture), chroma) << picture;
}

TEST(IpmxColors, PicturePixelFormat)
{
    struct Case {
        uint32_t chroma, depth;
        int format;
    };
    // Chroma 2 accepts only depths 1 and 2 and otherwise gives -1. Chroma 3 has format 11 for
    // depth 2 and falls back to 10 for the other depths. The remaining chroma codes give -1 at the
    // depths tried.
    const Case cases[] = {
        {2, 1, 8}, {2, 2, 9}, {2, 3, -1}, {2, 0, -1}, {3, 2, 11}, {3, 1, 10}, {3, 3, 10}, {3, 0, 10},
        {1, 1, -1}, {4, 2, -1}, {0, 2, -1},
    };
    for (const Case& c : cases) {
        // The hardware flag is handed back unchanged and has no influence on the format, even when
        // that is -1.
        for (bool hardware : {false, true}) {
            SCOPED_TRACE(std::to_string(c.chroma) + "/" + std::to_string(c.depth) + "/" + std::to_string(hardware));
            const auto f = IpmxCommon::ConvertToPicturePixelFormat(C(c.chroma), Dp(c.depth), hardware);
            EXPECT_EQ(f.format, c.format);
            EXPECT_EQ(f.hardware, hardware);
        }
    }
}

} // namespace
