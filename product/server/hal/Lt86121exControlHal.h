#pragma once
// The HDMI transmitter of the unit's HDMI output (LT86121EX at 0x4D on
// "/dev/i2c-0", reset line MIO 23), configured mainly through a command
// mailbox in its registers (page 0xE0): the host claims the mailbox with a
// flag the chip echoes, writes a frame 'W' 'F' code ':' and a payload of at
// most 30 bytes (0xB4 to 0xD1), hands it over with a second flag and reads
// the 34-byte response. Also the sink's hot plug, the audio InfoFrame, the
// identity and the start-up firmware update.
//
// The chip mutex "Lt86121exControlHal" is held around every sequence that
// selects a page or uses the mailbox; the mailbox building blocks take no
// lock and run only inside Config (mutex held, mailbox claimed).

#include "hal/LtChipAccess.h"
#include "hal/LtCommon.h"
#include "lontium/DataConvertor.h"
#include "zq/Mutex.h"

#include <cstdint>
#include <vector>

namespace log4cpp { class Category; }

class Lt86121exControlHal {
public:
    static constexpr unsigned short LT86121EX_I2C_ADDR = 0x4D;
    static constexpr unsigned LT86121EX_RESET_MIO = 23;
    static constexpr unsigned MAILBOX_PAYLOAD_MAX = 30;
    static constexpr unsigned MAILBOX_RESPONSE_LENGTH = 34;
    // Reads of the chip's flag per handshake, 10 ms apart.
    static constexpr unsigned HANDSHAKE_READS = 51;

    // Command codes (ASCII characters) and their payloads from 0xB4.
    enum Lt86121exCommand_e : unsigned char {
        LT86121EX_CMD_AUDIO_SAMPLE_RATE = '3',     // Lt86121exAudioSampleRate_e
        LT86121EX_CMD_AVI_INFOFRAME = '4',         // std::vector<unsigned char>, at most 30 bytes
        LT86121EX_CMD_HDR_ON = '7',                // LtCommon::HdrMetaData_t
        LT86121EX_CMD_HDR_OFF = '8',               // none
        LT86121EX_CMD_AUDIO_MODE = '9',            // Lt86121exAudioMode_e
        LT86121EX_CMD_COLOR_FORMAT_CONVERT = ';',  // ColorFormatConvert_e
    };
    enum Lt86121exWriteFlag_e : unsigned char { LT86121EX_FLAG_BEGIN = 1, LT86121EX_FLAG_END = 2 };
    enum Lt86121exAudioMode_e : unsigned char {
        LT86121EX_AUDIO_SPDIF_RAW = 0,
        LT86121EX_AUDIO_I2S_PCM = 1,
        LT86121EX_AUDIO_I2S_HBR = 2,
        LT86121EX_AUDIO_I2S_PCM_MULTICHANNEL = 3,
    };
    // 0x0B with the IEC 60958 sampling-frequency code in the high four bits.
    enum Lt86121exAudioSampleRate_e : unsigned char {
        LT86121EX_SAMPLE_RATE_32000 = 0x3B,
        LT86121EX_SAMPLE_RATE_44100 = 0x0B,
        LT86121EX_SAMPLE_RATE_48000 = 0x2B,
        LT86121EX_SAMPLE_RATE_88200 = 0x8B,
        LT86121EX_SAMPLE_RATE_96000 = 0xAB,
        LT86121EX_SAMPLE_RATE_176400 = 0xCB,
        LT86121EX_SAMPLE_RATE_192000 = 0xEB,
    };
    // The conversion the chip applies to the video it receives.
    enum ColorFormatConvert_e : unsigned char {
        COLOR_FORMAT_CONVERT_NONE = 0,            // RGB, YCbCr 4:2:2 12-bit
        COLOR_FORMAT_CONVERT_YUV444_8BIT = 1,
        COLOR_FORMAT_CONVERT_YUV420_8BIT = 2,
        COLOR_FORMAT_CONVERT_YUV420_10BIT = 3,
    };

    // Pulses the reset line, checks the identity (logged only) and updates
    // the firmware from "/srv/lontium/" when the image has another version.
    Lt86121exControlHal(I2cCommunicator& i2c, GpioController& gpio);
    ~Lt86121exControlHal();
    Lt86121exControlHal(const Lt86121exControlHal&) = delete;
    Lt86121exControlHal& operator=(const Lt86121exControlHal&) = delete;

    // One mailbox transaction; data points to the command's payload object.
    // False when the chip does not take a flag (nothing is written after a
    // refused claim) or when the payload is missing or longer than the
    // mailbox (refused before anything is written).
    bool Config(Lt86121exCommand_e command, const void* data);
    // Bit 0 of register 0xA7: a sink is connected.
    bool GetHotPlugStatus();
    // The 14 bytes into page 0xEB registers 0xB1 to 0xBE.
    void WriteAudioInfoFrame(LtCommon::AudioInfoFrame_u frame);
    bool VerifyChipId();
    // Reset and Enable: reset line low 100 ms, high 100 ms. Disable: low (output dark).
    void Reset();
    void Enable();
    void Disable();
    void UpdateFirmware();

    // Mailbox building blocks (each writes 0xFF = 0xE0 first).
    bool SetI2cCommunication(Lt86121exWriteFlag_e flag);
    void WipeData();
    void WriteCommand(Lt86121exCommand_e command);
    // False, and nothing written, for more than 30 bytes.
    bool WriteAviInfoFrame(const std::vector<unsigned char>* frame);
    void WriteHdrData(const LtCommon::HdrMetaData_t* data);
    void SwitchAudioMode(const Lt86121exAudioMode_e* mode);
    void ConfigAudioSampleRate(const Lt86121exAudioSampleRate_e* rate);
    void ColorFormatConvert(const ColorFormatConvert_e* convert);
    void ReadResponseData();

    // Single registers on the current page; results as I2cCommunicator.
    int WriteRegister(unsigned char reg, unsigned char value);
    int ReadRegister(unsigned char reg, unsigned char* out);

private:
    bool PayloadFits(Lt86121exCommand_e command, const void* data);
    void WritePayload(const unsigned char* bytes, size_t count);

    LtChipAccess m_Chip;
    DataConvertor m_Convertor;
    ZQ::CMutex m_Mutex;
    log4cpp::Category& m_Logger;
};
