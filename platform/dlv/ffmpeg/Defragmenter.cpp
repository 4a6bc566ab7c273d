#include "dlv/Defragmenter.h"

#include "AvParser.h"
#include "ParsedAu.h"

#include <algorithm>

namespace Dlv {

struct VideoDefragmenter::Parser : AvParser {
    using AvParser::AvParser;
};

VideoDefragmenter::VideoDefragmenter(int codecId) : m_Parser(std::make_unique<Parser>(codecId))
{
    m_Info.codec = static_cast<uint32_t>(codecId);
}

VideoDefragmenter::~VideoDefragmenter() = default;

AvcDefragmenter::AvcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_H264) {}

HevcDefragmenter::HevcDefragmenter() : VideoDefragmenter(AV_CODEC_ID_HEVC) {}

void VideoDefragmenter::PutFragment(const Fragment& fragment)
{
    const auto& data = fragment.GetData();
    size_t offset = 0;
    while (offset < data.Length()) {
        const size_t chunk = std::min<size_t>(data.Length() - offset, 64 * 1024);
        Parse(data.Data() + offset, static_cast<int>(chunk), fragment.GetPts());
        offset += chunk;
    }
}

void VideoDefragmenter::Flush() { Parse(nullptr, 0, Pcr()); }

// Feeds size bytes (0 flushes) and hands on every access unit the parser
// completes on the way, described by what the parser found in it.
void VideoDefragmenter::Parse(const uint8_t* data, int size, const Pcr& pts)
{
    do {
        uint8_t* out = nullptr;
        int outSize = 0;
        m_Parser->parser->pict_type = AV_PICTURE_TYPE_NONE;
        const int used = m_Parser->Parse(data, size, &out, &outSize);
        if (used < 0)
            return;
        data += used;
        size -= used;
        if (outSize > 0) {
            ParsedCodecInfo(*m_Parser, m_Info);
            m_Au(VideoAccessUnit(AccessUnit(ZQ::CSlice<uint8_t>(out, static_cast<size_t>(outSize)), pts, pts), m_Info,
                ParsedFrameType(*m_Parser)));
        } else if (used == 0) {
            return;
        }
    } while (size > 0);
}

} // namespace Dlv
