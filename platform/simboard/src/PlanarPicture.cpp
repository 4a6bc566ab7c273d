/*
 * Converts a planar 4:2:2 or 4:2:0 picture with 8 or 10 bits per sample into packed RGB or three
 * full-size YUV planes, scaled to the requested size by libswscale. Unknown formats, sizes out of
 * range, too few bytes and scaler failures all give an empty vector.
 */
#include "simboard/PlanarPicture.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <climits>

namespace SimBoard {

namespace {

// Keeps sizes and strides well within the int that libswscale takes: the widest RGB row is 49152
// bytes.
constexpr unsigned MAX_SIDE = 16384;

AVPixelFormat FormatOf(unsigned format)
{
    switch (format) {
    case 18: return AV_PIX_FMT_YUV422P;
    case 19: return AV_PIX_FMT_YUV420P;
    case 22: return AV_PIX_FMT_YUV422P10LE;
    case 23: return AV_PIX_FMT_YUV420P10LE;
    default: return AV_PIX_FMT_NONE;
    }
}

} // namespace

std::vector<uint8_t> PlanarPicture::Convert(Layout_e layout, unsigned toWidth, unsigned toHeight) const
{
    const AVPixelFormat from = FormatOf(format);
    if (from == AV_PIX_FMT_NONE || width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE ||
        toWidth == 0 || toHeight == 0 || toWidth > MAX_SIDE || toHeight > MAX_SIDE)
        return {};
    // Ten-bit samples take two bytes each, which doubles plane sizes and strides.
    const bool wide = from == AV_PIX_FMT_YUV422P10LE || from == AV_PIX_FMT_YUV420P10LE;
    const bool is420 = from == AV_PIX_FMT_YUV420P || from == AV_PIX_FMT_YUV420P10LE;
    const size_t sample = wide ? 2 : 1;
    // Rounded up, so an odd width of 5 still has 3 chroma samples per row.
    const size_t chromaWidth = (size_t{width} + 1) / 2;
    const size_t chromaLines = is420 ? (size_t{height} + 1) / 2 : height;
    const size_t lumaSize = size_t{width} * height * sample;
    const size_t chromaSize = chromaWidth * chromaLines * sample;
    // An 8-bit 4:2:0 picture of 1920 by 1080 needs 2073600 + 2 * 518400 = 3110400 bytes. Extra
    // bytes at the end are ignored.
    if (bytes.size() < lumaSize + 2 * chromaSize)
        return {};
    // The planes follow each other without gaps or row padding, luma first.
    const uint8_t* const source[4] = {bytes.data(), bytes.data() + lumaSize, bytes.data() + lumaSize + chromaSize,
                                      nullptr};
    const int sourceStride[4] = {static_cast<int>(width * sample), static_cast<int>(chromaWidth * sample),
                                 static_cast<int>(chromaWidth * sample), 0};

    const size_t plane = size_t{toWidth} * toHeight;
    // Both layouts take three bytes per pixel, so one size serves for either.
    std::vector<uint8_t> out(3 * plane);
    uint8_t* target[4] = {out.data(), nullptr, nullptr, nullptr};
    int targetStride[4] = {static_cast<int>(3 * toWidth), 0, 0, 0};
    AVPixelFormat to = AV_PIX_FMT_RGB24;
    if (layout == YUV444_PLANES) {
        to = AV_PIX_FMT_YUV444P;
        target[1] = out.data() + plane;
        target[2] = out.data() + 2 * plane;
        targetStride[0] = targetStride[1] = targetStride[2] = static_cast<int>(toWidth);
    }
    SwsContext* scaler = sws_getContext(static_cast<int>(width), static_cast<int>(height), from,
                                        static_cast<int>(toWidth), static_cast<int>(toHeight), to,
                                        SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT,
                                        nullptr, nullptr, nullptr);
    // Success means that every output line was produced; a null scaler is caught before the call,
    // and freeing it is harmless.
    const bool scaled = scaler && sws_scale(scaler, source, sourceStride, 0, static_cast<int>(height), target,
                                            targetStride) == static_cast<int>(toHeight);
    sws_freeContext(scaler);
    return scaled ? out : std::vector<uint8_t>();
}

} // namespace SimBoard
