#pragma once
// The framework's picture formats, profiles, levels and time stamps in
// FFmpeg's terms, for the stages that hand media to libavformat and
// libavcodec (library qrl_dlv_ffmpeg).

#include "dlv/Pcr.h"
#include "dlv/PictureInfo.h"
#include "dlv/VideoCodecInfo.h"

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Dlv {

// The FFmpeg pixel format of a pixel format; the codec unit's packed 10-bit
// layouts (hardware-layout flag) give the 16-bit form of the same planes.
// AV_PIX_FMT_NONE for pixel format none and unknown codes.
AVPixelFormat ConvertToAvFramePixelFormat(const PictureInfo_t::PixelFormat_t& format);
// The FFmpeg profile (FF_PROFILE_H264_* or FF_PROFILE_HEVC_*); the HEVC
// range-extension profiles (intra, 4:2:2) give FF_PROFILE_HEVC_REXT.
// FF_PROFILE_UNKNOWN for none and unknown numbers.
int ConvertVideoProfileToAvProfile(VideoCodecInfo_t::Profile_e profile);
// The H.264 level_idc (level × 10; level 1b is 9); FF_LEVEL_UNKNOWN for
// none and unknown numbers.
int ConvertVideoLevelToAvAvcLevel(VideoCodecInfo_t::Level_e level);
// The H.265 general_level_idc (level × 30); FF_LEVEL_UNKNOWN for none and
// for the levels H.265 does not have (1b, 1.1 to 1.3, 2.2, 3.2, 4.2).
int ConvertVideoLevelToAvHevcLevel(VideoCodecInfo_t::Level_e level);
// A time stamp (microseconds) in the 1/90000 time base, rounded down;
// AV_NOPTS_VALUE for none.
int64_t ConvertPtsToAvPts(const Pcr& pts);


// The other way round: the framework's pixel format of an FFmpeg pixel
// format (the software layout; none for formats the framework lacks), and
// the profile and level of an AVC or HEVC stream as FFmpeg numbers them
// (none for unknown numbers; HEVC's range extensions give main 4:2:2 10).
PictureInfo_t::PixelFormat_t ConvertFromAvPixelFormat(AVPixelFormat format);
// The scan type of a parser's field-order code (AVFieldOrder): interlaced
// for the four field orders, progressive for every other code (unknown,
// progressive, and codes outside the enumeration, which a stream may carry).
PictureInfo_t::ScanType_e ConvertFromAvFieldOrder(int code);
VideoCodecInfo_t::Profile_e ConvertAvProfileToVideoProfile(bool hevc, int profile);
VideoCodecInfo_t::Level_e ConvertAvLevelToVideoLevel(bool hevc, int level);

} // namespace Dlv
