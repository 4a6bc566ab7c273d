#pragma once
// JPEG XS over RTP (RFC 9134) as the FPGA's packetiser and depacketiser
// carry it: codestream mode (K = 0), sequential (T = 1), progressive
// (I = 0). Each packet has the 4-byte payload header (T, K, L, I, the
// frame counter F of 5 bits, the packet counter of 22 bits: SEP in bits
// 21-11, P in bits 10-0) and then the next piece of the frame's
// codestream; the last packet of a frame has L and the marker bit, and all
// of a frame's packets share its time stamp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace SimBoard {

class RtpJpegXsPayloader {
public:
    static constexpr size_t HEADER = 4;
    static constexpr size_t MAX_PAYLOAD = 1400; // codestream bytes of a packet
    // A complete packet (RTP header included).
    using Packet = std::function<void(const uint8_t* data, size_t size)>;

    RtpJpegXsPayloader(uint8_t payloadType, uint32_t ssrc, Packet packet);
    // Sends one frame's codestream with the 90 kHz time stamp.
    void Frame(const uint8_t* codestream, size_t size, uint32_t timestamp);

private:
    const uint8_t m_PayloadType;
    const uint32_t m_Ssrc;
    const Packet m_Packet;
    uint16_t m_Sequence = 0;
    unsigned m_FrameCounter = 0;
    std::vector<uint8_t> m_Buffer;
};

// Joins the payloads of a frame back into its codestream. A frame whose
// packets do not follow each other (a lost packet, a packet counter or
// frame counter out of turn) is dropped whole.
class RtpJpegXsAssembler {
public:
    // Adds a payload (after the RTP header); true when it completed a frame,
    // which is then in frame.
    bool Add(const uint8_t* payload, size_t size, bool marker, std::vector<uint8_t>& frame);
    // A packet was lost: the frame in progress is dropped.
    void Lost();

private:
    std::vector<uint8_t> m_Frame;
    bool m_InFrame = false;
    unsigned m_FrameCounter = 0;
    uint32_t m_NextPacket = 0;
};

} // namespace SimBoard
