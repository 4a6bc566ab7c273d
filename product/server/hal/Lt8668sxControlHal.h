#pragma once
// The HDMI / USB Type-C receiver bridge (LT8668SX at 0x43 on "/dev/i2c-1",
// reset line MIO 0): input selection, audio output mode, the input's format,
// hot-plug states, colorimetry, HDR metadata and InfoFrames, its EDID flash
// area and the start-up firmware update.
//
// Registers are paged (0xFF selects the page); page 0xE0 is the default page
// and every operation leaves the chip on it. Other pages are reached through
// the access window (0xEE = 1 on page 0xE0). Each operation holds the
// chip's lock "Lt8668sx" (recursive) for its whole sequence: the EDID
// library writes the flash and resets the chip on a thread of its own while
// the HDMI input reads and programs the chip on the shared schedule.

#include "common/MediaTypes.h"
#include "hal/LtChipAccess.h"
#include "hal/LtCommon.h"
#include "lontium/DataConvertor.h"
#include "zq/Mutex.h"
#include "zq/Slice.h"

#include <cstdint>
#include <map>
#include <string>

namespace log4cpp { class Category; }

class Lt8668sxControlHal {
public:
    static constexpr unsigned short LT8668SX_I2C_ADDR = 0x43;
    static constexpr unsigned LT8668SX_RESET_MIO = 0;
    static constexpr unsigned EDID_LENGTH = 256;
    // The speaker allocation of the status record when no input is detected.
    static constexpr AudioChannelLayout_e NO_INPUT_CHANNEL_LAYOUT = static_cast<AudioChannelLayout_e>(32);

    // Measured frame rates (hundredths of a frame per second, inclusive) that
    // count as one frame rate.
    struct FrameRateRange_t {
        uint64_t m_Min;
        uint64_t m_Max;
    };
    static const std::map<VideoFrameRate_e, FrameRateRange_t> m_FrameRateTable;

    struct Status_t {
        uint32_t m_ActiveWidth = 0;
        uint32_t m_ActiveHeight = 0;
        uint32_t m_TotalWidth = 0;
        uint32_t m_TotalHeight = 0;
        VideoFrameRate_e m_FrameRate = VIDEO_FRAME_RATE_NONE;
        VideoScanType_e m_ScanType = VIDEO_SCAN_TYPE_NONE;
        VideoChromaFormat_e m_ChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e m_ColorDepth = VIDEO_COLOR_DEPTH_NONE;
        AudioSourceType_e m_AudioSourceType = AUDIO_SOURCE_TYPE_NONE;
        AudioChannelNumber_e m_AudioChannelNumber = AUDIO_CHANNELS_NONE;       // 0 when not given
        AudioChannelNumber_e m_AudioChannelNumberLayout = AUDIO_CHANNELS_NONE; // class of the allocation
        AudioChannelLayout_e m_AudioChannelLayout = NO_INPUT_CHANNEL_LAYOUT;    // CTA-861 allocation
        AudioSampleRate_e m_AudioSampleRate = AUDIO_SAMPLE_RATE_NONE;
        AudioBitDepth_e m_AudioBitDepth = AUDIO_BIT_DEPTH_NONE;

        bool operator==(const Status_t& other) const;
        bool operator!=(const Status_t& other) const { return !(*this == other); }
    };

    // Callers pass the InputType_e value: 1 HDMI, any other USB Type-C.
    enum Lt8668sxInputSource_e : uint32_t { LT8668SX_INPUT_HDMI = 1, LT8668SX_INPUT_USBC = 2 };
    // SetColorSpace acts on these two values only.
    enum Lt8668sxColorSpace_e : uint32_t { LT8668SX_COLOR_SPACE_4 = 4, LT8668SX_COLOR_SPACE_9 = 9 };

    // Pulses the reset line, checks the identity (logged only) and updates
    // the firmware from "/srv/lontium/" when the image has another version.
    Lt8668sxControlHal(I2cCommunicator& i2c, GpioController& gpio);
    ~Lt8668sxControlHal();
    Lt8668sxControlHal(const Lt8668sxControlHal&) = delete;
    Lt8668sxControlHal& operator=(const Lt8668sxControlHal&) = delete;

    // Single registers on the current page; results as I2cCommunicator.
    int WriteRegister(unsigned char reg, unsigned char value);
    int ReadRegister(unsigned char reg, unsigned char* out);

    // Reset line: low 100 ms, high 100 ms. Enable: high. Disable: low (held in reset).
    void Reset();
    void Enable();
    void Disable();

    bool VerifyChipId();
    // The input's format; the default record when no input is detected (or
    // the chip does not answer).
    Status_t GetStatus();
    // The first frame rate of m_FrameRateTable whose range holds the rate; 0 for none.
    VideoFrameRate_e GetTranslateFrameRate(unsigned long rate);
    bool GetHdmiHotPlugState();
    bool GetUsbcHotPlugState();
    // False when the chip does not take the selection.
    bool SetInputSelection(Lt8668sxInputSource_e source);
    // S/PDIF for AUDIO_MODE_SPDIF, I2S for any other mode.
    void SetAudioMode(AudioMode_e mode);
    void SetColorSpace(Lt8668sxColorSpace_e colorSpace);
    // True when the input's HDR state changed since it was last reported
    // (process-wide), and always while the chip reports a change in progress.
    bool GetHdrChangedStatus();
    // The Dynamic Range and Mastering InfoFrame as the chip holds it (100 ms).
    LtCommon::HdrMetaData_t GetHdrMetaData();
    // From the AVI InfoFrame (50 ms); 0 when the chip holds none.
    Colorimetry_e GetHdmiInputColorimetry();
    // From MISC0 of the DisplayPort main stream attributes.
    Colorimetry_e GetUsbcInputColorimetry();
    // The audio InfoFrame as the chip holds it (50 ms).
    LtCommon::AudioInfoFrame_u GetAudioInfoFrame();
    // Writes the EDID file (board path) into the chip's flash and pulses the
    // reset line; false, without the pulse, when the flash writer fails.
    bool UpdateEdid(const std::string& path);
    // The 256 bytes of the chip's EDID flash area.
    ZQ::CSlice<unsigned char> ReadEdid();
    // Toggles the MIPI transmitter control.
    void ResetMipiTx();
    void UpdateFirmware();

private:
    void ReadInfoFrame(unsigned char type, unsigned waitMs, unsigned char* bytes, unsigned count);

    ZQ::CMutex m_Lock{"Lt8668sx"};
    LtChipAccess m_Chip;
    DataConvertor m_Convertor;
    log4cpp::Category& m_Logger;
};
