#pragma once
// What the access units of an AVC or HEVC stream tell (library
// qrl_dlv_ffmpeg): each access unit is read by libavcodec's parser of the
// codec (headers only, nothing is decoded) and handed on as a video access
// unit with its frame type (B, P or I from the slice type) and the stream's
// codec information: size, pixel format, scan type (from the field order),
// frame rate when the stream signals it, profile and level. The codec
// information is handed on, before the access unit, whenever it changes.
// A video access unit of the same codec is taken as described (the
// defragmenter's are): its bytes are not parsed again.

#include "dlv/AccessUnit.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Delegate.h"

#include <memory>

namespace Dlv {

class VideoDataExtractor {
public:
    using AuFunctor = ZQ::CFunctor<void(const VideoAccessUnit&)>;
    using CodecInfoFunctor = ZQ::CFunctor<void(const VideoCodecInfo_t&)>;

    virtual ~VideoDataExtractor();
    VideoDataExtractor(const VideoDataExtractor&) = delete;
    VideoDataExtractor& operator=(const VideoDataExtractor&) = delete;

    // One whole access unit.
    void PutAu(const AccessUnit& au);

    long SubscribeAu(const AuFunctor& f) { return m_Au.Subscribe(f); }
    long UnsubscribeAu(const AuFunctor& f) { return m_Au.Unsubscribe(f); }
    long SubscribeCodecInfo(const CodecInfoFunctor& f) { return m_CodecInfo.Subscribe(f); }
    long UnsubscribeCodecInfo(const CodecInfoFunctor& f) { return m_CodecInfo.Unsubscribe(f); }

protected:
    // codecId: the libavcodec codec id, also the codec number of the codec
    // information.
    explicit VideoDataExtractor(int codecId);

private:
    struct Parser;

    std::unique_ptr<Parser> m_Parser;
    VideoCodecInfo_t m_Info;
    ZQ::CDelegate<void(const VideoAccessUnit&)> m_Au;
    ZQ::CDelegate<void(const VideoCodecInfo_t&)> m_CodecInfo;
};

class AvcDataExtractor : public VideoDataExtractor {
public:
    AvcDataExtractor();
};

class HevcDataExtractor : public VideoDataExtractor {
public:
    HevcDataExtractor();
};

} // namespace Dlv
