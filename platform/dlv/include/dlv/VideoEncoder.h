#pragma once
// The framework's video encoders; here their generic configuration record,
// from which the configurations of particular encoders derive.

#include "dlv/PictureInfo.h"
#include "dlv/VideoCodecInfo.h"

#include <cstdint>

namespace Dlv {

class VideoEncoder {
public:
    struct VideoEncoderConfig_t {
        uint64_t targetBitrate = 0; // bit/s
        uint32_t maxBitrate = 0;    // bit/s
        bool gopEnabled = false;    // a GOP size is given
        uint32_t gopSize = 0;       // frames between intra pictures
        VideoCodecInfo_t::Profile_e profile = VideoCodecInfo_t::PROFILE_NONE;
        VideoCodecInfo_t::Level_e level = VideoCodecInfo_t::LEVEL_NONE;
        PictureInfo_t pictureInfo;

        VideoEncoderConfig_t() = default;
        VideoEncoderConfig_t(const VideoEncoderConfig_t&) = default;
        VideoEncoderConfig_t& operator=(const VideoEncoderConfig_t&) = default;
        virtual ~VideoEncoderConfig_t() = default;
    };
};

} // namespace Dlv
