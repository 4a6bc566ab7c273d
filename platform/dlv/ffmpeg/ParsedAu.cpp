/*
 * Turns the state that libavcodec's parser leaves after a parse into this library's frame type and
 * codec description. Both functions read the parser's fields without running it, so Parse must
 * have been called before them. Numbers are mapped by the conversions of Ffmpeg.h.
 */
#include "ParsedAu.h"

#include "dlv/Ffmpeg.h"

#include <cstring>

namespace Dlv {

namespace {

// The parser's field order as a plain number: the stream decides the code,
// which need not be one of AVFieldOrder's values.
int FieldOrderCode(const AVCodecParserContext& parser)
{
    static_assert(sizeof(parser.field_order) == sizeof(int), "the field order is stored as an int");
    int code = 0;
    std::memcpy(&code, &parser.field_order, sizeof(code));
    return code;
}

} // namespace

VideoAccessUnit::FrameType_e ParsedFrameType(const AvParser& parser)
{
    switch (parser.parser->pict_type) {
    case AV_PICTURE_TYPE_I:
    case AV_PICTURE_TYPE_SI: return VideoAccessUnit::FRAME_TYPE_I;
    case AV_PICTURE_TYPE_P:
    case AV_PICTURE_TYPE_SP: return VideoAccessUnit::FRAME_TYPE_P;
    case AV_PICTURE_TYPE_B: return VideoAccessUnit::FRAME_TYPE_B;
    default: return VideoAccessUnit::FRAME_TYPE_UNKNOWN;
    }
}

bool ParsedCodecInfo(const AvParser& parser, VideoCodecInfo_t& info)
{
    const AVCodecParserContext* p = parser.parser;
    const AVCodecContext* context = parser.context;
    // Tested before the first write, so that a failed call leaves info as it was.
    if (p->width <= 0 || p->height <= 0)
        return false;
    // The codec id must already be in info: it selects how the profile and level numbers are read.
    const bool hevc = info.codec == AV_CODEC_ID_HEVC;
    info.pictureInfo.width = static_cast<uint64_t>(p->width);
    info.pictureInfo.height = static_cast<uint64_t>(p->height);
    info.pictureInfo.pixelFormat = ConvertFromAvPixelFormat(static_cast<AVPixelFormat>(p->format));
    info.pictureInfo.scanType = ConvertFromAvFieldOrder(FieldOrderCode(*p));
    // Without a signalled rate the one already in info stays, unlike the fields around it, which
    // are overwritten.
    if (context->framerate.num > 0 && context->framerate.den > 0) {
        info.pictureInfo.frameRateNum = static_cast<uint64_t>(context->framerate.num);
        info.pictureInfo.frameRateDen = static_cast<uint64_t>(context->framerate.den);
    }
    info.profile = ConvertAvProfileToVideoProfile(hevc, context->profile);
    info.level = ConvertAvLevelToVideoLevel(hevc, context->level);
    return true;
}

} // namespace Dlv
