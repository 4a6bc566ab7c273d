// FourCCs and their layouts, the formats the unit reads and writes, pitches
// and allocation sizes of frames, and stream-buffer sizes.

#include "vcu/PicFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the format and size arithmetic of the unit through tables of cases; no device or
// allocator is needed. FourCCs are compared as text: the code is unpacked lowest byte first, and
// 0, the answer for a format without a code, becomes "none". Formats are mapped to codes and codes
// back to depth, chroma order and planes, and the pitches and plane sizes that frame buffers need
// are worked out from those properties. Invalid input is expected to give 0 from the pitch and
// plane functions, but a negative number from the stream-buffer ones.
std::string Text(TFourCC f)
{
    return f ? std::string{char(f), char(f >> 8), char(f >> 16), char(f >> 24)} : "none";
}

TEST(PicFormat, FormatsOfTheUnitAndTheirFourCCs)
{
    struct Case {
        e_ChromaMode chroma;
        uint8_t depth;
        const char* fourCC;
        AL_EChromaOrder order;
    } cases[] = {
        {AL_CHROMA_4_2_0, 8, "NV12", AL_C_ORDER_SEMIPLANAR},
        {AL_CHROMA_4_2_0, 10, "XV15", AL_C_ORDER_SEMIPLANAR},
        {AL_CHROMA_4_2_2, 8, "NV16", AL_C_ORDER_SEMIPLANAR},
        {AL_CHROMA_4_2_2, 10, "XV20", AL_C_ORDER_SEMIPLANAR},
        {AL_CHROMA_MONO, 8, "none", AL_C_ORDER_NO_CHROMA},
        {AL_CHROMA_4_4_4, 8, "none", AL_C_ORDER_SEMIPLANAR},
        {AL_CHROMA_4_2_0, 12, "none", AL_C_ORDER_SEMIPLANAR},
    };
    // The encoder's source format and the decoder's output format must agree for each combination,
    // so both run through the same expectations.
    for (const Case& c : cases) {
        for (const AL_TPicFormat& f : {AL_EncGetSrcPicFormat(c.chroma, c.depth, AL_FB_RASTER, false),
                 AL_GetDecPicFormat(c.chroma, c.depth, AL_FB_RASTER, false)}) {
            EXPECT_EQ(f.chromaOrder, c.order) << c.chroma << "/" << int(c.depth);
            EXPECT_EQ(Text(AL_GetFourCC(f)), c.fourCC) << c.chroma << "/" << int(c.depth);
            EXPECT_EQ(Text(AL_GetDecFourCC(f)), c.fourCC);
        }
    }
    EXPECT_EQ(AL_GetSrcStorageMode(AL_SRC_RASTER), AL_FB_RASTER);
    EXPECT_FALSE(AL_IsSrcCompressed(AL_SRC_RASTER));
    // The same 4:2:0 8-bit format gave NV12 above; compression alone takes its FourCC away.
    EXPECT_EQ(AL_GetFourCC(AL_EncGetSrcPicFormat(AL_CHROMA_4_2_0, 8, AL_FB_RASTER, true)), 0u) << "compressed";

    // The other layouts by their description.
    const struct {
        e_ChromaMode chroma;
        uint8_t depth;
        AL_EChromaOrder order;
        bool packed;
        const char* fourCC;
    } layouts[] = {
        {AL_CHROMA_4_2_0, 8, AL_C_ORDER_U_V, false, "I420"},
        {AL_CHROMA_4_2_0, 10, AL_C_ORDER_U_V, false, "I0AL"},
        {AL_CHROMA_4_2_2, 8, AL_C_ORDER_V_U, false, "I422"},
        {AL_CHROMA_4_2_2, 10, AL_C_ORDER_U_V, false, "I2AL"},
        {AL_CHROMA_4_2_0, 10, AL_C_ORDER_SEMIPLANAR, false, "P010"},
        {AL_CHROMA_4_2_2, 10, AL_C_ORDER_SEMIPLANAR, false, "P210"},
        {AL_CHROMA_4_2_2, 8, AL_C_ORDER_SEMIPLANAR, true, "NV16"}, // packing means nothing at 8 bits
    };
    for (const auto& l : layouts) {
        AL_TPicFormat f;
        f.chromaMode = l.chroma;
        f.bitDepth = l.depth;
        f.chromaOrder = l.order;
        f.packed10 = l.packed;
        EXPECT_EQ(Text(AL_GetFourCC(f)), l.fourCC);
    }

    // One hex digit each for the chroma mode and the two depths: 4:2:2 is 2 and 10 is A, giving
    // 0x2AA; 4:2:0 at 8 bits gives 0x188.
    EXPECT_EQ(AL_PicFormatCode(AL_CHROMA_4_2_2, 10, 10), 0x2AAu);
    EXPECT_EQ(AL_PicFormatCode(AL_CHROMA_4_2_0, 8, 8), 0x188u);
}

TEST(PicFormat, PlanesDepthAndChromaPitchOfEachFourCC)
{
    using P = std::vector<AL_EPlaneId>;
    const P semi = {AL_PLANE_Y, AL_PLANE_UV};
    const P planar = {AL_PLANE_Y, AL_PLANE_U, AL_PLANE_V};
    // A planar chroma line has half the luma samples, so its pitch is 960. A semi-planar line
    // interleaves Cb and Cr and needs the full 1920. YUY2 counts as a single plane with no
    // separate chroma, hence pitch 0, and its depth is reported as 0.
    struct Case {
        const char* fourCC;
        uint8_t depth;
        AL_EChromaOrder order;
        int32_t chromaPitch; // of luma pitch 1920
        P planes;
    } cases[] = {
        {"I420", 8, AL_C_ORDER_U_V, 960, planar},
        {"I0AL", 10, AL_C_ORDER_U_V, 960, planar},
        {"I422", 8, AL_C_ORDER_U_V, 960, planar},
        {"I2AL", 10, AL_C_ORDER_U_V, 960, planar},
        {"NV12", 8, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"NV16", 8, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"P010", 10, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"P210", 10, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"XV15", 10, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"XV20", 10, AL_C_ORDER_SEMIPLANAR, 1920, semi},
        {"YUY2", 0, AL_C_ORDER_NO_CHROMA, 0, {AL_PLANE_Y}},
    };
    for (const Case& c : cases) {
        const TFourCC f = AL_FourCC(c.fourCC[0], c.fourCC[1], c.fourCC[2], c.fourCC[3]);
        EXPECT_EQ(AL_GetBitDepth(f), c.depth) << c.fourCC;
        EXPECT_EQ(AL_GetStorageMode(f), AL_FB_RASTER);
        EXPECT_EQ(AL_GetChromaOrder(f), c.order) << c.fourCC;
        EXPECT_EQ(AL_GetChromaPitch(f, 1920), c.chromaPitch) << c.fourCC;
        AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
        const int n = AL_Plane_GetBufferPixelPlanes(AL_GetChromaOrder(f), planes);
        // Comparing whole vectors checks the order of the planes as well as their number.
        EXPECT_EQ(P(planes, planes + n), c.planes) << c.fourCC;
    }
    AL_EPlaneId planes[AL_PLANE_MAX_ENUM];
    ASSERT_EQ(AL_Plane_GetBufferPixelPlanes(AL_C_ORDER_V_U, planes), 3);
    EXPECT_EQ(planes[1], AL_PLANE_V);
    // An odd pitch must round up, (1921 + 1) / 2 = 961, or the last chroma sample would have no
    // room.
    EXPECT_EQ(AL_GetChromaPitch(AL_FourCC('I', '4', '2', '0'), 1921), 961) << "rounded up";
}

TEST(PicFormat, MinimumPitches)
{
    // The bytes of a line are rounded up to the alignment. At 10 bits, 1921 samples need 641 words
    // or 2564 bytes, which becomes 81 * 32 = 2592 for the encoder and 11 * 256 = 2816 for the
    // decoder. Widths of zero or less and a depth of 12 give 0.
    struct Case {
        int32_t width;
        uint8_t depth;
        int32_t encoder; // 32-byte aligned
        int32_t decoder; // 256-byte aligned
    } cases[] = {
        {1920, 8, 1920, 2048},
        {1920, 10, 2560, 2560}, // three samples in four bytes
        {3840, 10, 5120, 5120},
        {1366, 8, 1376, 1536},
        {1921, 10, 2592, 2816}, // 641 words
        {1, 8, 32, 256},
        {0, 8, 0, 0},
        {-4, 8, 0, 0},
        {1920, 12, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AL_EncGetMinPitch(c.width, c.depth, AL_FB_RASTER), c.encoder) << c.width << "/" << int(c.depth);
        EXPECT_EQ(AL_Decoder_GetMinPitch(c.width, c.depth, AL_FB_RASTER), c.decoder) << c.width << "/" << int(c.depth);
    }
}

TEST(PicFormat, PlaneAllocationSizes)
{
    // The source function is given the luma pitch and derives the chroma pitch itself: 4:2:0 U
    // takes 1280 * 540, and 4:4:4 UV takes 5120 * 1080. The decoder function is given the pitch of
    // the plane asked for, so it only adjusts the lines: 1080 become 1088, and 544 for 4:2:0
    // chroma. A plane that the format lacks takes 0 bytes.
    struct Case {
        e_ChromaMode chroma;
        AL_EPlaneId plane;
        uint32_t source;  // luma pitch 2560, height 1080
        uint32_t decoded; // plane pitch 2560, 1920x1080: 1088 lines
    } cases[] = {
        {AL_CHROMA_4_2_2, AL_PLANE_Y, 2560 * 1080, 2560 * 1088},
        {AL_CHROMA_4_2_2, AL_PLANE_UV, 2560 * 1080, 2560 * 1088},
        {AL_CHROMA_4_2_0, AL_PLANE_UV, 2560 * 540, 2560 * 544},
        {AL_CHROMA_4_2_0, AL_PLANE_U, 1280 * 540, 2560 * 544},
        {AL_CHROMA_4_2_2, AL_PLANE_V, 1280 * 1080, 2560 * 1088},
        {AL_CHROMA_4_4_4, AL_PLANE_U, 2560 * 1080, 2560 * 1088},
        {AL_CHROMA_4_4_4, AL_PLANE_UV, 5120 * 1080, 2560 * 1088},
        {AL_CHROMA_MONO, AL_PLANE_UV, 0, 0},
        {AL_CHROMA_MONO, AL_PLANE_Y, 2560 * 1080, 2560 * 1088},
        {AL_CHROMA_4_2_0, AL_PLANE_MAX_ENUM, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, 2560, 1080, c.chroma, c.plane), c.source)
            << c.chroma << "/" << c.plane;
        EXPECT_EQ(AL_DecGetAllocSize_Frame_PixPlane(AL_FB_RASTER, {1920, 1080}, 2560, c.chroma, c.plane), c.decoded)
            << c.chroma << "/" << c.plane;
    }
    // An odd height rounds up as well: 1081 luma lines need 541 chroma lines.
    EXPECT_EQ(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, 2560, 1081, AL_CHROMA_4_2_0, AL_PLANE_UV), 2560u * 541);
    EXPECT_EQ(AL_GetAllocSizeSrc_PixPlane(AL_SRC_RASTER, 0, 1080, AL_CHROMA_4_2_0, AL_PLANE_Y), 0u);
    EXPECT_EQ(AL_DecGetAllocSize_Frame_PixPlane(AL_FB_RASTER, {1920, 0}, 2560, AL_CHROMA_4_2_0, AL_PLANE_Y), 0u);
}

TEST(PicFormat, StreamBufferSizes)
{
    // 1920x1080 4:2:0 8-bit is 3110400 bytes uncompressed.
    EXPECT_EQ(AL_GetMaxNalSize({1920, 1080}, AL_CHROMA_4_2_0, 8, 0x64, 42), 3110400 + 4096);
    EXPECT_EQ(AL_GetMitigatedMaxNalSize({1920, 1080}, AL_CHROMA_4_2_0, 8), 3110400 / 2 + 4096);
    // 3840x2160 4:2:2 10-bit: 20736000 bytes; sizes are whole 32-byte units.
    EXPECT_EQ(AL_GetMaxNalSize({3840, 2160}, AL_CHROMA_4_2_2, 10, 0, 0), 20736000 + 4096);
    // 33x3 mono is 99 bytes, and half of that is no multiple of 32, so the rounding has to take
    // effect here.
    EXPECT_EQ(AL_GetMitigatedMaxNalSize({33, 3}, AL_CHROMA_MONO, 8) % 32, 0);
    EXPECT_GT(AL_GetMitigatedMaxNalSize({33, 3}, AL_CHROMA_MONO, 8), 49);

    for (const auto& bad : {AL_TDimension{0, 1080}, AL_TDimension{1920, -1}})
        EXPECT_LT(AL_GetMitigatedMaxNalSize(bad, AL_CHROMA_4_2_0, 8), 0);
    EXPECT_LT(AL_GetMaxNalSize({1920, 1080}, AL_CHROMA_4_2_0, 12, 0, 0), 0);
    EXPECT_LT(AL_GetMaxNalSize({1920, 1080}, static_cast<e_ChromaMode>(4), 8, 0, 0), 0);
    // 65535 * 65535 samples, times three planes, times 10 / 8 is about 16.1 billion bytes, far
    // above 2147483647. The size has to be worked out in a wider type and refused before it is
    // narrowed, or it could wrap into a plausible value.
    EXPECT_LT(AL_GetMaxNalSize({65535, 65535}, AL_CHROMA_4_4_4, 10, 0, 0), 0) << "beyond 31 bits";
}

} // namespace
