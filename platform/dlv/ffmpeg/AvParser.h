#pragma once
// libavcodec's bitstream parser of a codec with the codec context it fills
// in, owned together (private to qrl_dlv_ffmpeg).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Dlv {

struct AvParser {
    AVCodecParserContext* parser = nullptr;
    AVCodecContext* context = nullptr;

    explicit AvParser(int codecId)
        : parser(av_parser_init(codecId)), context(avcodec_alloc_context3(nullptr))
    {
        if (!parser || !context) {
            Release();
            throw std::runtime_error("no parser for codec " + std::to_string(codecId));
        }
    }
    ~AvParser() { Release(); }

    // av_parser_parse2 on a copy of the bytes with the zero padding the
    // parsers read beyond the end (the input's own memory may end there);
    // the bytes used of the input. The buffer is reused: only the padding
    // after the copy is cleared.
    int Parse(const uint8_t* data, int size, uint8_t** out, int* outSize)
    {
        const auto n = static_cast<size_t>(size);
        if (m_Padded.size() < n + AV_INPUT_BUFFER_PADDING_SIZE)
            m_Padded.resize(n + AV_INPUT_BUFFER_PADDING_SIZE);
        if (size)
            std::memcpy(m_Padded.data(), data, n);
        std::memset(m_Padded.data() + n, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        return av_parser_parse2(parser, context, out, outSize, size ? m_Padded.data() : nullptr, size,
            AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    }
    AvParser(const AvParser&) = delete;
    AvParser& operator=(const AvParser&) = delete;

private:
    std::vector<uint8_t> m_Padded;

    void Release()
    {
        if (parser)
            av_parser_close(parser);
        avcodec_free_context(&context);
        parser = nullptr;
    }
};

} // namespace Dlv
