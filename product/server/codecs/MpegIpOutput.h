#pragma once
// The encoder's access units as an MPEG transport stream over UDP, muxed by
// libavformat ("mpegts", one video stream, datagrams of seven 188-byte
// packets at a constant mux rate 2 Mbit/s above the video bit rate). Time
// stamps stay increasing across the 33-bit wrap of the MPEG clock
// (MpegTimeStamps). Each packet carries the unit's presentation and decode
// time. A stream opened
// after an earlier one (a rebuilt pipeline) sets the discontinuity indicator
// on the first packet of each PID, as its continuity counters begin anew.
//
// Only "udp://host:port[?options]" is opened, and libavformat may use no
// other protocol for it. The owner configures and opens the output before
// the engine starts and closes it after the engine has drained, so access
// units (the codec library's callback thread) never meet an open or close.

#include "dlv/AccessUnit.h"
#include "dlv/VideoEncoder.h"
#include "zq/Uncopyable.h"

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVFormatContext;
namespace log4cpp { class Category; }

// The time stamps of the units as the output writes them (90 kHz). Decode
// times increase from unit to unit, so they tell a wrap of the 33-bit clock
// (a step back of more than 2^32 - 1) from a small step back, which is
// written as it is; each wrap adds PTS_LOOP_VALUE to the offset of every
// later time stamp. A presentation time may step back (B pictures): it takes
// the offset of its decode time, or one wrap more when it wrapped first.
class MpegTimeStamps {
public:
    static constexpr uint64_t PTS_LOOP_VALUE = 0x1FFFFFFFFull;

    // Moves a unit's times; true when its decode time wrapped.
    bool Place(uint64_t& pts, uint64_t& dts);

private:
    uint64_t m_LastDts = 0;
    uint64_t m_Offset = 0;
};

class MpegIpOutput : private ZQ::CUncopyable {
public:
    // Added to the time-stamp offset at each wrap of the 33-bit clock.
    static constexpr uint64_t PTS_LOOP_VALUE = MpegTimeStamps::PTS_LOOP_VALUE;
    static constexpr const char* PACKET_SIZE = "1316";
    static constexpr uint64_t MUX_RATE_MARGIN = 2000000;

    MpegIpOutput();
    ~MpegIpOutput();

    void Configure(const Dlv::VideoEncoder::VideoEncoderConfig_t& config, AVCodecID codecId);
    // 0 when the muxer is open on the URL, −1 (with an error line) when not.
    int OpenOutput(const std::string& url);
    // One packet per access unit while open.
    void ReceiveAccessUnit(const Dlv::VideoAccessUnit& unit);
    // Writes the trailer and releases the muxer; 0.
    int CloseOutput();

    // "udp://" followed by a host, ":" and a port from 1 to 65535, and
    // optionally "?" and UDP options.
    static bool IsUdpUrl(const std::string& url);

private:
    bool NeedsFile() const;
    void FreeContext();

    log4cpp::Category& m_Logger;
    AVFormatContext* m_Context = nullptr;
    AVCodecID m_CodecId = AV_CODEC_ID_H264;
    Dlv::VideoEncoder::VideoEncoderConfig_t m_Config;
    MpegTimeStamps m_TimeStamps;
    bool m_Open = false;
    // A muxer was open before: the next one's first packets mark the break.
    bool m_Reopened = false;
};
