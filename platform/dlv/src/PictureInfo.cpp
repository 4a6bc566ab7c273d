/*
 * Derives memory layout, chroma subsampling and bit depth from a picture's format. GetPlaneLayout
 * gives the bytes per line and the number of lines of each plane, which Picture uses to allocate;
 * the other functions classify or print the format. Formats not listed in the switches give an
 * empty layout, no chroma and depth 0.
 */
#include "dlv/PictureInfo.h"

#include <cstdio>

namespace Dlv {

namespace {

using Info = PictureInfo_t;

// Samples of 10-bit planes packed three to a 32-bit word.
uint64_t PackedLine(uint64_t samples)
{
    // Rounds up to whole words: 1920 samples take 640 words or 2560 bytes, 1280 take 427 words or
    // 1708 bytes.
    return (samples + 2) / 3 * 4;
}

} // namespace

// The frame rate is compared by its two parts and not by its value, so 50/1 and 100/2 differ.
bool PictureInfo_t::operator==(const PictureInfo_t& o) const
{
    return width == o.width && height == o.height && frameRateNum == o.frameRateNum &&
        frameRateDen == o.frameRateDen && pixelFormat == o.pixelFormat && scanType == o.scanType;
}

std::vector<PlaneLayout_t> GetPlaneLayout(const PictureInfo_t& info)
{
    const uint64_t w = info.width;
    const uint64_t h = info.height;
    // Sizes beyond 32 bits are no picture (and would overflow the products).
    if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX)
        return {};
    // Rounding up keeps a chroma sample for the last column or row of an odd size: width 1919
    // gives 960.
    const uint64_t cw = (w + 1) / 2; // subsampled chroma, rounded up
    const uint64_t ch = (h + 1) / 2;
    // Only P010 and P210 look at this flag; the other formats have one layout either way.
    const bool packed = info.pixelFormat.hardware;
    switch (info.pixelFormat.format) {
    case Info::PIXEL_FORMAT_YUV420P:
    case Info::PIXEL_FORMAT_YUVJ420P:
        return {{w, h}, {cw, ch}, {cw, ch}};
    case Info::PIXEL_FORMAT_YUV420P10:
        // Each 10-bit sample takes two bytes, so line sizes double while line counts stay the
        // same.
        return {{2 * w, h}, {2 * cw, ch}, {2 * cw, ch}};
    case Info::PIXEL_FORMAT_YUV422P:
    case Info::PIXEL_FORMAT_YUVJ422P:
        return {{w, h}, {cw, h}, {cw, h}};
    case Info::PIXEL_FORMAT_YUV422P10:
        return {{2 * w, h}, {2 * cw, h}, {2 * cw, h}};
    case Info::PIXEL_FORMAT_YUV444P:
    case Info::PIXEL_FORMAT_YUVJ444P:
        return {{w, h}, {w, h}, {w, h}};
    case Info::PIXEL_FORMAT_NV12:
        // Both chroma components share one plane in alternation, hence two bytes per chroma
        // position.
        return {{w, h}, {2 * cw, ch}};
    case Info::PIXEL_FORMAT_P010:
        // At width 1920 both planes have lines of 2560 bytes when packed and 3840 otherwise. The
        // chroma line holds 2 * cw samples, as the two components alternate.
        return packed ? std::vector<PlaneLayout_t>{{PackedLine(w), h}, {PackedLine(2 * cw), ch}}
                      : std::vector<PlaneLayout_t>{{2 * w, h}, {4 * cw, ch}};
    case Info::PIXEL_FORMAT_NV16:
        return {{w, h}, {2 * cw, h}};
    case Info::PIXEL_FORMAT_P210:
        return packed ? std::vector<PlaneLayout_t>{{PackedLine(w), h}, {PackedLine(2 * cw), h}}
                      : std::vector<PlaneLayout_t>{{2 * w, h}, {4 * cw, h}};
    case Info::PIXEL_FORMAT_YUYV422:
        // Two pixels share four bytes, two luma and two chroma. Counting by pairs makes an odd
        // width take a whole last pair: 1919 gives 3840 bytes.
        return {{4 * cw, h}};
    case Info::PIXEL_FORMAT_Y210:
        // The same pairing with two bytes per sample, so eight bytes per pair.
        return {{8 * cw, h}};
    case Info::PIXEL_FORMAT_RGB24:
        return {{3 * w, h}};
    default:
        return {};
    }
}

PictureInfo_t::ChromaFormat_e GetPictureChroma(const PictureInfo_t::PixelFormat_t& format)
{
    switch (format.format) {
    case Info::PIXEL_FORMAT_YUV420P:
    case Info::PIXEL_FORMAT_YUVJ420P:
    case Info::PIXEL_FORMAT_YUV420P10:
    case Info::PIXEL_FORMAT_NV12:
    case Info::PIXEL_FORMAT_P010:
        return Info::CHROMA_FORMAT_420;
    case Info::PIXEL_FORMAT_YUV422P:
    case Info::PIXEL_FORMAT_YUVJ422P:
    case Info::PIXEL_FORMAT_YUV422P10:
    case Info::PIXEL_FORMAT_NV16:
    case Info::PIXEL_FORMAT_P210:
    case Info::PIXEL_FORMAT_YUYV422:
    case Info::PIXEL_FORMAT_Y210:
        return Info::CHROMA_FORMAT_422;
    case Info::PIXEL_FORMAT_YUV444P:
    case Info::PIXEL_FORMAT_YUVJ444P:
    // RGB has no subsampling, as each pixel carries all three components, so it counts as 4:4:4.
    case Info::PIXEL_FORMAT_RGB24:
        return Info::CHROMA_FORMAT_444;
    default:
        return Info::CHROMA_FORMAT_NONE;
    }
}

unsigned GetPictureBitDepth(const PictureInfo_t::PixelFormat_t& format)
{
    switch (format.format) {
    case Info::PIXEL_FORMAT_YUV420P10:
    case Info::PIXEL_FORMAT_YUV422P10:
    case Info::PIXEL_FORMAT_P010:
    case Info::PIXEL_FORMAT_P210:
    case Info::PIXEL_FORMAT_Y210:
        return 10;
    case Info::PIXEL_FORMAT_NONE:
        return 0;
    default:
        // Formats that GetPictureChroma knows and that are not listed above have 8 bits; a new
        // 10-bit format must be added to the list or it would be reported as 8.
        return GetPictureChroma(format) == Info::CHROMA_FORMAT_NONE ? 0 : 8;
    }
}

std::string GetPictureInfoString(const PictureInfo_t& info)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%llux%llu %llu/%llu fps, pixel format %d%s, scan type %u",
        static_cast<unsigned long long>(info.width), static_cast<unsigned long long>(info.height),
        static_cast<unsigned long long>(info.frameRateNum), static_cast<unsigned long long>(info.frameRateDen),
        static_cast<int>(info.pixelFormat.format), info.pixelFormat.hardware ? " hw" : "",
        static_cast<unsigned>(info.scanType));
    return text;
}

} // namespace Dlv
