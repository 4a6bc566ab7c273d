#pragma once
// What a compressed video stream is: the codec, the pictures it carries and
// its profile and level.

#include "dlv/PictureInfo.h"

#include <cstdint>
#include <string>

namespace Dlv {

struct VideoCodecInfo_t {
    // Profiles by number; numbers without a name are known to the framework
    // but used by nobody here.
    enum Profile_e : uint32_t {
        PROFILE_NONE = 0,
        PROFILE_AVC_BASELINE = 7,
        PROFILE_AVC_CONSTRAINED_BASELINE = 8,
        PROFILE_AVC_MAIN = 9,
        PROFILE_AVC_EXTENDED = 10,
        PROFILE_AVC_HIGH = 11,
        PROFILE_AVC_HIGH10 = 12,
        PROFILE_AVC_HIGH422 = 13,
        PROFILE_AVC_HIGH444 = 14,
        PROFILE_HEVC_MAIN = 15,
        PROFILE_HEVC_MAIN_INTRA = 16,
        PROFILE_HEVC_MAIN10 = 17,
        PROFILE_HEVC_MAIN10_INTRA = 18,
        PROFILE_HEVC_MAIN422 = 19,
        PROFILE_HEVC_MAIN422_10 = 20,
        PROFILE_HEVC_MAIN422_10_INTRA = 21,
        PROFILE_AVC_HIGH10_INTRA = 25,
        PROFILE_AVC_HIGH422_INTRA = 26,
    };
    // Levels by number: 5 is level 1, 6 level 1b, then 1.1 to 6.2 in order.
    enum Level_e : uint32_t {
        LEVEL_NONE = 0,
        LEVEL_1 = 5,
        LEVEL_1B = 6,
        LEVEL_1_1 = 7,
        LEVEL_1_2 = 8,
        LEVEL_1_3 = 9,
        LEVEL_2 = 10,
        LEVEL_2_1 = 11,
        LEVEL_2_2 = 12,
        LEVEL_3 = 13,
        LEVEL_3_1 = 14,
        LEVEL_3_2 = 15,
        LEVEL_4 = 16,
        LEVEL_4_1 = 17,
        LEVEL_4_2 = 18,
        LEVEL_5 = 19,
        LEVEL_5_1 = 20,
        LEVEL_5_2 = 21,
        LEVEL_6 = 22,
        LEVEL_6_1 = 23,
        LEVEL_6_2 = 24,
    };

    // The framework's codec number; 0 none.
    uint32_t codec = 0;
    PictureInfo_t pictureInfo;
    Profile_e profile = PROFILE_NONE;
    Level_e level = LEVEL_NONE;

    bool operator==(const VideoCodecInfo_t& o) const
    {
        return codec == o.codec && pictureInfo == o.pictureInfo && profile == o.profile && level == o.level;
    }
    bool operator!=(const VideoCodecInfo_t& o) const { return !(*this == o); }
};

// "codec 3, profile 11, level 17, 1920x1080 60/1 fps, pixel format 8, scan
// type 1" for log lines (the picture part is GetPictureInfoString).
std::string GetVideoCodecInfoString(const VideoCodecInfo_t& info);

} // namespace Dlv
