#pragma once
// The FPGA's IPMX media block: the JPEG XS encoder and decoder cores (reset,
// configuration through the core driver, status), the RTP timestamp cadence
// of the sent video, the codec-unit video paths, the IPMX audio paths and
// the two CPU mailboxes (RTCP media-information buffers, HDR metadata).
//
// Mailbox and driver sequences run under one hold of the register window;
// the core resets sleep 300 ms and are not held across their sleeps.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"
#include "zq/Slice.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

// RTP payload type of the codec-unit stream (96 AVC, 97 HEVC).
enum RtpPayloadType_e : uint32_t {
    RTP_PAYLOAD_TYPE_AVC = 96,
    RTP_PAYLOAD_TYPE_HEVC = 97,
};

class IpmxFpgaHal {
public:
    // Words of one RTCP buffer and of the HDR buffers.
    static constexpr unsigned RTCP_BUFFER_WORDS = 64;
    static constexpr unsigned HDR_BUFFER_WORDS = 64;
    // Received HDR packets start at this word of the receive buffer.
    static constexpr unsigned HDR_RX_FIRST_WORD = 3;
    // The pre-header byte count register has 8 bits.
    static constexpr unsigned MAX_PRE_HEADER_WORDS = 63;

    struct EncoderConfig_t {
        uint32_t width = 3840;
        uint32_t height = 2160;
        uint32_t colorMode = 1;  // 0 RGB, 1 4:2:2, 2 4:2:0, 8 4:4:4
        uint32_t colorDepth = 10; // bits per component
        uint32_t budget = 0;     // bytes per frame
        uint32_t weightType = 0; // 0 visual, 1 PSNR
        uint32_t csProfile = 60; // 60 FIP, 62 FIP EC, 75 high
        uint16_t profile = 0x4a40;
        uint16_t level = 0x2403;
        ZQ::CSlice<unsigned int> preHeader;
    };

    struct DecoderConfig_t {
        uint32_t width = 3840;
        uint32_t height = 2160;
        uint32_t frameRate = 60; // whole frames per second
        uint8_t shift = 0;
        uint16_t optionWord = 0;
        uint8_t optionByte = 11;
    };

    struct DecoderStatus_t {
        uint32_t width;
        uint32_t height;
        uint16_t colorDepth;
        uint32_t chromaWord; // bits 3-0 chroma code, bit 5 code-stream variant
        uint32_t coreWord;
        uint32_t frameTiming;
        uint32_t inputRate;  // bit/s
        uint32_t pixelRate;
        uint32_t errorFlag;
        uint32_t errorCounter;
        bool valid;
    };

    struct EncoderStatus_t {
        uint32_t inputRate;
        uint32_t outputRate;
    };

    explicit IpmxFpgaHal(IMemAdapter& mem);

    // Core resets (300 ms each).
    void ResetTicoXsEncoder();
    void ResetTicoXsDecoder();

    // Configures and starts a core. False (nothing written) for a set-up the
    // core cannot take: a pre-header over MAX_PRE_HEADER_WORDS words, or a
    // picture or budget the encoder refuses.
    bool ConfigTicoXsEncoder(const EncoderConfig_t& config);
    bool ConfigTicoXsDecoder(const DecoderConfig_t& config);
    bool GetTicoXsDecoderStatus(DecoderStatus_t& status) const;
    unsigned GetTicoXsEncoderStatus(EncoderStatus_t& status) const;
    unsigned GetVcuEncoderStatus(EncoderStatus_t& status) const;
    void SetPixelsPerline(unsigned pixels);

    // Video paths.
    void SetVideoTimestampIpmxOutput(VideoFrameRate_e rate);
    void SetJpegVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetVcuVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    void SetVcuVideoOutDelay(unsigned delay);
    void SetVcuTxRtpPayloadType(RtpPayloadType_e type);
    void SetVcuRxRtpPayloadType(RtpPayloadType_e type);
    void SetVideoInputSelection(unsigned which, unsigned value);
    void SetVideoOutputSelection(unsigned value);
    unsigned GetVideoTxClock() const;
    // 0 when the FPGA holds no valid RTCP video clock.
    unsigned GetRtcpVideoClock() const;

    // IPMX audio.
    void SetAudioIpmxOutput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5);
    void SetAudioIpmxInput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5);
    void SetAudioIpmxOutputVolume(unsigned char volume);
    void SetAudioIpmxOutputCodecType(unsigned type);
    void SetAudioIpmxInputSeletion(unsigned selection);
    void SetAudioClockRcvChannel(unsigned channel);
    void SetAudioOutputMute(bool mute);
    void SetSecondAudioOutputEnable(bool enable);
    AudioMode_e GetAudioMode() const;
    unsigned GetAudioTxSampleRate() const;

    // Mailboxes. 0 done; -1 refused (nothing written or read) when the words
    // do not fit the buffer: more than RTCP_BUFFER_WORDS per RTCP buffer (a
    // word index past it would land in the next buffer), a buffer index
    // that does not fit the address register, or past the HDR buffers.
    int WriteRtcpCpuData(unsigned buffer, ZQ::CSlice<unsigned int> words);
    int ReadRtcpCpuData(unsigned buffer, ZQ::CSlice<unsigned int>& words);
    void SetRtcpTxOverRide(bool on);
    int WriteHdrCpuData(const ZQ::CSlice<unsigned int>& words);
    int ReadHdrCpuData(ZQ::CSlice<unsigned int>& words);

private:
    unsigned Read(unsigned offset) const;
    void WriteTimingBlock(unsigned offset, const IpmxCommon::VideoTimingInfo_t& timing);

    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
