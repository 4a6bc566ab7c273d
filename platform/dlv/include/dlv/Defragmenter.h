#pragma once
// Access units from an AVC or HEVC Annex B stream that comes in fragments
// cut anywhere (library qrl_dlv_ffmpeg): libavcodec's parser of the codec
// finds where each access unit ends and reads its headers. An access unit
// is handed on when the next one begins (or on Flush) with the time stamp
// of the fragment that completed it, as a VideoAccessUnit described by what
// the parser found in it (frame type, the stream's codec information as in
// VideoDataExtractor, which takes that description instead of parsing the
// bytes again). Its bytes are a view of the parser's, valid during the
// notification only: a subscriber that keeps them copies them.

#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Delegate.h"

#include <memory>

namespace Dlv {

class VideoDefragmenter {
public:
    using AuFunctor = ZQ::CFunctor<void(const AccessUnit&)>;

    virtual ~VideoDefragmenter();
    VideoDefragmenter(const VideoDefragmenter&) = delete;
    VideoDefragmenter& operator=(const VideoDefragmenter&) = delete;

    void PutFragment(const Fragment& fragment);
    // Hands on the access unit still held back.
    void Flush();

    long SubscribeAu(const AuFunctor& f) { return m_Au.Subscribe(f); }
    long UnsubscribeAu(const AuFunctor& f) { return m_Au.Unsubscribe(f); }

protected:
    // codecId: the libavcodec codec id of the parser.
    explicit VideoDefragmenter(int codecId);

private:
    struct Parser;
    void Parse(const uint8_t* data, int size, const Pcr& pts);

    std::unique_ptr<Parser> m_Parser;
    // The codec information found so far (codec: the libavcodec codec id).
    VideoCodecInfo_t m_Info;
    ZQ::CDelegate<void(const AccessUnit&)> m_Au;
};

class AvcDefragmenter : public VideoDefragmenter {
public:
    AvcDefragmenter();
};

class HevcDefragmenter : public VideoDefragmenter {
public:
    HevcDefragmenter();
};

} // namespace Dlv
