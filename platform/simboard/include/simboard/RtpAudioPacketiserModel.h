#pragma once
// The FPGA's packetiser of the IPMX PCM audio streams, as a device model on
// the FPGA window: the audio the PCM capture takes from the unit's input
// (PcmCaptureModel's blocks) is sent as AES67 / ST 2110-30 style RTP, L24
// (24-bit samples, most significant byte first, the channels of a sample
// interleaved in order, channel 1 first), payload type 97 (as the unit's
// SDP files say), the time stamp counting samples, on each of the two audio
// transmit channels that has a destination (RtpSender; channel 1, the audio
// of IP group 1, and channel 4, that of IP group 2), from port 5004.
//
// The format is the one the audio controller writes into the transmitted
// audio parameters: the sample rate in Hz (0x91324; 0 counts as the
// capture's rate), the packet time (0x9132c: 1 one millisecond, else 125
// microseconds) and the number of stereo pairs (0x91334: 0 counts as 1);
// channels beyond those captured carry silence.
//
// While the codec type of the transmitted audio (0x9168c) is 2 (compressed)
// no PCM is sent: the channels carry instead the ADTS packets the FPGA
// reads from the compressed-audio ring (PushCompressed, from
// AudioRingReaderModel), as RFC 3640 AAC-hbr (one access unit a packet
// without its ADTS header, behind a 16-bit AU-header-length of 16 and an
// AU header of a 13-bit size and a 3-bit index 0; marker set; the time
// stamp counting 1024 samples an access unit), payload type 97.
//
// Thread-safe: Push runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"
#include "simboard/RtpSender.h"
#include "simboard/RtpTxTable.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace SimBoard {

class RtpAudioPacketiserModel {
public:
    static constexpr unsigned SAMPLE_RATE_REG = 0x91324;
    static constexpr unsigned INTERVAL_REG = 0x9132c;
    static constexpr unsigned PAIRS_REG = 0x91334;
    static constexpr unsigned CODEC_TYPE_REG = 0x9168c;
    static constexpr unsigned CODEC_COMPRESSED = 2;
    static constexpr unsigned CHANNELS[] = {1, 4};
    static constexpr uint8_t PAYLOAD_TYPE = 97;
    static constexpr uint16_t SOURCE_PORT = 5004;
    static constexpr size_t BYTES_PER_SAMPLE = 3;

    RtpAudioPacketiserModel(FpgaWindowModel& window, RtpTxTable& transmit);
    RtpAudioPacketiserModel(const RtpAudioPacketiserModel&) = delete;
    RtpAudioPacketiserModel& operator=(const RtpAudioPacketiserModel&) = delete;

    // A block of captured audio: frames of channels interleaved signed
    // 32-bit samples at rate Hz.
    void Push(const int32_t* samples, size_t frames, unsigned channels, unsigned rate);
    // An ADTS packet of the compressed-audio ring.
    void PushCompressed(const uint8_t* adts, size_t size);
    // Packets sent so far on a transmit channel.
    uint64_t Packets(unsigned channel) const;
    // Whether a transmit channel of the audio has a destination now, and
    // whether the audio would leave on one now (RtpSender::Reaches: a
    // destination this unit may send to, with a route there).
    bool Sends() const;
    bool Reaches();

private:
    struct Stream {
        uint16_t sequence = 0;
        uint64_t packets = 0;
    };
    void SendPacket(const int32_t* samples, size_t frames, unsigned inChannels, unsigned outChannels);
    // Sends m_Packet (its header filled here) on every channel with a destination.
    void SendAll(uint32_t timestamp, bool marker);

    FpgaWindowModel& m_Window;
    RtpSender m_Sender;
    Stream m_Streams[2];
    std::vector<int32_t> m_Pending; // captured frames not yet sent, interleaved
    unsigned m_PendingChannels = 0;
    uint32_t m_Timestamp = 0;       // of the first pending frame
    uint32_t m_CompressedTimestamp = 0;
    std::vector<uint8_t> m_Packet;
};

} // namespace SimBoard
