#pragma once
// The probe of an incoming AVC/HEVC stream: before the codec unit is set up
// the fragments from the receive ring run through the media framework's
// defragmenter and data extractor (access units and codec information,
// nothing decoded) and the probe publishes what it found: the codec
// information (size, pixel format, scan), the codec, whether the stream
// has B-frames and whether an I-frame came after that was decided.
//
// A probe starts when the ring reader announces a codec different from the
// stored one. It publishes at the first B-frame, or at the first access
// unit more than 300 ms after its start without one; then again at the next
// I-frame (I-frame found) and is finished; a probe still unfinished after
// 5 s publishes what it has and is finished. The first fragment after the
// probe finished removes the chain; so does the end of the stream.
// Every entry runs on the ring reader's thread; subscribers run there with
// the lock held.

#include "codecs/HcCodec.h"
#include "dlv/AccessUnit.h"
#include "dlv/Fragment.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Delegate.h"
#include "zq/Uncopyable.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Dlv {
class VideoDefragmenter;
class VideoDataExtractor;
} // namespace Dlv
namespace log4cpp { class Category; }

struct VideoStreamInfo_t {
    Dlv::VideoCodecInfo_t codecInfo;
    HcCodec_e codec = HC_CODEC_NONE;
    bool bFrames = false;
    bool iFrameFound = false;

    VideoStreamInfo_t() { codecInfo.pictureInfo.pixelFormat.format = Dlv::PictureInfo_t::PIXEL_FORMAT_NONE; }
};

class VideoStreamParser : private ZQ::CUncopyable {
public:
    static constexpr uint64_t B_FRAME_PROBE_US = 300000;
    static constexpr uint64_t PROBE_TIMEOUT_US = 5000000;

    using StreamInfoFunctor = ZQ::CFunctor<void(const VideoStreamInfo_t&)>;

    VideoStreamParser();
    ~VideoStreamParser();

    void SubscribeStreamInfo(const StreamInfoFunctor& f) { m_StreamInfo.Subscribe(f); }
    void UnsubscribeStreamInfo(const StreamInfoFunctor& f) { m_StreamInfo.Unsubscribe(f); }

    void ReceiveStreamCodec(const HcCodec_e& codec);
    void ReceiveFragment(const Dlv::Fragment& fragment);
    void ReceiveEndOfStream();
    void SetUpCodec(bool avc);
    void TearDownCodec();
    void ReceiveAccessUnit(const Dlv::VideoAccessUnit& au);
    void ReceiveCodecInfo(const Dlv::VideoCodecInfo_t& info);
    void FinishProbe();
    void ResetStreamInfo();

private:
    void ClearStreamInfoLocked();
    void PublishLocked();

    log4cpp::Category& m_Logger;
    std::recursive_mutex m_Lock;
    VideoStreamInfo_t m_Info; // under m_Lock
    bool m_CodecInfoReceived = false;
    bool m_BFrameDecided = false;
    bool m_BFramePublished = false;
    bool m_IFrameSeen = false;
    bool m_ProbeFinished = false;
    bool m_SetUp = false;
    uint64_t m_ProbeStart = 0;
    std::unique_ptr<Dlv::VideoDefragmenter> m_Defragmenter;
    std::unique_ptr<Dlv::VideoDataExtractor> m_Extractor;
    ZQ::CDelegate<void(const VideoStreamInfo_t&)> m_StreamInfo;
};
