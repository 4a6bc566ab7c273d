#pragma once
// The framework's video encoders: their generic configuration record, from
// which the configurations of particular encoders derive, and the interface
// of an encoder plug-in: configured, started, fed with pictures, subscribed
// to for access units and drained at the end.

#include "dlv/AccessUnit.h"
#include "dlv/Picture.h"
#include "dlv/PictureInfo.h"
#include "dlv/VideoCodecInfo.h"
#include "zq/Functor.h"

#include <cstdint>

namespace Dlv {

class VideoEncoder {
public:
    struct VideoEncoderConfig_t {
        uint64_t targetBitrate = 0; // bit/s
        uint32_t maxBitrate = 0;    // bit/s
        bool gopEnabled = false;    // a GOP size is given
        uint32_t gopSize = 0;       // frames between intra pictures
        VideoCodecInfo_t::Profile_e profile = VideoCodecInfo_t::PROFILE_NONE;
        VideoCodecInfo_t::Level_e level = VideoCodecInfo_t::LEVEL_NONE;
        PictureInfo_t pictureInfo;

        VideoEncoderConfig_t() = default;
        VideoEncoderConfig_t(const VideoEncoderConfig_t&) = default;
        VideoEncoderConfig_t& operator=(const VideoEncoderConfig_t&) = default;
        virtual ~VideoEncoderConfig_t() = default;
    };

    VideoEncoder() = default;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    virtual ~VideoEncoder() = default;

    virtual void Configure(const VideoEncoderConfig_t& config) = 0;
    virtual void Start() = 0;
    virtual void PutPicture(const Picture& picture) = 0;
    virtual void Subscribe(const ZQ::CFunctor<void(const VideoAccessUnit&)>& f) = 0;
    virtual void Unsubscribe(const ZQ::CFunctor<void(const VideoAccessUnit&)>& f) = 0;
    // The delay of each encoded picture, in microseconds.
    virtual void SubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f) = 0;
    virtual void UnsubscribeDelay(const ZQ::CFunctor<void(const unsigned long&)>& f) = 0;
    // Encodes what was put and returns once the access units are out.
    virtual void Drain() = 0;
    virtual void AllowInputBlocking(bool allow) = 0;
};

// The plug-in bases of the two codecs.
class AvcEncoder : public VideoEncoder {};
class HevcEncoder : public VideoEncoder {};

} // namespace Dlv
