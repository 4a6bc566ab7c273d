/*
 * Scales pictures and converts their pixel format and range with libswscale. Convert checks
 * formats, plane sizes and dimensions first, then reuses or reopens the context, allocates the
 * output picture and scales into it. The full-range YUVJ formats are passed to libswscale as their
 * plain YUV forms plus a range flag, so range is handled in one place.
 */
#include "SwsPicture.h"

#include "dlv/Ffmpeg.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <climits>

namespace Dlv {

namespace {

using Info = PictureInfo_t;

// The limited-range form of a format and whether the format is full range.
AVPixelFormat RangeFree(const Info::PixelFormat_t& format, bool& fullRange)
{
    fullRange = false;
    switch (format.format) {
    case Info::PIXEL_FORMAT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case Info::PIXEL_FORMAT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case Info::PIXEL_FORMAT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case Info::PIXEL_FORMAT_RGB24: fullRange = true; return AV_PIX_FMT_RGB24;
    // The remaining formats count as limited range. A hardware format here gives AV_PIX_FMT_NONE,
    // which Convert refuses.
    default: return format.hardware ? AV_PIX_FMT_NONE : ConvertToAvFramePixelFormat(format);
    }
}

// The input's planes hold every line of its format.
bool HasPlanes(const Picture& in, const std::vector<PlaneLayout_t>& layout)
{
    for (unsigned i = 0; i < layout.size(); ++i) {
        const uint64_t line = in.GetLineSize(i);
        // A line may be longer than the format needs, through padding, but not shorter; and it
        // must fit an int, as libswscale takes its strides as int.
        if (line < layout[i].lineSize || line > INT_MAX)
            return false;
        uint64_t needed = 0;
        // The last line needs its pixels but not its padding: 1080 lines of 1920 bytes at a stride
        // of 2048 need 2048 * 1079 + 1920 = 2211712 bytes. The checked arithmetic refuses sizes
        // that would wrap around and appear small enough.
        if (__builtin_mul_overflow(line, layout[i].lines - 1, &needed) ||
            __builtin_add_overflow(needed, layout[i].lineSize, &needed) || in.GetChannel(i).Length() < needed)
            return false;
    }
    // An empty layout means there is nothing to check the planes against, so it counts as a
    // failure.
    return !layout.empty();
}

} // namespace

bool SwsPicture::IsComplete(const Picture& picture)
{
    return picture.GetInfo() && HasPlanes(picture, GetPlaneLayout(*picture.GetInfo()));
}

// The ranges are set before the context is initialised: a context made
// for equal ranges copies planes of equal geometry as they are.
SwsContext* SwsPicture::Open(const Geometry_t& g)
{
    SwsContext* context = sws_alloc_context();
    if (!context)
        return nullptr;
    av_opt_set_int(context, "srcw", g.srcWidth, 0);
    av_opt_set_int(context, "srch", g.srcHeight, 0);
    av_opt_set_int(context, "src_format", g.srcFormat, 0);
    av_opt_set_int(context, "src_range", g.srcFull ? 1 : 0, 0);
    av_opt_set_int(context, "dstw", g.dstWidth, 0);
    av_opt_set_int(context, "dsth", g.dstHeight, 0);
    av_opt_set_int(context, "dst_format", g.dstFormat, 0);
    av_opt_set_int(context, "dst_range", g.dstFull ? 1 : 0, 0);
    av_opt_set_int(context, "sws_flags", SWS_BICUBIC, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    const int* table = sws_getCoefficients(SWS_CS_ITU601);
    // Both sides use the BT.601 table. Brightness 0 and contrast and saturation of 1 << 16, which
    // is 1.0 in 16.16 fixed point, leave the picture's look unchanged.
    sws_setColorspaceDetails(context, table, g.srcFull ? 1 : 0, table, g.dstFull ? 1 : 0, 0, 1 << 16, 1 << 16);
    return context;
}

SwsPicture::~SwsPicture()
{
    sws_freeContext(m_Context);
}

// Writes result as its last step, so on failure the caller's picture is untouched.
bool SwsPicture::Convert(const Picture& in, const PictureInfo_t& out, Picture& result)
{
    if (!in.GetInfo())
        return false;
    const Info& src = *in.GetInfo();
    bool srcFull = false;
    bool dstFull = false;
    const AVPixelFormat srcFormat = RangeFree(src.pixelFormat, srcFull);
    const AVPixelFormat dstFormat = RangeFree(out.pixelFormat, dstFull);
    const std::vector<PlaneLayout_t> srcLayout = GetPlaneLayout(src);
    // All refusals come before the casts below: a width or height above INT_MAX would change its
    // value when narrowed to int.
    if (srcFormat == AV_PIX_FMT_NONE || dstFormat == AV_PIX_FMT_NONE || !HasPlanes(in, srcLayout) ||
        GetPlaneLayout(out).empty() || src.width > INT_MAX || src.height > INT_MAX || out.width > INT_MAX ||
        out.height > INT_MAX)
        return false;

    const Geometry_t geometry{static_cast<int>(src.width), static_cast<int>(src.height), srcFormat, srcFull,
                              static_cast<int>(out.width), static_cast<int>(out.height), dstFormat, dstFull};
    // Setting up a context is costly, so it is kept while both geometries repeat. After a failed
    // Open the context is null, which makes the next call try again even with the same geometry.
    if (!m_Context || !(geometry == m_Geometry)) {
        sws_freeContext(m_Context);
        m_Context = Open(geometry);
        m_Geometry = geometry;
        if (!m_Context)
            return false;
    }

    // A clone, because the input's description must not change; fields other than size and format
    // are carried over from it.
    std::shared_ptr<Info> info = src.Clone();
    info->width = out.width;
    info->height = out.height;
    info->pixelFormat = out.pixelFormat;
    Picture picture(info, in.GetPts(), false);

    const uint8_t* srcPlanes[4] = {};
    int srcLines[4] = {};
    for (unsigned i = 0; i < srcLayout.size(); ++i) {
        srcPlanes[i] = in.GetChannel(i).Data();
        srcLines[i] = static_cast<int>(in.GetLineSize(i));
    }
    uint8_t* dstPlanes[4] = {};
    int dstLines[4] = {};
    // The arrays have the four entries libswscale reads, so MAX_CHANNELS must not exceed 4.
    for (unsigned i = 0; i < Picture::MAX_CHANNELS; ++i) {
        dstPlanes[i] = picture.GetChannel(i).Data();
        dstLines[i] = static_cast<int>(picture.GetLineSize(i));
    }
    if (!dstPlanes[0])
        return false;
    // sws_scale returns the number of lines written; zero or less means no picture was made.
    if (sws_scale(m_Context, srcPlanes, srcLines, 0, static_cast<int>(src.height), dstPlanes, dstLines) <= 0)
        return false;
    result = picture;
    return true;
}

} // namespace Dlv
