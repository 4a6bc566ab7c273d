#include "dlv/VideoDataExtractor.h"

#include "AvParser.h"
#include "ParsedAu.h"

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

void VideoDataExtractor::PutAu(const AccessUnit& au)
{
    VideoCodecInfo_t info = m_Info;
    VideoAccessUnit::FrameType_e type;
    const auto* described = dynamic_cast<const VideoAccessUnit*>(&au);
    if (described && described->GetCodecInfo().codec == m_Info.codec) {
        // Cut and parsed by the defragmenter's parser of this codec: its
        // description stands, the bytes are not parsed again.
        type = described->GetFrameType();
        if (described->GetCodecInfo().pictureInfo.width > 0)
            info = described->GetCodecInfo();
    } else {
        const auto& data = au.GetData();
        uint8_t* out = nullptr;
        int outSize = 0;
        m_Parser->parser->pict_type = AV_PICTURE_TYPE_NONE;
        m_Parser->Parse(data.Data(), static_cast<int>(data.Length()), &out, &outSize);
        type = ParsedFrameType(*m_Parser);
        ParsedCodecInfo(*m_Parser, info);
    }
    if (info != m_Info) {
        m_Info = info;
        m_CodecInfo(m_Info);
    }
    m_Au(VideoAccessUnit(au, m_Info, type));
}

} // namespace Dlv
