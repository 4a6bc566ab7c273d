#pragma once
// The framework's video decoders: their generic configuration record, from
// which the configurations of particular decoders derive (it holds nothing
// of its own), and the interface of a decoder plug-in: configured, fed with
// access units, subscribed to for pictures and drained at the end.

#include "dlv/AccessUnit.h"
#include "dlv/Picture.h"
#include "zq/Functor.h"

namespace Dlv {

class VideoDecoder {
public:
    struct Config_t {
        Config_t() = default;
        Config_t(const Config_t&) = default;
        Config_t& operator=(const Config_t&) = default;
        virtual ~Config_t() = default;
    };

    VideoDecoder() = default;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    virtual ~VideoDecoder() = default;

    virtual void Configure(const Config_t& config) = 0;
    virtual void PutAu(const VideoAccessUnit& unit) = 0;
    virtual void Subscribe(const ZQ::CFunctor<void(const Picture&)>& f) = 0;
    virtual void Unsubscribe(const ZQ::CFunctor<void(const Picture&)>& f) = 0;
    // Decodes what was put and returns once the pictures are out.
    virtual void Drain() = 0;
    virtual void AllowInputBlocking(bool allow) = 0;
};

// The plug-in bases of the two codecs.
class AvcDecoder : public VideoDecoder {};
class HevcDecoder : public VideoDecoder {};

} // namespace Dlv
