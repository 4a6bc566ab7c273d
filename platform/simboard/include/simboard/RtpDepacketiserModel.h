#pragma once
// The FPGA's RTP receive side, as a device model on the FPGA window: the
// receive filter table and the depacketiser behind it, fed by what the
// kernel delivers.
//
// Filter table: on the 0 -> 1 edge of the receive strobe (0x90340) the
// entry's words (0x90348 enable bit 31 and channel in bits 30-12, 0x90350
// and 0x90354 the destination address and port) are latched for the NIC in
// 0x90310. For each enabled entry of a media channel (0 to 5: video, audio
// and data of IP group 1, then of IP group 2) with an address and a port,
// the model holds a UDP socket bound to that destination address and port.
// It joins nothing itself: the memberships and source filters the unit's
// IPMX inputs hold decide what the kernel delivers, as on the board. It
// opens sockets only while the link gate is open (sys/LinkGate.h).
//
// Status, from the packets seen: a channel is connected (0x90378 bit 31 for
// the channel in 0x90374) while a packet arrived within the last second;
// the activity count (0x92094 for the channel in 0x92090) is the number of
// packets of the last whole second and the continuity count (0x920a8) the
// sequence gaps since it was last cleared (0x920a4 written 1); the JPEG XS
// decoder core's input rate (0x918a4, in units of 64 bit/s) is the rate of
// channel 0 over the last second, and its valid flag (0x91898) reads 1
// while channel 0 is connected. No packet, no rate.
//
// Channel 3 (IP group 2's video) carries AVC (payload type 96, RFC 6184) or
// HEVC (97, RFC 7798): its payloads are turned back into an Annex B stream
// and each access unit (up to the marker bit), followed by UNIT_END_ZEROS
// zero bytes (trailing zeros of the byte stream, which tell the codec unit
// the unit is whole), is queued into the compressed-video receive ring;
// while the ring is more than
// RING_BACKLOG_BLOCKS behind, units are dropped as the FPGA drops them.
//
// Channel 0 (IP group 1's video) carries JPEG XS (RFC 9134, RtpJpegXs.h):
// each frame's codestream, once its last packet arrived whole, goes to the
// JPEG XS decoder core's model.
//
// The audio channels (1 and 4, the audio of IP group 1 and 2) carry PCM as
// L24 or L16 (24- or 16-bit samples, most significant byte first, channels
// interleaved), or compressed audio as RFC 3640 AAC-hbr. The channel that
// the audio input selection (0x91e88: 0 IP group 1, else 2) names is taken
// as the receive audio source (0x906c8) says:
// - 5 (IPMX compressed): each access unit, behind the ADTS header the audio
//   decoder's settings describe (0x91e90 on: ID, layer, protection absent,
//   profile, sampling frequency index, channel configuration, a word each),
//   is queued into the compressed-audio receive ring (AudioRingWriterModel)
//   while it is enabled: at most 8 blocks wait for the reader (which clears
//   a longer backlog), and while 64 frames are held back the new ones are
//   dropped;
// - else: the PCM is played (PcmPlaybackModel::Play) with the received
//   audio parameters the audio controller wrote: the sample rate in Hz
//   (0x91b14; 0 counts as 48000) and the number of stereo pairs (0x91b20; 0
//   counts as 1). The sample width is the stream's: the payload bytes of a
//   packet over the time stamp's step to the next one, over the channels
//   (2 or 3); until a step shows it nothing is played. While the output is
//   muted (0x91b90 = 1) silence is played.

// Thread-safe. The receive thread takes the window's lock for short
// moments; register hooks run under the window's lock.

#include "simboard/AudioRingWriterModel.h"
#include "simboard/FpgaWindowModel.h"
#include "simboard/JpegXsDecoderModel.h"
#include "simboard/PcmPlaybackModel.h"
#include "simboard/RtpUnpack.h"
#include "simboard/StreamRingWriterModel.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace SimBoard {

class RtpDepacketiserModel {
public:
    static constexpr unsigned RX_NIC = 0x90310;
    static constexpr unsigned RX_STROBE = 0x90340;
    static constexpr unsigned RX_ENTRY = 0x90344;
    static constexpr unsigned RX_WORD1 = 0x90348;
    static constexpr unsigned RX_WORD3 = 0x90350;
    static constexpr unsigned RX_WORD4 = 0x90354;
    static constexpr unsigned RX_STATUS_CHANNEL = 0x90374;
    static constexpr unsigned RX_STATUS = 0x90378;
    static constexpr unsigned RX_CHANNEL_INDEX = 0x92090;
    static constexpr unsigned RX_ACTIVITY = 0x92094;
    static constexpr unsigned RX_CONTINUITY_CLEAR = 0x920a4;
    static constexpr unsigned RX_CONTINUITY = 0x920a8;
    static constexpr unsigned DECODER_VALID = 0x91898;
    static constexpr unsigned DECODER_INPUT_RATE = 0x918a4;
    static constexpr unsigned MEDIA_CHANNELS = 6;
    static constexpr unsigned JPEG_XS_CHANNEL = 0;
    static constexpr unsigned AVC_HEVC_CHANNEL = 3;
    static constexpr unsigned AUDIO_CHANNELS[] = {1, 4};
    static constexpr unsigned AUDIO_SELECT = 0x91e88;
    static constexpr unsigned AUDIO_SAMPLE_RATE = 0x91b14;
    static constexpr unsigned AUDIO_PAIRS = 0x91b20;
    static constexpr unsigned AUDIO_MUTE = 0x91b90;
    static constexpr unsigned AUDIO_SOURCE = 0x906c8;
    static constexpr unsigned AUDIO_SOURCE_COMPRESSED = 5;
    static constexpr unsigned ADTS_HEADER = 0x91e90;
    static constexpr unsigned RING_BACKLOG_BLOCKS = 8192;
    static constexpr unsigned UNIT_END_ZEROS = 4;

    // An entry of the filter table.
    struct Entry {
        unsigned nic = 0;
        bool enabled = false;
        unsigned channel = 0;
        unsigned destination = 0; // IPv4 address, host order
        unsigned port = 0;
    };

    // What a channel received.
    struct ChannelCounts {
        uint64_t packets = 0;
        uint64_t bytes = 0;       // RTP payload bytes
        uint64_t rate = 0;        // bit/s over the last whole second
        uint64_t accessUnits = 0; // queued into the receive ring (JPEG XS: frames to the decoder)
        uint64_t dropped = 0;     // access units dropped (ring behind)
    };

    // videoRing: where channel 3's stream goes, playback: where the
    // selected PCM audio goes, audioRing: where the selected compressed
    // audio goes (none: it is only counted), jpegXs: where channel 0's
    // frames go (none: they are only counted).
    RtpDepacketiserModel(FpgaWindowModel& window, StreamRingWriterModel* videoRing,
                         PcmPlaybackModel* playback = nullptr, AudioRingWriterModel* audioRing = nullptr,
                         JpegXsDecoderModel* jpegXs = nullptr);
    ~RtpDepacketiserModel();
    RtpDepacketiserModel(const RtpDepacketiserModel&) = delete;
    RtpDepacketiserModel& operator=(const RtpDepacketiserModel&) = delete;

    // The table's entries, by (NIC, entry).
    std::map<std::pair<unsigned, unsigned>, Entry> Entries() const;
    ChannelCounts Counts(unsigned channel) const;

private:
    struct Socket;
    struct Channel;

    void LatchRx();
    void Run();
    void Reconcile();
    void Receive(const Socket& socket, std::vector<uint8_t>& buffer);
    void Packet(unsigned channel, const uint8_t* data, size_t size);
    // frameBytes: of a PCM frame, as the stream's time stamps show (0: not known yet).
    void TakeAudio(unsigned channel, const RtpHeader& header, const uint8_t* payload, size_t frameBytes);
    void Roll();
    bool Rolling() const;
    void Wake();
    bool Connected(unsigned channel) const;

    FpgaWindowModel& m_Window;
    StreamRingWriterModel* const m_VideoRing;
    PcmPlaybackModel* const m_Playback;
    AudioRingWriterModel* const m_AudioRing;
    JpegXsDecoderModel* const m_JpegXs;
    unsigned m_RxStrobe = 0;
    std::map<std::pair<unsigned, unsigned>, Entry> m_Entries; // under the window's lock
    std::atomic<bool> m_EntriesChanged{true};
    std::atomic<bool> m_Running{true};

    mutable std::mutex m_Lock; // the channels' figures (taken after the window's lock, never before)
    std::vector<Channel> m_Channels;

    std::vector<Socket> m_Sockets; // the receive thread's own
    int m_Wake;                    // an eventfd: the table changed or the model ends
    std::thread m_Thread;
};

} // namespace SimBoard
