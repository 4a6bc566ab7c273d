/*
 * Formats codec, profile and level as numbers, followed by the picture text from
 * GetPictureInfoString.
 */
#include "dlv/VideoCodecInfo.h"

namespace Dlv {

std::string GetVideoCodecInfoString(const VideoCodecInfo_t& info)
{
    return "codec " + std::to_string(info.codec) + ", profile " + std::to_string(info.profile) + ", level " +
        std::to_string(info.level) + ", " + GetPictureInfoString(info.pictureInfo);
}

} // namespace Dlv
