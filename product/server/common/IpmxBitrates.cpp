// Bits per pixel and bitrates of the JPEG XS encoder, raw bitrates and the
// aspect-keeping placement of pictures in 16:9 outputs.

#include "common/IpmxCommon.h"

#include <cstdint>
#include <iterator>
#include <limits>

namespace {

using Res = IpmxCommon::VideoFmtResolution_e;

// Bits per pixel of VideoBpp_e 1 to 16.
constexpr double kBitsPerPixel[] = {
    0.5, 0.8, 1.0, 1.2, 1.5, 1.7, 2.0, 2.5, 3.0, 3.5, 4.0, 6.0, 8.0, 10.0, 12.0, 16.0,
};
// The table is read at index bpp - 1, so its length has to equal the number of the last
// enumerator. The check catches a missing or extra value but not a wrong order: a new step must be
// inserted at the same position here and in the enum.
static_assert(std::size(kBitsPerPixel) == VIDEO_BPP_16_0, "one value per VideoBpp_e");

// Explicit bitrates are kept within these bounds (Mbit/s).
constexpr unsigned kMinBitrateMbps = 200;
constexpr unsigned kMaxBitrateMbps = 800;
// Floor for explicit bitrates, applied per pixel: at 3840x2160 and 60 frames it gives 248 Mbit/s,
// which then replaces the fixed minimum of 200.
constexpr double kMinBitsPerPixel = 0.5;

// Active pixels per second at the whole frame rate.
uint32_t PixelRate(DisplayType_e type)
{
    // The height is that of the whole frame and the rate counts frames, so interlaced types need
    // no halving here. The product is 32-bit: 3840 x 2160 x 60 is 497664000, and four times the
    // pixels at twice the rate would still just fit below 2^32.
    const IpmxCommon::VideoInfo_t info = IpmxCommon::GetTranslateVideoInfo(type);
    return info.width * info.height * IpmxCommon::GetTranslateFrameRate(info.frameRate);
}

} // namespace

// clang-format off
const std::map<Res, double> IpmxCommon::m_VideoFormatMaxBppTable = {
    {VIDEO_FMT_RES_640x480, 25.6},   {VIDEO_FMT_RES_720x480, 22.75},   {VIDEO_FMT_RES_720x576, 22.75},
    {VIDEO_FMT_RES_800x600, 20.48},  {VIDEO_FMT_RES_1024x768, 16.0},   {VIDEO_FMT_RES_1280x720, 12.78},
    {VIDEO_FMT_RES_1280x1024, 12.78}, {VIDEO_FMT_RES_1440x900, 11.37}, {VIDEO_FMT_RES_1600x1200, 10.24},
    {VIDEO_FMT_RES_1680x1050, 9.75}, {VIDEO_FMT_RES_1920x1080, 8.53},  {VIDEO_FMT_RES_1920x1200, 8.53},
    {VIDEO_FMT_RES_2304x2880, 7.11}, {VIDEO_FMT_RES_2560x1080, 6.4},   {VIDEO_FMT_RES_2560x1440, 6.4},
    {VIDEO_FMT_RES_2560x1600, 6.4},  {VIDEO_FMT_RES_3840x2160, 4.26},  {VIDEO_FMT_RES_4096x2160, 4.0},
};

// Each mode's steps in the order they are tried.
const std::map<VideoBitrateMode_e, std::vector<IpmxCommon::BppRange_t>> IpmxCommon::m_VideoBitrateModeTable = {
    {VIDEO_BITRATE_MODE_LOW, {
        {414720000, 530841600, VIDEO_BPP_0_5},
        {138240000, 265420800, VIDEO_BPP_1_0},
        {103680000, 124416000, VIDEO_BPP_2_0},
        {46080000, 78643200, VIDEO_BPP_3_0},
        {18432000, 28800000, VIDEO_BPP_6_0},
    }},
    {VIDEO_BITRATE_MODE_MEDIUM, {
        {414720000, 530841600, VIDEO_BPP_1_0},
        {138240000, 265420800, VIDEO_BPP_2_0},
        {103680000, 124416000, VIDEO_BPP_4_0},
        {46080000, 78643200, VIDEO_BPP_6_0},
        {18432000, 28800000, VIDEO_BPP_10_0},
    }},
    {VIDEO_BITRATE_MODE_HIGH, {
        {414720000, 530841600, VIDEO_BPP_1_5},
        {199065600, 265420800, VIDEO_BPP_3_0},
        {138240000, 165888000, VIDEO_BPP_4_0},
        {103680000, 124416000, VIDEO_BPP_6_0},
        {46080000, 78643200, VIDEO_BPP_8_0},
        {18432000, 28800000, VIDEO_BPP_12_0},
    }},
};

// Source classes whose pictures do not fill a 16:9 output, placed into the
// 1280x720, 1920x1080 and 3840x2160 outputs: width, height, then the left,
// right, top and bottom borders (an odd border total gives the bottom the
// extra line).
const std::map<Res, std::map<Res, IpmxCommon::VideoAspectRatioInfo_t>> IpmxCommon::m_VideoAspectRatioInfo = {
    {VIDEO_FMT_RES_640x480, {
        {VIDEO_FMT_RES_1280x720, {960, 720, 160, 160, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1440, 1080, 240, 240, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2880, 2160, 480, 480, 0, 0}}}},
    {VIDEO_FMT_RES_720x480, {
        {VIDEO_FMT_RES_1280x720, {1080, 720, 100, 100, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1620, 1080, 150, 150, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {3240, 2160, 300, 300, 0, 0}}}},
    {VIDEO_FMT_RES_720x576, {
        {VIDEO_FMT_RES_1280x720, {900, 720, 190, 190, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1350, 1080, 285, 285, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2700, 2160, 570, 570, 0, 0}}}},
    {VIDEO_FMT_RES_800x600, {
        {VIDEO_FMT_RES_1280x720, {960, 720, 160, 160, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1440, 1080, 240, 240, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2880, 2160, 480, 480, 0, 0}}}},
    {VIDEO_FMT_RES_1024x768, {
        {VIDEO_FMT_RES_1280x720, {960, 720, 160, 160, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1440, 1080, 240, 240, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2880, 2160, 480, 480, 0, 0}}}},
    {VIDEO_FMT_RES_1280x1024, {
        {VIDEO_FMT_RES_1280x720, {900, 720, 190, 190, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1350, 1080, 285, 285, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2700, 2160, 570, 570, 0, 0}}}},
    {VIDEO_FMT_RES_1440x900, {
        {VIDEO_FMT_RES_1280x720, {1152, 720, 64, 64, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1728, 1080, 96, 96, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {3456, 2160, 192, 192, 0, 0}}}},
    {VIDEO_FMT_RES_1600x1200, {
        {VIDEO_FMT_RES_1280x720, {960, 720, 160, 160, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1440, 1080, 240, 240, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {2880, 2160, 480, 480, 0, 0}}}},
    {VIDEO_FMT_RES_1680x1050, {
        {VIDEO_FMT_RES_1280x720, {1152, 720, 64, 64, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1728, 1080, 96, 96, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {3456, 2160, 192, 192, 0, 0}}}},
    {VIDEO_FMT_RES_1920x1200, {
        {VIDEO_FMT_RES_1280x720, {1152, 720, 64, 64, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1728, 1080, 96, 96, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {3456, 2160, 192, 192, 0, 0}}}},
    {VIDEO_FMT_RES_2304x2880, {
        {VIDEO_FMT_RES_1280x720, {576, 720, 352, 352, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {864, 1080, 528, 528, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {1728, 2160, 1056, 1056, 0, 0}}}},
    {VIDEO_FMT_RES_2560x1080, {
        {VIDEO_FMT_RES_1280x720, {1280, 540, 0, 0, 90, 90}},
        {VIDEO_FMT_RES_1920x1080, {1920, 810, 0, 0, 135, 135}},
        {VIDEO_FMT_RES_3840x2160, {3840, 1620, 0, 0, 270, 270}}}},
    {VIDEO_FMT_RES_2560x1600, {
        {VIDEO_FMT_RES_1280x720, {1152, 720, 64, 64, 0, 0}},
        {VIDEO_FMT_RES_1920x1080, {1728, 1080, 96, 96, 0, 0}},
        {VIDEO_FMT_RES_3840x2160, {3456, 2160, 192, 192, 0, 0}}}},
    {VIDEO_FMT_RES_4096x2160, {
        {VIDEO_FMT_RES_1280x720, {1280, 675, 0, 0, 22, 23}},
        {VIDEO_FMT_RES_1920x1080, {1920, 1012, 0, 0, 34, 34}},
        {VIDEO_FMT_RES_3840x2160, {3840, 2025, 0, 0, 67, 68}}}},
};
// clang-format on

double IpmxCommon::GetTranslateBitspixel(VideoBpp_e bpp)
{
    // The range test must come before the lookup, because a value of 0 would index before the
    // start of the table. Values outside the enum count as 1 bit per pixel.
    if (bpp < VIDEO_BPP_0_5 || bpp > VIDEO_BPP_16_0)
        return 1.0;
    return kBitsPerPixel[bpp - 1];
}

// Clamps a requested bitrate to what the format can use. For 3840x2160 at 60 frames the bounds are
// 248 and 800, so a request of 100 gives 248, 500 stays 500 and 1000 gives 800.
unsigned IpmxCommon::GetTranslateBitrateMbps(int32_t requestedMbps, DisplayType_e type)
{
    // Held as a double so that the products below are formed in floating point; 497664000 x 12.78,
    // for instance, would not fit in 32 bits.
    const double pixelRate = PixelRate(type);
    unsigned lower = kMinBitrateMbps;
    unsigned upper = kMaxBitrateMbps;
    // The fixed bounds of 200 and 800 stay in force for a resolution class without an entry; with
    // an entry they only narrow the range computed from the pixel rate.
    const auto maxBpp = m_VideoFormatMaxBppTable.find(GetTranslateVideoResolution(type));
    if (maxBpp != m_VideoFormatMaxBppTable.end()) {
        lower = static_cast<unsigned>(pixelRate * kMinBitsPerPixel / 1000000);
        // Small formats are limited by this value rather than by the fixed maximum: 640x480 at 60
        // frames has 18432000 pixels per second, and 25.6 bits each give 471 Mbit/s after
        // truncation.
        upper = static_cast<unsigned>(pixelRate * maxBpp->second / 1000000);
        if (lower < kMinBitrateMbps)
            lower = kMinBitrateMbps;
        if (upper > kMaxBitrateMbps)
            upper = kMaxBitrateMbps;
    }
    // A negative request compares as a very large one.
    const unsigned requested = static_cast<unsigned>(requestedMbps);
    // A request of 0 ends here too, so it yields the lowest usable bitrate and not an error.
    if (requested < lower)
        return lower;
    if (requested <= upper)
        return requested;
    // Reached by requests above the range and by negative ones; -1 turns into 4294967295 and gets
    // the upper bound.
    return upper;
}

// Fills in whichever of the two values the mode leaves open: a bits-per-pixel value gives the
// bitrate, a bitrate gives the bits per pixel, and the other modes take bits per pixel from a
// table by pixel rate. Both outputs keep their previous contents when the mode has no table or no
// step covers the pixel rate, so callers need to set them beforehand.
void IpmxCommon::GetOutputBppAndBitrateMbps(VideoBitrateMode_e mode, int32_t requestedMbps, VideoBpp_e bpp,
    DisplayType_e type, double& outBpp, unsigned& outMbps)
{
    const uint32_t pixelRate = PixelRate(type);
    double bitsPerPixel = 0;
    switch (mode) {
    case VIDEO_BITRATE_MODE_BPP:
        bitsPerPixel = GetTranslateBitspixel(bpp);
        break;
    case VIDEO_BITRATE_MODE_MBPS:
        outMbps = GetTranslateBitrateMbps(requestedMbps, type);
        // Uses the clamped bitrate, not the requested one, so the two outputs agree. The cast
        // keeps the division fractional: 500 Mbit/s at 497664000 pixels per second is about 1.005,
        // a value that need not match a VideoBpp_e step.
        outBpp = static_cast<double>(outMbps) * 1000000 / pixelRate;
        return;
    default: {
        const auto steps = m_VideoBitrateModeTable.find(mode);
        if (steps == m_VideoBitrateModeTable.end())
            return;
        const BppRange_t* step = nullptr;
        for (const BppRange_t& s : steps->second) {
            // Both ends must be included, since common formats sit exactly on them: 1920x1080 at
            // 60 frames is 124416000, the top of its step. The steps of a mode do not overlap, so
            // at most one matches, but there are gaps between them.
            if (s.minPixelRate <= pixelRate && pixelRate <= s.maxPixelRate) {
                step = &s;
                break;
            }
        }
        // Taken for rates in a gap or outside the table, such as 720x480 at 30 frames with
        // 10368000 pixels per second, below the lowest step.
        if (!step)
            return;
        bitsPerPixel = GetTranslateBitspixel(step->bpp);
        break;
    }
    }
    outBpp = bitsPerPixel;
    // Truncates to whole megabits: 1920x1080 at 60 frames in medium mode has 4 bits per pixel,
    // 497.664 Mbit/s, and reports 497. The bounds of 200 and 800 are not applied on this path; 0.5
    // bits per pixel at 640x480 and 60 frames reports 9.
    outMbps = static_cast<unsigned>(pixelRate * bitsPerPixel / 1000000);
}

// The 64-bit count is held at the largest 32-bit value rather than wrapped:
// a wrapped count of a large format would read as a small bitrate.
uint32_t IpmxCommon::GetTranslateBitrate(uint32_t pixels, VideoColorDepth_e depth, VideoChromaFormat_e chroma)
{
    // Widened before multiplying, as 497664000 pixels of 10 bits already exceed 32 bits. The
    // result covers the same span as the pixel count: pixels per second give bits per second.
    const uint64_t samples = uint64_t{pixels} * GetTranslateColorDepth(depth);
    uint64_t bits = 0;
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB:
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        bits = samples * 3;
        break;
    case VIDEO_CHROMA_FORMAT_YCBCR422:
        // One luma sample per pixel plus two chroma components at half the width make two samples
        // per pixel.
        bits = samples * 2;
        break;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        // Multiplying first keeps the factor at 1.5; 3 / 2 on its own would be 1 in integers.
        bits = samples * 3 / 2;
        break;
    // A chroma format without a case leaves the count at 0.
    default:
        break;
    }
    const uint64_t max = std::numeric_limits<uint32_t>::max();
    // 1920x1080 at 60 frames in 10-bit 4:2:2 gives 2488320000 and passes unchanged, while
    // 3840x2160 would need 9953280000 and returns 4294967295.
    return static_cast<uint32_t>(bits < max ? bits : max);
}

// Looks up the source class first, then the output. All zeros mean that there is no placement for
// the pair, as for the 16:9 source classes or an output other than the three listed, and not a
// picture of no size. For 1280x1024 in 1920x1080 the entry is 1350x1080 with 285 pixels on either
// side.
IpmxCommon::VideoAspectRatioInfo_t IpmxCommon::GetTranslateVideoAspectRatioInfo(VideoFmtResolution_e source,
    VideoFmtResolution_e output)
{
    const auto outputs = m_VideoAspectRatioInfo.find(source);
    if (outputs == m_VideoAspectRatioInfo.end())
        return {0, 0, 0, 0, 0, 0};
    const auto entry = outputs->second.find(output);
    if (entry == outputs->second.end())
        return {0, 0, 0, 0, 0, 0};
    return entry->second;
}
