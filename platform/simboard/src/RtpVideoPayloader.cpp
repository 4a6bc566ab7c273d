/*
 * Cuts an H.264 or H.265 Annex B byte stream into RTP packets and hands each to a callback. Push()
 * finds the start codes and gives each closed unit to Unit(), which gathers them in m_Frame. A
 * filler unit marks the end of the frame, whereupon EndFrame() sends the units whole or in
 * fragments through Send(). Since a unit closes only at the next start code, a frame leaves once a
 * start code follows its filler.
 */
#include "simboard/RtpVideoPayloader.h"

#include <algorithm>
#include <utility>

namespace SimBoard {

namespace {

constexpr unsigned AVC_FILLER = 12, AVC_END_SEQUENCE = 10, AVC_END_STREAM = 11, AVC_FU_A = 28;
constexpr unsigned HEVC_END_SEQUENCE = 36, HEVC_END_STREAM = 37, HEVC_FILLER = 38, HEVC_FU = 49;

unsigned UnitType(bool hevc, const uint8_t* nal)
{
    return hevc ? nal[0] >> 1 & 0x3f : nal[0] & 0x1f;
}

} // namespace

RtpVideoPayloader::RtpVideoPayloader(bool hevc, uint8_t payloadType, uint32_t ssrc, Packet packet)
    : m_Hevc(hevc), m_PayloadType(payloadType), m_Ssrc(ssrc), m_Packet(std::move(packet))
{
}

// Leaves buffered bytes and gathered units in place, and they would then be read by the new
// codec's rules; Reset() discards them.
void RtpVideoPayloader::SetCodec(bool hevc, uint8_t payloadType)
{
    m_Hevc = hevc;
    m_PayloadType = payloadType;
}

// The sequence number is not touched, so packets sent afterwards carry on the same numbering.
void RtpVideoPayloader::Reset()
{
    m_Pending.clear();
    m_InUnit = false;
    m_Frame.clear();
    m_FrameStarted = false;
}

void RtpVideoPayloader::Push(const uint8_t* data, size_t size, uint64_t nowUs)
{
    if (!m_FrameStarted && size) {
        m_FrameStarted = true;
        // Microseconds to the 90 kHz video clock: 1,000,000 becomes 90,000. The cast wraps at 32
        // bits, as RTP timestamps do. All packets of the frame share this value.
        m_Timestamp = static_cast<uint32_t>(nowUs * 9 / 100);
    }
    m_Pending.insert(m_Pending.end(), data, data + size);
    // Units end at the next start code (00 00 01); the bytes before one that
    // no start code has opened yet are padding.
    size_t begin = 0;
    size_t i = 0;
    while (i + 3 <= m_Pending.size()) {
        if (m_Pending[i] == 0 && m_Pending[i + 1] == 0 && m_Pending[i + 2] == 1) {
            if (m_InUnit) {
                size_t end = i;
                // Zeros before a start code are its optional fourth byte or padding, not part of
                // the unit.
                while (end > begin && m_Pending[end - 1] == 0)
                    --end;
                Unit(m_Pending.data() + begin, end - begin);
            }
            m_InUnit = true;
            i += 3;
            begin = i;
            continue;
        }
        ++i;
    }
    // Keep the open unit (and up to two bytes that may begin a start code).
    const size_t keep = m_InUnit ? begin : std::max(begin, m_Pending.size() >= 2 ? m_Pending.size() - 2 : 0);
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(keep));
}

void RtpVideoPayloader::Unit(const uint8_t* nal, size_t size)
{
    if (size < (m_Hevc ? 3u : 2u))
        return;
    const unsigned type = UnitType(m_Hevc, nal);
    if (type == (m_Hevc ? HEVC_FILLER : AVC_FILLER)) {
        // The filler is only a delimiter here and is not sent.
        EndFrame();
        return;
    }
    if (m_Hevc ? type == HEVC_END_SEQUENCE || type == HEVC_END_STREAM : type == AVC_END_SEQUENCE || type == AVC_END_STREAM)
        return;
    m_Frame.emplace_back(nal, nal + size);
}

void RtpVideoPayloader::EndFrame()
{
    for (size_t u = 0; u < m_Frame.size(); ++u) {
        const std::vector<uint8_t>& nal = m_Frame[u];
        const bool last = u + 1 == m_Frame.size();
        if (nal.size() <= MAX_PAYLOAD) {
            Send(nullptr, 0, nal.data(), nal.size(), last);
            continue;
        }
        const size_t headSize = m_Hevc ? 2 : 1;
        const unsigned type = UnitType(m_Hevc, nal.data());
        uint8_t head[3];
        if (m_Hevc) {
            head[0] = static_cast<uint8_t>((nal[0] & 0x81) | HEVC_FU << 1);
            head[1] = nal[1];
        } else {
            head[0] = static_cast<uint8_t>((nal[0] & 0xe0) | AVC_FU_A);
        }
        // Starts past the unit's own header, which the receiver rebuilds from head.
        for (size_t at = headSize; at < nal.size();) {
            const bool first = at == headSize;
            size_t n = std::min(MAX_PAYLOAD, nal.size() - at);
            // A unit a byte or two past a payload would go out as one
            // fragment that starts and ends it, which receivers refuse: two.
            if (first && n == nal.size() - at)
                n = (n + 1) / 2;
            const bool end = at + n == nal.size();
            // Start flag, end flag and unit type: the last fragment of a type 5 unit gets 0x45.
            head[headSize] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
            Send(head, headSize + 1, nal.data() + at, n, last && end);
            at += n;
        }
    }
    m_Frame.clear();
    m_FrameStarted = false;
}

void RtpVideoPayloader::Send(const uint8_t* head, size_t headSize, const uint8_t* payload, size_t size, bool marker)
{
    // Room for the fixed header, the longest fragment header and a full payload; EndFrame() keeps
    // size within MAX_PAYLOAD.
    uint8_t packet[12 + 3 + MAX_PAYLOAD];
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (m_PayloadType & 0x7f));
    packet[2] = static_cast<uint8_t>(m_Sequence >> 8);
    packet[3] = static_cast<uint8_t>(m_Sequence);
    ++m_Sequence;
    for (unsigned b = 0; b < 4; ++b) {
        packet[4 + b] = static_cast<uint8_t>(m_Timestamp >> (24 - 8 * b));
        packet[8 + b] = static_cast<uint8_t>(m_Ssrc >> (24 - 8 * b));
    }
    size_t n = 12;
    if (headSize) {
        std::copy(head, head + headSize, packet + n);
        n += headSize;
    }
    std::copy(payload, payload + size, packet + n);
    // The packet lives on this stack frame, so a callback that needs it later must copy it.
    m_Packet(packet, n + size);
}

} // namespace SimBoard
