#pragma once
// Access units from an AVC or HEVC Annex B stream that comes in fragments
// cut anywhere (library qrl_dlv_ffmpeg). The start codes are found with a
// word-wide scan and an access unit ends where libavcodec's parser of the
// codec ends one: H.264 at a SEI, SPS, PPS or access unit delimiter after a
// slice, or at a slice whose first macroblock is not past the previous
// slice's; HEVC at a parameter set, delimiter, prefix SEI or reserved
// prefix type after a slice, or at the first slice segment of the next
// picture. Only the headers are read: libavcodec's parser of the codec is
// given the access unit's non-VCL units and the first bytes of each other
// unit (as many as it reads of a slice). An access unit is handed on when
// the next one begins (or on Flush) with the time stamp of the fragment
// that completed it, as a VideoAccessUnit described by what the parser
// found in it (frame type, the stream's codec information as in
// VideoDataExtractor, which takes that description instead of parsing the
// bytes again). Its bytes are a view of the defragmenter's buffer, valid
// during the notification only: a subscriber that keeps them copies them.

#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Delegate.h"

#include <cstddef>
#include <memory>
#include <vector>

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
    // Scans the buffer from m_Scan on; hands on each access unit completed.
    void Scan(const Pcr& pts);
    // Hands on the first end bytes of the buffer as an access unit.
    void Emit(size_t end, const Pcr& pts);

    std::unique_ptr<Parser> m_Parser;
    const bool m_Hevc;
    // The access unit being gathered (and the bytes after its end not yet
    // scanned); m_Scan: where the scan goes on; m_Units: where the NAL units
    // in it begin (their start codes); m_FrameStart: a slice of it was seen;
    // m_LastMb: the first macroblock of its last H.264 slice.
    std::vector<uint8_t> m_Buffer;
    size_t m_Scan = 0;
    std::vector<size_t> m_Units;
    bool m_FrameStart = false;
    unsigned m_LastMb = 0;
    // What the parser reads of the access unit (reused).
    std::vector<uint8_t> m_Headers;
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
