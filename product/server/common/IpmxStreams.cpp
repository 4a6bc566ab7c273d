// Numbering of the IPMX streams: channel ids, FPGA RTP/RTCP channels,
// default multicast addresses and log labels.

#include "common/IpmxCommon.h"


namespace {

// Video, audio and data of IP group 1 use FPGA channels 0 to 2, those of
// IP group 2 channels 3 to 5; the further type 4 has channel 6.
constexpr unsigned kStreamTypesPerGroup = 3;
// Shared by both IP groups, as the group index is not looked at for this type.
constexpr unsigned kUnknownTypeChannel = 6;

constexpr uint8_t kDefaultAddress[4] = {239, 192, 1, 1};

unsigned FpgaChannel(uint8_t groupIndex, IpmxCommon::IpmxType_e type)
{
    switch (type) {
    case IpmxCommon::IPMX_TYPE_VIDEO:
    case IpmxCommon::IPMX_TYPE_AUDIO:
    case IpmxCommon::IPMX_TYPE_DATA:
        // Types count from 1, channels from 0: audio of IP group 2 is 3 + (2 - 1) = 4.
        return (groupIndex == 0 ? 0 : kStreamTypesPerGroup) + (type - IpmxCommon::IPMX_TYPE_VIDEO);
    case IpmxCommon::IPMX_TYPE_UNKNOWN:
        return kUnknownTypeChannel;
    // A type of none shares channel 0 with the video of IP group 1, so 0 does not signal an error.
    default:
        return 0;
    }
}

} // namespace

// Packs both digits into one number: type 1 on path 2 is 5, which splits back into 5 / 3 = 1 and 5
// % 3 = 2. This only reverses for paths 0 to 2.
unsigned IpmxCommon::GetChannelId(uint8_t type, uint8_t path)
{
    return static_cast<unsigned>(type) * 3 + path;
}

IpmxCommon::IpmxType_e IpmxCommon::GetIpmxTypeByChannelId(unsigned channelId)
{
    return static_cast<IpmxType_e>(channelId / 3);
}

IpmxCommon::PathChannel_e IpmxCommon::GetPathChnByChannelId(unsigned channelId)
{
    // The remainder is 0 to 2, so PATH_CHANNEL_UNKNOWN never comes out of a channel id.
    return static_cast<PathChannel_e>(channelId % 3);
}

unsigned IpmxCommon::GetFpgaRtpChannel(uint8_t groupIndex, IpmxType_e type)
{
    return FpgaChannel(groupIndex, type);
}

unsigned IpmxCommon::GetFpgaRtcpChannel(uint8_t groupIndex, IpmxType_e type)
{
    // Same number as the RTP channel of the stream.
    return FpgaChannel(groupIndex, type);
}

// 239.(192 + group index).(path).(type); every number wraps as a byte.
ZQ::CIpAddress IpmxCommon::GetDefaultIpAddress(uint8_t groupIndex, IpmxType_e type, PathChannel_e path)
{
    uint8_t bytes[4] = {kDefaultAddress[0], kDefaultAddress[1], kDefaultAddress[2], kDefaultAddress[3]};
    // None is treated like the first type; subtracting 1 from it would wrap and end the address in
    // 0. Group index 1, audio, path 2 gives 239.193.2.2.
    bytes[3] = static_cast<uint8_t>(bytes[3] + (type == IPMX_TYPE_NONE ? 0 : type - 1));
    bytes[2] = static_cast<uint8_t>(bytes[2] + (path == PATH_CHANNEL_NONE ? 0 : path - 1));
    bytes[1] = static_cast<uint8_t>(bytes[1] + groupIndex);
    return ZQ::CIpAddress(bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string IpmxCommon::GetPathChannelLabel(PathChannel_e path)
{
    switch (path) {
    case PATH_CHANNEL_1:
        return "Path1";
    case PATH_CHANNEL_2:
        return "Path2";
    case PATH_CHANNEL_UNKNOWN:
        return "Unknown";
    default:
        return "";
    }
}

std::string IpmxCommon::GetIpmxTypeLabel(IpmxType_e type)
{
    switch (type) {
    case IPMX_TYPE_VIDEO:
        return "Video";
    case IPMX_TYPE_AUDIO:
        return "Audio";
    case IPMX_TYPE_DATA:
        return "Data";
    case IPMX_TYPE_UNKNOWN:
        return "Unknown";
    // Also takes numbers beyond the enum, which GetIpmxTypeByChannelId produces for channel ids
    // from 15 up.
    default:
        return "";
    }
}
