// Chroma format and colour depth codes of the FPGA video path, the JPEG XS
// cores and the media framework's pictures.

#include "common/IpmxCommon.h"

namespace {

// FPGA chroma codes (low four bits of a pixel-format word).
constexpr unsigned kFpgaYcbcr420 = 0;
constexpr unsigned kFpgaYcbcr422 = 1;
constexpr unsigned kFpgaYcbcr444 = 2;
constexpr unsigned kFpgaRgb = 3;

// Colour modes of the JPEG XS cores.
constexpr uint32_t kCoreRgb = 0;
// Only 4:2:2 has the same number here as in the FPGA codes; the other three differ, so a value of
// one set must not be passed where the other is expected.
constexpr uint32_t kCoreYcbcr422 = 1;
constexpr uint32_t kCoreYcbcr420 = 2;
constexpr uint32_t kCoreYcbcr444 = 8;

// Pixel-format codes of the media framework's pictures.
constexpr int kPictureNone = -1;
constexpr int kPictureYcbcr420_8 = 8;
constexpr int kPictureYcbcr420_10 = 9;
constexpr int kPictureYcbcr422_8 = 10;
constexpr int kPictureYcbcr422_10 = 11;

} // namespace

// An unset depth counts as 10 bits, so sizes computed from it are never zero on that account.
unsigned IpmxCommon::GetTranslateColorDepth(VideoColorDepth_e depth)
{
    switch (depth) {
    case VIDEO_COLOR_DEPTH_8BIT:
        return 8;
    case VIDEO_COLOR_DEPTH_12BIT:
        return 12;
    default:
        return 10;
    }
}

// The reverse direction, picked by argument type. Bit counts other than 8, 10 and 12 are reported
// as none and not rounded to a neighbour.
VideoColorDepth_e IpmxCommon::GetTranslateColorDepth(uint16_t bits)
{
    switch (bits) {
    case 8:
        return VIDEO_COLOR_DEPTH_8BIT;
    case 10:
        return VIDEO_COLOR_DEPTH_10BIT;
    case 12:
        return VIDEO_COLOR_DEPTH_12BIT;
    default:
        return VIDEO_COLOR_DEPTH_NONE;
    }
}

// Lowers 12-bit to 10-bit and passes everything else through, including an unset depth.
VideoColorDepth_e IpmxCommon::GetTranslateSupportedColorDepth(VideoColorDepth_e depth)
{
    return depth == VIDEO_COLOR_DEPTH_12BIT ? VIDEO_COLOR_DEPTH_10BIT : depth;
}

unsigned IpmxCommon::GetTranslateChromaFormatValue(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB:
        return kFpgaRgb;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        return kFpgaYcbcr420;
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        return kFpgaYcbcr444;
    // An unset chroma format is sent as 4:2:2.
    default:
        return kFpgaYcbcr422;
    }
}

VideoChromaFormat_e IpmxCommon::GetTranslateChromaFormat(uint32_t colorMode)
{
    switch (colorMode) {
    case kCoreYcbcr422:
        return VIDEO_CHROMA_FORMAT_YCBCR422;
    case kCoreYcbcr420:
        return VIDEO_CHROMA_FORMAT_YCBCR420;
    case kCoreYcbcr444:
        return VIDEO_CHROMA_FORMAT_YCBCR444;
    // Takes mode 0, which is RGB, and also every number without a case. GetTranslateColorMode
    // falls back to 4:2:2 instead, so the two are inverses only for the four real formats.
    default:
        return VIDEO_CHROMA_FORMAT_RGB;
    }
}

uint32_t IpmxCommon::GetTranslateColorMode(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB:
        return kCoreRgb;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        return kCoreYcbcr420;
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        return kCoreYcbcr444;
    default:
        return kCoreYcbcr422;
    }
}

VideoChromaFormat_e IpmxCommon::ConvertPictureChromaToIpmxChroma(int pictureChroma)
{
    switch (pictureChroma) {
    case 1:
        return VIDEO_CHROMA_FORMAT_YCBCR420;
    case 2:
        return VIDEO_CHROMA_FORMAT_YCBCR422;
    case 3:
        return VIDEO_CHROMA_FORMAT_YCBCR444;
    // Unlike the translations above, an unlisted value stays recognisable as none and does not
    // become a real format.
    default:
        return VIDEO_CHROMA_FORMAT_NONE;
    }
}

IpmxCommon::PicturePixelFormat_t IpmxCommon::ConvertToPicturePixelFormat(VideoChromaFormat_e chroma,
    VideoColorDepth_e depth, bool hardware)
{
    // Remains the result for RGB, 4:4:4 and an unset chroma format, and for 4:2:0 at depths other
    // than 8 and 10 bits.
    int format = kPictureNone;
    if (chroma == VIDEO_CHROMA_FORMAT_YCBCR420) {
        if (depth == VIDEO_COLOR_DEPTH_8BIT)
            format = kPictureYcbcr420_8;
        else if (depth == VIDEO_COLOR_DEPTH_10BIT)
            format = kPictureYcbcr420_10;
    } else if (chroma == VIDEO_CHROMA_FORMAT_YCBCR422) {
        // 4:2:2 gets a code at any depth: all but 10-bit, 12-bit and unset included, map to the
        // 8-bit code.
        format = depth == VIDEO_COLOR_DEPTH_10BIT ? kPictureYcbcr422_10 : kPictureYcbcr422_8;
    }
    // The flag is passed on as given, even when the format is none.
    return {format, hardware};
}
