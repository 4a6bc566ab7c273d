#pragma once
// An encode chain: pictures in, access units out. Configured as a JPEG
// encoder (codec 1) it turns every picture into one access unit holding one
// complete JPEG image (baseline, quality about 85), on the caller's thread,
// before PutPicture returns. Pictures in pixel formats 3 (4:2:2) and 6
// (4:4:4) are taken as limited range and brought to full range first; 4, 7
// (full-range 4:2:2 and 4:4:4) and 1 (full-range 4:2:0) are coded as they
// are. Calls come from one thread at a time.

#include "dlv/AccessUnit.h"
#include "dlv/Picture.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"

#include <cstdint>
#include <memory>

namespace Dlv {

class VideoEncodeChain {
public:
    enum Codec_e : uint32_t {
        CODEC_NONE = 0,
        CODEC_JPEG = 1,
    };
    struct Config_t {
        Codec_e codec = CODEC_NONE;
    };
    static constexpr int JPEG_QUALITY = 85;

    VideoEncodeChain();
    ~VideoEncodeChain();
    VideoEncodeChain(const VideoEncodeChain&) = delete;
    VideoEncodeChain& operator=(const VideoEncodeChain&) = delete;

    // False for a codec the chain lacks (pictures are then dropped).
    bool Configure(const Config_t& config);
    // Encodes a picture; false (nothing delivered) when it cannot be encoded.
    bool PutPicture(const Picture& picture);

    void SubscribeAccessUnit(const ZQ::CFunctor<void(const VideoAccessUnit&)>& f) { m_Units.Subscribe(f); }
    void UnsubscribeAccessUnit(const ZQ::CFunctor<void(const VideoAccessUnit&)>& f) { m_Units.Unsubscribe(f); }

private:
    struct Encoder;
    std::unique_ptr<Encoder> m_Encoder;
    Config_t m_Config;
    ZQ::CDelegate<void(const VideoAccessUnit&)> m_Units;
};

} // namespace Dlv
