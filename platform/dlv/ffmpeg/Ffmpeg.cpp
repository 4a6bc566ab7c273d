/*
 * Translates picture formats, profiles, levels, scan types and time stamps between this library's
 * enums and libavcodec's numbers. The conversions towards libavcodec are written out as switches
 * or tables. Those back from it for formats, profiles and levels hold no second table: they run
 * candidates through the forward conversion and return the first whose result matches. A changed
 * forward mapping therefore changes the reverse one too, and two candidates with the same result
 * resolve to the earlier.
 */
#include "dlv/Ffmpeg.h"

#include "dlv/Math.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

namespace Dlv {

// Formats deeper than 8 bits map to the little-endian variants. The hardware flag is not looked at
// here, so a caller that cares must test it first. The listed results are all different, which
// lets ConvertFromAvPixelFormat invert this switch without ambiguity.
AVPixelFormat ConvertToAvFramePixelFormat(const PictureInfo_t::PixelFormat_t& format)
{
    switch (format.format) {
    case PictureInfo_t::PIXEL_FORMAT_YUV420P: return AV_PIX_FMT_YUV420P;
    case PictureInfo_t::PIXEL_FORMAT_YUVJ420P: return AV_PIX_FMT_YUVJ420P;
    case PictureInfo_t::PIXEL_FORMAT_YUV420P10: return AV_PIX_FMT_YUV420P10LE;
    case PictureInfo_t::PIXEL_FORMAT_YUV422P: return AV_PIX_FMT_YUV422P;
    case PictureInfo_t::PIXEL_FORMAT_YUVJ422P: return AV_PIX_FMT_YUVJ422P;
    case PictureInfo_t::PIXEL_FORMAT_YUV422P10: return AV_PIX_FMT_YUV422P10LE;
    case PictureInfo_t::PIXEL_FORMAT_YUV444P: return AV_PIX_FMT_YUV444P;
    case PictureInfo_t::PIXEL_FORMAT_YUVJ444P: return AV_PIX_FMT_YUVJ444P;
    case PictureInfo_t::PIXEL_FORMAT_NV12: return AV_PIX_FMT_NV12;
    case PictureInfo_t::PIXEL_FORMAT_P010: return AV_PIX_FMT_P010LE;
    case PictureInfo_t::PIXEL_FORMAT_NV16: return AV_PIX_FMT_NV16;
    case PictureInfo_t::PIXEL_FORMAT_P210: return AV_PIX_FMT_P210LE;
    case PictureInfo_t::PIXEL_FORMAT_YUYV422: return AV_PIX_FMT_YUYV422;
    case PictureInfo_t::PIXEL_FORMAT_Y210: return AV_PIX_FMT_Y210LE;
    case PictureInfo_t::PIXEL_FORMAT_RGB24: return AV_PIX_FMT_RGB24;
    default: return AV_PIX_FMT_NONE;
    }
}

int ConvertVideoProfileToAvProfile(VideoCodecInfo_t::Profile_e profile)
{
    switch (profile) {
    case VideoCodecInfo_t::PROFILE_AVC_BASELINE: return FF_PROFILE_H264_BASELINE;
    case VideoCodecInfo_t::PROFILE_AVC_CONSTRAINED_BASELINE: return FF_PROFILE_H264_CONSTRAINED_BASELINE;
    case VideoCodecInfo_t::PROFILE_AVC_MAIN: return FF_PROFILE_H264_MAIN;
    case VideoCodecInfo_t::PROFILE_AVC_EXTENDED: return FF_PROFILE_H264_EXTENDED;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH: return FF_PROFILE_H264_HIGH;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH10: return FF_PROFILE_H264_HIGH_10;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH422: return FF_PROFILE_H264_HIGH_422;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH444: return FF_PROFILE_H264_HIGH_444_PREDICTIVE;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH10_INTRA: return FF_PROFILE_H264_HIGH_10_INTRA;
    case VideoCodecInfo_t::PROFILE_AVC_HIGH422_INTRA: return FF_PROFILE_H264_HIGH_422_INTRA;
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN: return FF_PROFILE_HEVC_MAIN;
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN10: return FF_PROFILE_HEVC_MAIN_10;
    // H.265 puts the intra and 4:2:2 profiles under its format range extensions, which libavcodec
    // reports as the single value REXT. Which of the five was meant is lost here.
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN_INTRA:
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN10_INTRA:
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN422:
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN422_10:
    case VideoCodecInfo_t::PROFILE_HEVC_MAIN422_10_INTRA: return FF_PROFILE_HEVC_REXT;
    default: return FF_PROFILE_UNKNOWN;
    }
}

namespace {
// Tenths of the level number of the framework levels 1 to 6.2, in order
// (1b comes as 0).
constexpr int LEVEL_TENTHS[] = {10, 0, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};

// Indexes the table by the distance from LEVEL_1, so the enumerators must stay consecutive and in
// the table's order: LEVEL_1 + 2 gives 11, level 1.1. The result is -1 outside the range, which
// callers must keep apart from the 0 of level 1b.
int LevelTenths(VideoCodecInfo_t::Level_e level)
{
    if (level < VideoCodecInfo_t::LEVEL_1 || level > VideoCodecInfo_t::LEVEL_6_2)
        return -1;
    return LEVEL_TENTHS[level - VideoCodecInfo_t::LEVEL_1];
}
} // namespace

int ConvertVideoLevelToAvAvcLevel(VideoCodecInfo_t::Level_e level)
{
    const int tenths = LevelTenths(level);
    if (tenths < 0)
        return FF_LEVEL_UNKNOWN;
    // For H.264 the tenths are already the level number, so level 4.1 gives 41. Level 1b has no
    // tenths of its own and takes 9, the level_idc the High profiles use for it.
    return tenths == 0 ? 9 : tenths;
}

int ConvertVideoLevelToAvHevcLevel(VideoCodecInfo_t::Level_e level)
{
    // The levels of H.265: 1, 2, 2.1, 3, 3.1, 4, 4.1, 5, 5.1, 5.2, 6, 6.1, 6.2.
    static constexpr int HEVC_TENTHS[] = {10, 20, 21, 30, 31, 40, 41, 50, 51, 52, 60, 61, 62};
    const int tenths = LevelTenths(level);
    // H.265 numbers a level as 30 times its value: level 4.1 has 41 tenths, and 41 / 10 * 30 + 41
    // % 10 * 3 = 123. Levels that exist for H.264 alone, such as 1.1, as well as 1b (0) and
    // out-of-range input (-1), match no entry and end as unknown.
    for (int t : HEVC_TENTHS)
        if (t == tenths)
            return tenths / 10 * 30 + tenths % 10 * 3;
    return FF_LEVEL_UNKNOWN;
}

int64_t ConvertPtsToAvPts(const Pcr& pts)
{
    // An invalid time stamp has to leave here as libav's marker, since any other number would be
    // taken for a real time.
    if (!pts.IsValid())
        return AV_NOPTS_VALUE;
    return static_cast<int64_t>(Math::Scale(pts.GetValue(), Pcr::BASE_FREQUENCY, Pcr::CLOCK_FREQUENCY));
}

PictureInfo_t::PixelFormat_t ConvertFromAvPixelFormat(AVPixelFormat format)
{
    PictureInfo_t::PixelFormat_t result;
    // Walks the enumerators by number from the first to the last format, so a format placed
    // outside these two bounds would not be found.
    for (int f = PictureInfo_t::PIXEL_FORMAT_YUV420P; f <= PictureInfo_t::PIXEL_FORMAT_RGB24; ++f) {
        PictureInfo_t::PixelFormat_t candidate;
        candidate.format = static_cast<PictureInfo_t::PixelFormat_e>(f);
        // An enumerator without a libavcodec counterpart converts to AV_PIX_FMT_NONE. The first
        // test keeps such a candidate from matching when the input is AV_PIX_FMT_NONE itself; the
        // default-constructed result is returned then.
        if (format != AV_PIX_FMT_NONE && ConvertToAvFramePixelFormat(candidate) == format)
            return candidate;
    }
    return result;
}

VideoCodecInfo_t::Profile_e ConvertAvProfileToVideoProfile(bool hevc, int profile)
{
    // The libavcodec values include the constrained and intra flag bits, so plain equality tells
    // Baseline from Constrained Baseline and High 10 from High 10 Intra. A flag combination that
    // is not listed gives PROFILE_NONE.
    static constexpr VideoCodecInfo_t::Profile_e AVC[] = {VideoCodecInfo_t::PROFILE_AVC_BASELINE,
        VideoCodecInfo_t::PROFILE_AVC_CONSTRAINED_BASELINE, VideoCodecInfo_t::PROFILE_AVC_MAIN,
        VideoCodecInfo_t::PROFILE_AVC_EXTENDED, VideoCodecInfo_t::PROFILE_AVC_HIGH, VideoCodecInfo_t::PROFILE_AVC_HIGH10,
        VideoCodecInfo_t::PROFILE_AVC_HIGH422, VideoCodecInfo_t::PROFILE_AVC_HIGH444,
        VideoCodecInfo_t::PROFILE_AVC_HIGH10_INTRA, VideoCodecInfo_t::PROFILE_AVC_HIGH422_INTRA};
    // Five profiles convert to REXT, and PROFILE_HEVC_MAIN422_10 stands for all of them here. Main
    // Intra converted to libavcodec and back thus returns as Main 4:2:2 10.
    static constexpr VideoCodecInfo_t::Profile_e HEVC[] = {VideoCodecInfo_t::PROFILE_HEVC_MAIN,
        VideoCodecInfo_t::PROFILE_HEVC_MAIN10, VideoCodecInfo_t::PROFILE_HEVC_MAIN422_10};
    if (profile == FF_PROFILE_UNKNOWN)
        return VideoCodecInfo_t::PROFILE_NONE;
    if (hevc) {
        for (auto p : HEVC)
            if (ConvertVideoProfileToAvProfile(p) == profile)
                return p;
    } else {
        for (auto p : AVC)
            if (ConvertVideoProfileToAvProfile(p) == profile)
                return p;
    }
    return VideoCodecInfo_t::PROFILE_NONE;
}

// Takes a plain int because the code may lie outside AVFieldOrder; such a code falls to the
// default like the unknown order.
PictureInfo_t::ScanType_e ConvertFromAvFieldOrder(int code)
{
    switch (code) {
    case AV_FIELD_TT:
    case AV_FIELD_BB:
    case AV_FIELD_TB:
    case AV_FIELD_BT: return PictureInfo_t::SCAN_TYPE_INTERLACED;
    // Streams that do not signal fields (the HEVC parser never does) carry
    // frames.
    default: return PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    }
}

VideoCodecInfo_t::Level_e ConvertAvLevelToVideoLevel(bool hevc, int level)
{
    // This test must come before the search: for HEVC, level 1b converts to FF_LEVEL_UNKNOWN, so
    // an unknown level would otherwise be returned as 1b.
    if (level == FF_LEVEL_UNKNOWN)
        return VideoCodecInfo_t::LEVEL_NONE;
    // An HEVC level of 93 is found at 3.1, since 31 / 10 * 30 + 31 % 10 * 3 = 93.
    for (uint32_t l = VideoCodecInfo_t::LEVEL_1; l <= VideoCodecInfo_t::LEVEL_6_2; ++l) {
        const auto candidate = static_cast<VideoCodecInfo_t::Level_e>(l);
        if ((hevc ? ConvertVideoLevelToAvHevcLevel(candidate) : ConvertVideoLevelToAvAvcLevel(candidate)) == level)
            return candidate;
    }
    return VideoCodecInfo_t::LEVEL_NONE;
}

} // namespace Dlv
