#pragma once
// The transmitter's JPEG XS encoder front: turns the encoder controller's
// settings into one configuration of the FPGA JPEG XS encoder core and
// reads the core's rates back as the encoder status. Pixels never pass
// through the processor.
//
// No thread and no framework group of its own: the controller calls the
// setters on the data engine's thread and CommitConfig and GetStatus on the
// schedule's; the settings are shared under the settings lock, and a commit
// works on a copy of them. SetState has no effect (the core is always
// programmed); SetInputTimingStd stores without marking. The destructor
// leaves the core as it is.

#include "codecs/CodecSettings.h"
#include "codecs/VideoEncoder.h"
#include "hal/IpmxFpgaHal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace log4cpp { class Category; }

// Weighting of the encoder's rate allocation.
enum IpmxCompressionWeight_e : uint32_t {
    IPMX_COMPRESSION_WEIGHT_NONE = 0,
    IPMX_COMPRESSION_WEIGHT_VISUAL = 1,
    IPMX_COMPRESSION_WEIGHT_PSNR = 2,
    IPMX_COMPRESSION_WEIGHT_UNKNOWN = 3,
};

class IpmxEncoder : public VideoEncoder {
public:
    // Core codes of the JPEG XS profiles and of the level and sublevel used.
    static constexpr uint16_t PROFILE_HIGH_420_12 = 0x4240;
    static constexpr uint16_t PROFILE_HIGH_444_12 = 0x4a40;
    static constexpr unsigned char LEVEL_4K_2 = 0x24;
    static constexpr unsigned char SUBLEVEL_4BPP = 0x06;
    // Code-stream profiles of the core.
    static constexpr uint32_t CS_PROFILE_FIP = 60;
    static constexpr uint32_t CS_PROFILE_FIP_EC = 62;
    static constexpr uint32_t CS_PROFILE_HIGH = 75;
    // Status 1 (running) from this output rate on, bit/s.
    static constexpr uint32_t RUNNING_MIN_BITRATE = 400000;
    // A measured output clock is reported once it moves by more than this, Hz.
    static constexpr uint32_t CLOCK_TOLERANCE = 4095;

    explicit IpmxEncoder(IpmxFpgaHal& hal);

    void SetState(bool enabled) override;
    void SetCodec(VideoCodec_e codec) override;
    void SetInputChromaFormat(VideoChromaFormat_e chroma) override;
    void SetInputColorDepth(VideoColorDepth_e depth) override;
    void SetColorMode(VideoColorMode_e mode) override;
    void SetChromaFormat(VideoChromaFormat_e chroma) override;
    void SetColorDepth(VideoColorDepth_e depth) override;
    void SetBitrateMode(VideoBitrateMode_e mode) override;
    void SetBitsPerPixel(VideoBpp_e bpp) override;
    void SetBitrate(int mbps) override;
    void SetInputFormat(DisplayType_e format) override;
    void SetInputTimingStd(VideoTimingStandard_e standard) override;
    void SetInputColorimetery(Colorimetry_e colorimetry) override;
    void SetFormatMode(ModeAutoManual_e mode) override;
    void SetManualFormat(DisplayType_e format) override;
    void GetStatus(Status_t& status) override;
    // Resets the core and programs it anew when a setting changed.
    void CommitConfig() override;

    // Resets the core; the next commit programs it again.
    void Stop();

    // 0 visual for weight 1, 1 PSNR for weight 2; other weights are
    // logged as errors and give 0.
    uint32_t GetTranslateWeightType(IpmxCompressionWeight_e weight);
    // 75 for codec 3, else 60.
    static uint32_t GetTranslateCsProfile(VideoCodec_e codec);
    // High420.12 for 4:2:0, else High444.12 (chroma 0 and 5 logged as errors).
    uint16_t GetProfile(VideoChromaFormat_e chroma);
    // Always level 4k-2, sublevel 4 bpp.
    static uint16_t GetLevel(double bitsPerPixel, DisplayType_e format);
    // The names of the tables; "4k-2" / "Sublev4bpp" for codes not in them.
    static std::string GetLevelString(unsigned char level);
    static std::string GetSubLevelString(unsigned char sublevel);
    // "High420.12" for 4:2:0, "High444.12" for RGB, 4:2:2 and 4:4:4, else
    // empty (chroma 0 and 5 logged as errors).
    std::string GetProfileString(VideoChromaFormat_e chroma);
    // The measured pixel clock of the sent video, kept until it moves by
    // more than CLOCK_TOLERANCE (one value for every encoder).
    unsigned GetOutputMeasuredClock();
    void PrintConfig(const IpmxFpgaHal::EncoderConfig_t& config);

    static const std::map<unsigned char, std::string> m_LevelTable;
    static const std::map<unsigned char, std::string> m_SubLevelTable;

private:
    // The settings a commit works from; the setters write them under the
    // settings lock.
    struct Settings_t {
        VideoCodec_e codec = VIDEO_CODEC_NONE;
        CodecFormat_t format;
        VideoBitrateMode_e bitrateMode = VIDEO_BITRATE_MODE_NONE;
        VideoBpp_e bpp = VIDEO_BPP_NONE;
        Colorimetry_e colorimetry = COLORIMETRY_NONE;
        int bitrate = 10; // Mbit/s
    };

    // Logs chroma 0 and 5 as invalid, in the name of the function.
    void CheckChroma(const char* function, VideoChromaFormat_e chroma);

    IpmxFpgaHal& m_Hal;
    log4cpp::Category& m_Logger;

    const IpmxCompressionWeight_e m_Weight = IPMX_COMPRESSION_WEIGHT_VISUAL;

    mutable std::mutex m_SettingsLock;
    Settings_t m_Settings; // under m_SettingsLock
    bool m_Changed = false; // under m_SettingsLock

    static std::atomic<uint32_t> s_LastOutputClock;
};
