/*
 * Cuts JPEG XS codestreams into RTP packets and puts them together again. The payloader builds one
 * packet after another in a single buffer and hands each to a callback; the assembler takes
 * payloads in order and gives back a frame once its last packet has come. Both use the same 32-bit
 * payload header, whose frame counter and packet number let the assembler refuse a frame with a
 * hole in it.
 */
#include "simboard/RtpJpegXs.h"

#include <algorithm>

namespace SimBoard {

namespace {

constexpr size_t RTP_HEADER = 12;
constexpr uint32_t T_BIT = 1u << 31;
constexpr uint32_t K_BIT = 1u << 30;
constexpr uint32_t L_BIT = 1u << 29;
constexpr unsigned FRAME_SHIFT = 22;
constexpr uint32_t FRAME_MASK = 0x1f;
constexpr uint32_t PACKET_MASK = 0x3fffff; // SEP and P

void Put32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t Get32(const uint8_t* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

} // namespace

RtpJpegXsPayloader::RtpJpegXsPayloader(uint8_t payloadType, uint32_t ssrc, Packet packet)
    : m_PayloadType(payloadType), m_Ssrc(ssrc), m_Packet(std::move(packet))
{
    m_Buffer.resize(RTP_HEADER + HEADER + MAX_PAYLOAD);
}

void RtpJpegXsPayloader::Frame(const uint8_t* codestream, size_t size, uint32_t timestamp)
{
    if (size == 0)
        return;
    uint32_t packet = 0;
    for (size_t offset = 0; offset < size; offset += MAX_PAYLOAD, ++packet) {
        const size_t n = std::min(MAX_PAYLOAD, size - offset);
        const bool last = offset + n == size;
        uint8_t* p = m_Buffer.data();
        p[0] = 0x80;
        p[1] = static_cast<uint8_t>((last ? 0x80 : 0) | (m_PayloadType & 0x7f));
        p[2] = static_cast<uint8_t>(m_Sequence >> 8);
        p[3] = static_cast<uint8_t>(m_Sequence);
        Put32(p + 4, timestamp);
        Put32(p + 8, m_Ssrc);
        // For frame counter 1, the second packet, being the last, has packet number 1 and the
        // header 0xA0400001. The frame counter goes from 31 back to 0.
        Put32(p + RTP_HEADER, T_BIT | (last ? L_BIT : 0) | (m_FrameCounter & FRAME_MASK) << FRAME_SHIFT |
                                  (packet & PACKET_MASK));
        std::copy(codestream + offset, codestream + offset + n, p + RTP_HEADER + HEADER);
        ++m_Sequence;
        // The pointer leads into the reused buffer, so its bytes hold only until the next packet
        // is built.
        m_Packet(p, RTP_HEADER + HEADER + n);
    }
    ++m_FrameCounter;
}

bool RtpJpegXsAssembler::Add(const uint8_t* payload, size_t size, bool marker, std::vector<uint8_t>& frame)
{
    if (size < RtpJpegXsPayloader::HEADER)
        return false;
    const uint32_t header = Get32(payload);
    const unsigned frameCounter = header >> FRAME_SHIFT & FRAME_MASK;
    const uint32_t packet = header & PACKET_MASK;
    if ((header & K_BIT) != 0) { // slice mode: not what the cores send
        Lost();
        return false;
    }
    // Packet 0 starts afresh whatever went before. After a hole, the rest of the frame is refused
    // until the next packet 0.
    if (packet == 0) {
        m_Frame.clear();
        m_InFrame = true;
        m_FrameCounter = frameCounter;
    } else if (!m_InFrame || packet != m_NextPacket || frameCounter != m_FrameCounter) {
        Lost();
        return false;
    }
    m_NextPacket = packet + 1;
    m_Frame.insert(m_Frame.end(), payload + RtpJpegXsPayloader::HEADER, payload + size);
    if (!marker && (header & L_BIT) == 0)
        return false;
    // The swap leaves the caller's old bytes in m_Frame, hence the clear that follows.
    frame.swap(m_Frame);
    m_Frame.clear();
    m_InFrame = false;
    return true;
}

void RtpJpegXsAssembler::Lost()
{
    m_Frame.clear();
    m_InFrame = false;
}

} // namespace SimBoard
