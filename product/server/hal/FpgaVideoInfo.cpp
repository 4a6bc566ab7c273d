/*
 * Maps display types, frame rates and chroma formats to driver codes with stateless functions.
 * TranslateVideoInfo combines the other two with the size and scan type from the display
 * catalogue.
 */
#include "hal/FpgaVideoInfo.h"

#include "common/IpmxCommon.h"

namespace Fpga {

namespace {
// The codes 22 and 21 cannot be mistaken for a real rate, as the lowest one returned is 24.
constexpr uint32_t kNoRate = 22;
constexpr uint32_t kNoFormat = 68;
constexpr uint32_t kRateCodeNoVideo = 21;
constexpr uint32_t kNoVideoType = 69;
} // namespace

uint32_t TranslateFrameRate(VideoFrameRate_e rate)
{
    // Fractional rates share the code of the whole rate above them, so 59.94 and 60 cannot be told
    // apart afterwards.
    switch (rate) {
    case VIDEO_FRAME_RATE_23_98:
    case VIDEO_FRAME_RATE_24:
        return 24;
    case VIDEO_FRAME_RATE_25:
        return 25;
    case VIDEO_FRAME_RATE_29_97:
    case VIDEO_FRAME_RATE_30:
        return 30;
    case VIDEO_FRAME_RATE_50:
        return 50;
    case VIDEO_FRAME_RATE_59_94:
    case VIDEO_FRAME_RATE_60:
        return 60;
    case VIDEO_FRAME_RATE_100:
        return 100;
    case VIDEO_FRAME_RATE_120:
        return 120;
    default:
        return kNoRate;
    }
}

uint32_t TranslateColorFormat(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB:
        return 0;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        return 3;
    case VIDEO_CHROMA_FORMAT_YCBCR422:
        return 2;
    case VIDEO_CHROMA_FORMAT_YCBCR444:
        return 1;
    default:
        return kNoFormat;
    }
}

XilinxVideoInfo_t TranslateVideoInfo(DisplayType_e type, VideoChromaFormat_e chroma)
{
    // Starts as the no-video result; the colour code is filled in even when the early return
    // follows.
    XilinxVideoInfo_t info{0, 0, kRateCodeNoVideo, TranslateColorFormat(chroma), false};
    if (type == DISPLAY_TYPE_NONE || type == kNoVideoType)
        return info;
    // Types above the catalogue take its fallback entry (3840 x 2160 at 60).
    const IpmxCommon::VideoInfo_t v = IpmxCommon::GetTranslateVideoInfo(type);
    info.width = v.width;
    info.height = v.height;
    info.frameRate = TranslateFrameRate(v.frameRate);
    info.interlaced = v.scanType == VIDEO_SCAN_TYPE_INTERLACED;
    return info;
}

} // namespace Fpga
