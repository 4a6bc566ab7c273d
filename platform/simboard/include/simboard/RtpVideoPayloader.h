#pragma once
// Turns an AVC or HEVC byte stream (Annex B, as the encoder ring carries it:
// start codes, zero padding, a filler NAL unit closing every frame) into
// RTP packets: RFC 6184 for AVC (single NAL unit packets, FU-A beyond the
// payload size) and RFC 7798 for HEVC (single NAL unit packets, FU beyond
// it). Filler and end units are not sent; the last packet of a frame has
// the marker bit; all packets of a frame carry the 90 kHz time stamp of the
// moment the frame began to arrive. Bytes may come in pieces of any size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace SimBoard {

class RtpVideoPayloader {
public:
    static constexpr size_t MAX_PAYLOAD = 1400;
    // A complete packet (RTP header included).
    using Packet = std::function<void(const uint8_t* data, size_t size)>;

    RtpVideoPayloader(bool hevc, uint8_t payloadType, uint32_t ssrc, Packet packet);

    // Stream bytes arrived at nowUs (microseconds of any steady clock).
    void Push(const uint8_t* data, size_t size, uint64_t nowUs);
    // Forgets a partial unit (the ring was restarted).
    void Reset();
    void SetCodec(bool hevc, uint8_t payloadType);

private:
    void Unit(const uint8_t* nal, size_t size);
    void Send(const uint8_t* head, size_t headSize, const uint8_t* payload, size_t size, bool marker);
    void EndFrame();

    bool m_Hevc;
    uint8_t m_PayloadType;
    const uint32_t m_Ssrc;
    const Packet m_Packet;
    std::vector<uint8_t> m_Pending; // bytes after the last start code seen
    bool m_InUnit = false;
    std::vector<std::vector<uint8_t>> m_Frame; // units of the frame so far
    bool m_FrameStarted = false;
    uint32_t m_Timestamp = 0;
    uint16_t m_Sequence = 0;
};

} // namespace SimBoard
