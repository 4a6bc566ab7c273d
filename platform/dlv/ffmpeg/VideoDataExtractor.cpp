#include "dlv/VideoDataExtractor.h"

#include "AvParser.h"
#include "dlv/Ffmpeg.h"

#include <cstring>

namespace Dlv {

struct VideoDataExtractor::Parser : AvParser {
    explicit Parser(int codecId) : AvParser(codecId)
    {
        // Every input is one whole access unit: the parser reads it at once.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
};

VideoDataExtractor::VideoDataExtractor(int codecId) : m_Parser(std::make_unique<Parser>(codecId))
{
    m_Info.codec = static_cast<uint32_t>(codecId);
}

VideoDataExtractor::~VideoDataExtractor() = default;

AvcDataExtractor::AvcDataExtractor() : VideoDataExtractor(AV_CODEC_ID_H264) {}

HevcDataExtractor::HevcDataExtractor() : VideoDataExtractor(AV_CODEC_ID_HEVC) {}

namespace {

VideoAccessUnit::FrameType_e FrameType(int pictType)
{
    switch (pictType) {
    case AV_PICTURE_TYPE_I:
    case AV_PICTURE_TYPE_SI: return VideoAccessUnit::FRAME_TYPE_I;
    case AV_PICTURE_TYPE_P:
    case AV_PICTURE_TYPE_SP: return VideoAccessUnit::FRAME_TYPE_P;
    case AV_PICTURE_TYPE_B: return VideoAccessUnit::FRAME_TYPE_B;
    default: return VideoAccessUnit::FRAME_TYPE_UNKNOWN;
    }
}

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

void VideoDataExtractor::PutAu(const AccessUnit& au)
{
    const auto& data = au.GetData();
    AVCodecParserContext* parser = m_Parser->parser;
    AVCodecContext* context = m_Parser->context;
    uint8_t* out = nullptr;
    int outSize = 0;
    parser->pict_type = AV_PICTURE_TYPE_NONE;
    m_Parser->Parse(data.Data(), static_cast<int>(data.Length()), &out, &outSize);

    if (parser->width > 0 && parser->height > 0) {
        const bool hevc = m_Info.codec == AV_CODEC_ID_HEVC;
        VideoCodecInfo_t info = m_Info;
        info.pictureInfo.width = static_cast<uint64_t>(parser->width);
        info.pictureInfo.height = static_cast<uint64_t>(parser->height);
        info.pictureInfo.pixelFormat = ConvertFromAvPixelFormat(static_cast<AVPixelFormat>(parser->format));
        info.pictureInfo.scanType = ConvertFromAvFieldOrder(FieldOrderCode(*parser));
        if (context->framerate.num > 0 && context->framerate.den > 0) {
            info.pictureInfo.frameRateNum = static_cast<uint64_t>(context->framerate.num);
            info.pictureInfo.frameRateDen = static_cast<uint64_t>(context->framerate.den);
        }
        info.profile = ConvertAvProfileToVideoProfile(hevc, context->profile);
        info.level = ConvertAvLevelToVideoLevel(hevc, context->level);
        if (info != m_Info) {
            m_Info = info;
            m_CodecInfo(m_Info);
        }
    }
    m_Au(VideoAccessUnit(au, m_Info, FrameType(parser->pict_type)));
}

} // namespace Dlv
