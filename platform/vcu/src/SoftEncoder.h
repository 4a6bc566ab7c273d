#pragma once
// The software encoder behind a channel: libx264 (AVC) or libx265 (HEVC)
// through libavcodec, set up from the channel's settings. One context per
// channel, opened, fed, drained and freed in that order.

#include "vcu/Buffer.h"
#include "vcu/Settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Vcu {

class SoftEncoder {
public:
    // Null, with the reason in error, when the encoder cannot be opened.
    static std::unique_ptr<SoftEncoder> Open(const AL_TEncSettings& settings, std::string& error);
    ~SoftEncoder();
    SoftEncoder(const SoftEncoder&) = delete;
    SoftEncoder& operator=(const SoftEncoder&) = delete;

    // Sends a source frame (its planes at their pitches) numbered pts; a
    // null frame ends the stream.
    bool Send(const AL_TBuffer* frame, int64_t pts, bool forceIdr, std::string& error);

    struct Packet {
        std::vector<uint8_t> data; // Annex B units
        int64_t pts = 0; // the picture's number, as sent
        int64_t dts = 0; // its place in decode order, on the same count (below 0 before the first picture)
    };
    // 1: a packet; 0: none until more input (or none any more after the end);
    // -1: failure.
    int Receive(Packet& packet, std::string& error);

private:
    SoftEncoder() = default;
    bool CopyPlanes(const AL_TBuffer* frame, std::string& error);

    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    int m_ChromaMode = 1;
    int m_BitDepth = 8;
    uint32_t m_FourCC = 0;
};

} // namespace Vcu
