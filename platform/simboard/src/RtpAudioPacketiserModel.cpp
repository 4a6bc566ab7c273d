/*
 * Turns audio into RTP packets and sends them on those of its two channels that are switched on.
 * Push gathers PCM samples and cuts them into packets of fixed duration, while PushCompressed
 * wraps one AAC frame per call. Both build the payload in m_Packet behind room for the header,
 * which SendAll fills in for each channel. The codec register decides which of the two inputs is
 * sent.
 */
#include "simboard/RtpAudioPacketiserModel.h"

#include <mutex>

namespace SimBoard {

namespace {

constexpr size_t HEADER = 12;
// The low eight bits are free for the channel number, which SendAll adds.
constexpr uint32_t SSRC = 0x51524c00;
constexpr unsigned MAX_PAIRS = 8;
constexpr size_t ADTS_HEADER = 7;
constexpr size_t MAX_ACCESS_UNIT = 8191; // what the AU header's 13 bits hold
constexpr uint32_t AAC_FRAME_SAMPLES = 1024;
constexpr size_t MAX_PACKET_FRAMES = 192; // a millisecond at 192 kHz

} // namespace

// Before C++17 a static constexpr array needs this definition, since the range loops below bind a
// reference to it.
constexpr unsigned RtpAudioPacketiserModel::CHANNELS[];

RtpAudioPacketiserModel::RtpAudioPacketiserModel(FpgaWindowModel& window, RtpTxTable& transmit)
    : m_Window(window), m_Sender(transmit, SOURCE_PORT)
{
}

uint64_t RtpAudioPacketiserModel::Packets(unsigned channel) const
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    for (size_t i = 0; i < 2; ++i)
        if (CHANNELS[i] == channel)
            return m_Streams[i].packets;
    return 0;
}

bool RtpAudioPacketiserModel::Sends() const
{
    for (unsigned channel : CHANNELS)
        if (m_Sender.Sends(channel))
            return true;
    return false;
}

bool RtpAudioPacketiserModel::Reaches()
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    for (unsigned channel : CHANNELS)
        if (m_Sender.Reaches(channel))
            return true;
    return false;
}

void RtpAudioPacketiserModel::Push(const int32_t* samples, size_t frames, unsigned channels, unsigned rate)
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    if (channels == 0)
        return;
    const unsigned configuredRate = m_Window.Peek(SAMPLE_RATE_REG);
    // A rate set in the register wins over the caller's.
    const unsigned sampleRate = configuredRate ? configuredRate : rate;
    // A packet lasts 1 ms or 125 microseconds: at 48 kHz that is 48 or 6 frames.
    const size_t packetFrames = m_Window.Peek(INTERVAL_REG) == 1 ? sampleRate / 1000 : sampleRate / 8000;
    const unsigned pairs = m_Window.Peek(PAIRS_REG);
    const unsigned outChannels = 2 * (pairs == 0 ? 1 : pairs > MAX_PAIRS ? MAX_PAIRS : pairs);
    // Leftover samples are interleaved for the old channel count and would be misread under the
    // new one.
    if (channels != m_PendingChannels) {
        m_Pending.clear();
        m_PendingChannels = channels;
    }
    // A rate the packetiser does not carry sends nothing and keeps nothing.
    if (packetFrames == 0 || packetFrames > MAX_PACKET_FRAMES) {
        m_Pending.clear();
        return;
    }
    m_Pending.insert(m_Pending.end(), samples, samples + frames * channels);
    const bool compressed = m_Window.Peek(CODEC_TYPE_REG) == CODEC_COMPRESSED;
    size_t at = 0;
    // With 48-frame packets, 100 frames make two packets and 4 frames stay for the next call.
    while ((m_Pending.size() - at) / channels >= packetFrames) {
        // In compressed mode the samples are still used up and the clock runs on, so PCM resumes
        // later without old samples or a standstill in time.
        if (!compressed)
            SendPacket(m_Pending.data() + at, packetFrames, channels, outChannels);
        at += packetFrames * channels;
        m_Timestamp += static_cast<uint32_t>(packetFrames);
    }
    // Erasing once after the loop avoids moving the rest of the buffer for each packet.
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<std::ptrdiff_t>(at));
}

// Inside the window model's lock.
void RtpAudioPacketiserModel::SendPacket(const int32_t* samples, size_t frames, unsigned inChannels,
                                         unsigned outChannels)
{
    // The zero fill makes output channels without an input silent. Input channels beyond
    // outChannels are left out.
    m_Packet.assign(HEADER + frames * outChannels * BYTES_PER_SAMPLE, 0);
    uint8_t* out = m_Packet.data() + HEADER;
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < outChannels; ++c, out += BYTES_PER_SAMPLE) {
            if (c >= inChannels)
                continue;
            // The top 24 bits go out big-endian: 0x12345678 is sent as 12 34 56.
            const uint32_t s = static_cast<uint32_t>(samples[f * inChannels + c]);
            out[0] = static_cast<uint8_t>(s >> 24);
            out[1] = static_cast<uint8_t>(s >> 16);
            out[2] = static_cast<uint8_t>(s >> 8);
        }
    SendAll(m_Timestamp, false);
}

void RtpAudioPacketiserModel::PushCompressed(const uint8_t* adts, size_t size)
{
    std::lock_guard<FpgaWindowModel> hold(m_Window);
    // An ADTS frame starts with twelve set bits; anything else is dropped without a packet.
    if (m_Window.Peek(CODEC_TYPE_REG) != CODEC_COMPRESSED || size < ADTS_HEADER || adts[0] != 0xFF ||
        (adts[1] & 0xF0) != 0xF0)
        return;
    // Without protection_absent a 16-bit CRC follows the header.
    const size_t header = (adts[1] & 0x01) ? ADTS_HEADER : ADTS_HEADER + 2;
    // A frame with nothing after its header is refused too.
    if (size <= header || size - header > MAX_ACCESS_UNIT)
        return;
    const size_t unit = size - header;
    m_Packet.assign(HEADER + 4, 0);
    m_Packet[HEADER + 1] = 16; // AU-headers-length in bits
    // The size fills the upper 13 bits and the index, 0, the lower three. For 300 bytes that is
    // 300 << 3 = 0x0960, sent as 09 60.
    m_Packet[HEADER + 2] = static_cast<uint8_t>(unit >> 5);
    m_Packet[HEADER + 3] = static_cast<uint8_t>(unit << 3);
    m_Packet.insert(m_Packet.end(), adts + header, adts + size);
    // The marker is set because each packet holds a complete access unit.
    SendAll(m_CompressedTimestamp, true);
    m_CompressedTimestamp += AAC_FRAME_SAMPLES;
}

// Inside the window model's lock.
void RtpAudioPacketiserModel::SendAll(uint32_t timestamp, bool marker)
{
    for (size_t i = 0; i < 2; ++i) {
        if (!m_Sender.Sends(CHANNELS[i]))
            continue;
        Stream& stream = m_Streams[i];
        // The channels share one payload; just the header is rewritten before each send, as
        // sequence and SSRC differ.
        uint8_t* h = m_Packet.data();
        const uint32_t ssrc = SSRC | CHANNELS[i];
        // RTP version 2, without padding, extension or contributing sources.
        h[0] = 0x80;
        h[1] = static_cast<uint8_t>(PAYLOAD_TYPE | (marker ? 0x80 : 0));
        h[2] = static_cast<uint8_t>(stream.sequence >> 8);
        h[3] = static_cast<uint8_t>(stream.sequence);
        for (int b = 0; b < 4; ++b) {
            h[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
            h[8 + b] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
        }
        // The number moves on even if the send fails, so a receiver sees a gap; packets counts
        // successes only.
        ++stream.sequence;
        if (m_Sender.Send(CHANNELS[i], m_Packet.data(), m_Packet.size()))
            ++stream.packets;
    }
}

} // namespace SimBoard
