#pragma once
// The SDP text model: a session record with video and audio media records,
// rendered as RFC 4566 text (CR LF, standard line order) describing SMPTE
// ST 2110 streams, and parsed back from an uploaded text.

#include "dlv/PictureInfo.h"

#include <string>
#include <utility>
#include <vector>

namespace Dlv {

class Sdp {
public:
    // Sampling names of ST 2110-20, by position.
    enum Sampling_e : int {
        SAMPLING_YCBCR_444 = 0, SAMPLING_YCBCR_422 = 1, SAMPLING_YCBCR_420 = 2, SAMPLING_CLYCBCR_444 = 3,
        SAMPLING_CLYCBCR_422 = 4, SAMPLING_CLYCBCR_420 = 5, SAMPLING_ICTCP_444 = 6, SAMPLING_ICTCP_422 = 7,
        SAMPLING_ICTCP_420 = 8, SAMPLING_RGB = 9, SAMPLING_XYZ = 10, SAMPLING_KEY = 11,
    };
    // Colorimetry names of ST 2110-20, by position.
    enum Colorimetry_e : int {
        COLORIMETRY_BT601 = 0, COLORIMETRY_BT709 = 1, COLORIMETRY_BT2020 = 2, COLORIMETRY_BT2100 = 3,
        COLORIMETRY_ST2065_1 = 4, COLORIMETRY_ST2065_3 = 5, COLORIMETRY_UNSPECIFIED = 6,
    };
    // Channel counts of an L24 stream: code 1 is two channels.
    enum AudioChannelCount_e : int {
        AUDIO_CHANNEL_COUNT_1 = 0, AUDIO_CHANNEL_COUNT_2 = 1, AUDIO_CHANNEL_COUNT_4 = 2,
        AUDIO_CHANNEL_COUNT_6 = 3, AUDIO_CHANNEL_COUNT_8 = 4, AUDIO_CHANNEL_COUNT_16 = 5,
    };
    // Packet times of an audio stream (the first entry of an audio record's
    // code list): 0 is 0.125 ms, 1 is 0.25 ms, 2 is 1 ms.
    enum AudioPacketTime_e : int { AUDIO_PTIME_125US = 0, AUDIO_PTIME_250US = 1, AUDIO_PTIME_1MS = 2 };

    struct SessionInfo_t {
        std::string userName = "-";
        std::string sessionId;
        std::string sessionVersion = "0";
        int addressCode = -1;             // 0 IPv4 origin; any other value also writes IP4
        std::string originAddress;
        std::string sessionName = "-";
        std::string information;          // i= line when not empty
        std::string startTime = "0";
        std::string stopTime = "0";
        int furtherCode = -1;             // carried, not rendered
        std::vector<std::pair<std::string, std::string>> attributes; // a=name:value session lines
    };

    struct VideoInfo_t {
        std::string encoding = "raw";            // rtpmap name: "raw", "jxsv", "H264", "smpte291"
        std::string port;
        std::string payloadType;
        std::string destination;
        std::string ttl;
        std::string source;
        int sampling = SAMPLING_YCBCR_422;       // Sampling_e
        std::string depth;
        std::string width;
        std::string height;
        std::string exactFrameRate;
        int colorimetry = COLORIMETRY_BT709;     // Colorimetry_e
        bool hdr = false;                        // TCS=PQ, else TCS=SDR
        int addressCode = 0;                     // 0 IPv4
        bool localMacRefClock = true;            // ts-refclk:localmac=, else ts-refclk:ptp=
        std::string refClock;                    // MAC in any common form, or the PTP clock text
        std::string interlace;                   // "interlace" or empty
        std::string segmented;                   // "segmented" or empty
        std::string text1, text2;                // carried, not rendered
        unsigned long pathIndex = 0;             // 0 path 1, 1 path 2
        std::string marker;                      // carried, not rendered
        std::string pixelClock, vTotal, hTotal;  // carried, not rendered
        std::vector<int> codes;                  // carried, not rendered
        int lastCode = 0;                        // carried, not rendered
    };

    struct AudioInfo_t {
        std::string port;
        std::string payloadType;
        std::string destination;
        std::string ttl;
        std::string source;
        int sampleRateCode = 1;                  // 1 48000 Hz (the only rate written)
        int depthCode = 1;                       // 1 L24 (the only depth written)
        AudioChannelCount_e channelCount = AUDIO_CHANNEL_COUNT_2;
        std::vector<int> packetTimes;            // AudioPacketTime_e; the first is written, none -> 1 ms
        std::string text;                        // carried, not rendered
        int code = 0;                            // carried, not rendered
        bool localMacRefClock = true;
        std::string refClock;
        unsigned long pathIndex = 0;
        std::vector<int> channelOrder;           // carried, not rendered
    };

    Sdp() = default;
    explicit Sdp(const SessionInfo_t& session) : m_Session(session) {}

    // With redundancy on, a message of exactly two media descriptions groups
    // them as duplicates (RFC 7104): "a=group:DUP primary secondary" and a
    // "mid" on each.
    void SetRedundancy(bool on) { m_Redundancy = on; }
    bool GetRedundancy() const { return m_Redundancy; }
    void AddVideoInfo(const VideoInfo_t& info) { m_Video.push_back(info); }
    void AddAudioInfo(const AudioInfo_t& info) { m_Audio.push_back(info); }
    const std::vector<VideoInfo_t>& GetVideoInfos() const { return m_Video; }
    const std::vector<AudioInfo_t>& GetAudioInfos() const { return m_Audio; }

    // The session with every record, with the video records, with the audio records.
    std::string GetMessage() const;
    std::string GetVideoMessage() const;
    std::string GetAudioMessage() const;

    // Replaces the records with those of an SDP text: for each video or audio
    // description its port, destination (from c=, else from the source
    // filter) and path index (its position among descriptions of its kind).
    // False when the text does not parse.
    bool Parse(const std::string& text);

    // "60", "60000/1001", "0" without a rate.
    static std::string TranslateFrameRate(const PictureInfo_t& info);
    static std::string GetInterlace(const PictureInfo_t& info);
    static std::string GetSegmented(const PictureInfo_t& info);
    // "AA-BB-CC-DD-EE-FF" (RFC 7273) from a MAC in colon, hyphen or bare form.
    static std::string FormatLocalMac(const std::string& mac);

private:
    std::string Render(bool video, bool audio) const;

    SessionInfo_t m_Session;
    std::vector<VideoInfo_t> m_Video;
    std::vector<AudioInfo_t> m_Audio;
    std::vector<std::string> m_Ancillary; // no ancillary records are made yet
    bool m_Redundancy = false;
};

} // namespace Dlv
