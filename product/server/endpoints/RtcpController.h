#pragma once
// The RTCP media-information blocks of the four IPMX streams: a sender report
// whose extension carries the reference clock, the media clock and a video
// or audio format block, one fixed-size buffer of words per FPGA RTCP
// channel (video: channel 0 for IP group 1, 3 for IP group 2; audio: 1 and 4).
//
// On a transmitter (unit mode 2) the controller follows the encoder output,
// audio and PTP reference-clock variables and rewrites the transmit buffer
// of every stream whose format changed. On a receiver (unit mode 1) it reads
// the four receive buffers every 100 ms, publishes the native format of the
// selected video and audio IP groups at ".1" in the decoder and audio groups
// and hands (display type, timing standard, RTCP video clock) to its
// subscribers. Any other mode does neither.
//
// Threads: HandleEvent runs on the engine's thread; the commit and the
// receive pass on the shared schedule, one at a time. The sender values and
// their changed flags sit under one mutex: the commit copies them under it
// and writes the FPGA outside it. No task of the controller runs after its
// destructor.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "zq/Delegate.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"
#include "zq/Slice.h"
#include "zq/Uncopyable.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IpmxFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class RtcpController : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    using Type = IpmxCommon::IpmxType_e;
    using StatusFunctor = ZQ::CFunctor<void(DisplayType_e, VideoTimingStandard_e, unsigned int)>;

    static constexpr unsigned VIDEO_WORDS = 51;
    static constexpr unsigned AUDIO_WORDS_GROUP1 = 37;
    static constexpr unsigned AUDIO_WORDS_GROUP2 = 38;
    static constexpr unsigned STATUS_PERIOD_MS = 100;
    static constexpr unsigned GROUPS = 2;

    // Words 28-50 of a video buffer.
    struct MediaVideoBlock_t {
        std::array<uint32_t, 23> words{};
    };
    // Words 28-32 of an audio buffer and the channel-order words.
    struct MediaAudioBlock_t {
        uint32_t blockWord = 0;
        uint32_t sampleRate = 0;
        uint32_t formatWord = 0;
        uint32_t measuredSampleRate = 0;
        uint32_t channelOrderCount = 0;
        std::shared_ptr<std::vector<uint32_t>> channelOrder = std::make_shared<std::vector<uint32_t>>();
    };
    // One buffer, decoded; freshly built it holds the template.
    struct RtcpParam_t {
        uint32_t header = 0;
        uint32_t ssrc = 0x1234;
        uint64_t ntpTimestamp = 0;
        uint32_t rtpTimestamp = 0;
        uint32_t packetCount = 0;
        uint32_t octetCount = 0;
        uint32_t extensionHeader = 0x5831002B;
        uint32_t changeWord = 0x01000000;
        std::array<uint32_t, 16> refClock{};
        std::array<uint32_t, 3> mediaClock{};
        MediaVideoBlock_t video;
        MediaAudioBlock_t audio = TemplateAudio();
        uint32_t codecWord = 0;
    };

    // What a group sends.
    struct Sender_t {
        DisplayType_e displayType = DISPLAY_TYPE_3840x2160P_6000;
        VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_YCBCR422;
        VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_10BIT;
        Colorimetry_e colorimetry = COLORIMETRY_BT709;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_NONE;
        uint32_t measuredClock = 0;
        bool videoChanged = false;
        AudioSampleRate_e sampleRate = AUDIO_SAMPLE_RATE_48000;
        AudioBitDepth_e bitDepth = AUDIO_BIT_DEPTH_24;
        AudioPacketInterval_e packetInterval = AUDIO_PACKET_INTERVAL_125US;
        uint32_t channelNumber = 2;
        uint32_t channelCount = 2;
        uint32_t measuredSampleRate = 48000;
        uint32_t channelLayout = 0;
        uint32_t sourceType = AUDIO_SOURCE_TYPE_I2S_PCM;
        uint32_t codecType = 0;
        uint32_t profile = 0;
        bool audioChanged = false;
        std::string ptpRefClock;
        std::string localMac;
    };

    // What a group receives.
    struct Received_t {
        DisplayType_e displayType = DISPLAY_TYPE_NONE;
        VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
        Colorimetry_e colorimetry = COLORIMETRY_NONE;
        VideoTimingStandard_e timingStandard = VIDEO_TIMING_STANDARD_NONE;
        uint32_t rtcpVideoClock = 0;
        uint32_t audioMode = 0;
        AudioSampleRate_e sampleRate = AUDIO_SAMPLE_RATE_48000;
        AudioBitDepth_e bitDepth = AUDIO_BIT_DEPTH_24;
        AudioPacketInterval_e packetInterval = AUDIO_PACKET_INTERVAL_125US;
        uint32_t channelNumber = 2;
        uint32_t channelCount = 2;
        uint32_t channelLayout = 0;
        uint32_t codecType = 0;
        uint32_t profile = 0;
    };

    RtcpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx);
    ~RtcpController() override;

    long SubscribeRtcpStatus(const StatusFunctor& functor);
    long UnSubscribeRtcpStatus(const StatusFunctor& functor);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // One block to or from the FPGA.
    void WritePacket(uint8_t index, Type type);
    void ReadPacket(uint8_t index, Type type, ZQ::CSlice<unsigned int>& out);

    // The blocks (group index 0 for IP group 1, 1 for IP group 2).
    RtcpParam_t GetRtcpParam(uint8_t index, Type type);
    static ZQ::CSlice<unsigned int> GetTranslateParamToBuffer(uint8_t index, Type type, RtcpParam_t& param);
    static RtcpParam_t GetTranslateBufferToParam(uint8_t index, Type type, ZQ::CSlice<unsigned int>& buffer);
    void ParsePacket(uint8_t index, Type type, ZQ::CSlice<unsigned int>& buffer);

    // Texts in words, the first byte in the most significant bits.
    static void GetTranslateStringToHexBuffer(const std::string& text, uint32_t* words, unsigned count);
    static std::string GetTranslateHexBufferToString(const uint32_t* words, unsigned count);
    static std::string GetTranslateChromaFormatToString(VideoChromaFormat_e chroma);
    static VideoChromaFormat_e GetTranslateStringToChromaFormat(const std::string& text);
    static std::string GetTranslateColorimetryToString(Colorimetry_e colorimetry);
    static Colorimetry_e GetTranslateStringToColorimetry(const std::string& text);
    static std::string GetAudioChannelOrderDataString(unsigned count);
    static std::string GetAudioChnLayoutToChnlOrderDataString(AudioChannelLayout_e layout);
    // True when the blocks differ.
    static bool CompareMediaVideoBlock(const MediaVideoBlock_t& a, const MediaVideoBlock_t& b);
    static bool CompareMediaAudioBlock(const MediaAudioBlock_t& a, const MediaAudioBlock_t& b);

    // The values last decoded for a group, and the values a group sends.
    Received_t GetReceived(uint8_t index) const;
    Sender_t GetSender(uint8_t index) const;

private:
    static MediaAudioBlock_t TemplateAudio();
    static std::string TextOf(const uint32_t* words, unsigned count);
    static unsigned BufferWords(uint8_t index, Type type);
    void BuildVideo(RtcpParam_t& param, const Sender_t& sender);
    void BuildAudio(uint8_t index, RtcpParam_t& param, const Sender_t& sender);
    void Follow(bool follow);
    void UpdateVars();
    void CommitConfig();
    void ScheduleCommit();
    void UpdateStatus();
    uint32_t ReadVar(const char* label, const char* inst) const;
    void Publish(const char* label, uint32_t value);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    IpmxFpgaHal& m_IpmxFpgaHal;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;

    ZQ::CEventSet m_Commits;
    ZQ::CSchedule::CEvent m_StatusEvent;

    mutable std::mutex m_SenderLock; // m_Sender
    std::array<Sender_t, GROUPS> m_Sender;
    mutable std::mutex m_ReceivedLock; // m_Received
    std::array<Received_t, GROUPS> m_Received;
    std::mutex m_BlockLock; // the last blocks written and their counters
    std::array<MediaVideoBlock_t, GROUPS> m_LastVideo;
    std::array<MediaAudioBlock_t, GROUPS> m_LastAudio;
    std::array<uint32_t, GROUPS> m_LastCodecWord{};
    std::array<uint8_t, GROUPS> m_VideoCounter{};
    std::array<uint8_t, GROUPS> m_AudioCounter{};

    ZQ::CDelegate<void(DisplayType_e, VideoTimingStandard_e, unsigned int)> m_RtcpStatus;
};
