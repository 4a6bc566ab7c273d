#pragma once
// The I2S / S/PDIF digital audio path between the HDMI bridges and the FPGA:
// receive enable, input and output modes, source selection, volume, the
// measured PCM rate of the HDMI input, and the audio settings of the HDMI
// transmitter chip (audio mode, sample rate, audio InfoFrame).

#include "common/MediaTypes.h"

#include <cstdint>

class IMemAdapter;
class Lt86121exControlHal;
namespace log4cpp { class Category; }

class DigitalAudioHal {
public:
    // Written unchanged as the input or output mode.
    enum DigitalAudioMode_e : uint32_t {
        DIGITAL_AUDIO_MODE_PCM = 0,
        DIGITAL_AUDIO_MODE_HBR = 1,
        DIGITAL_AUDIO_MODE_RAW = 3,
        DIGITAL_AUDIO_MODE_I2S_PCM = 4,
    };

    DigitalAudioHal(IMemAdapter& mem, Lt86121exControlHal& transmitter);

    void OpenAudioRx();
    void CloseAudioRx();
    void OpenI2sInput();
    void CloseI2sInput();
    // Closes then opens the I2S input gate.
    void SetInput();
    void SetAudioInputMode(DigitalAudioMode_e mode);
    void SetAudioOutputMode(DigitalAudioMode_e mode);
    void SetOutput(unsigned selection);
    // Transmitter (unit mode 2): both transmitter source registers.
    // Otherwise the receive-path select (1 for the HDMI source) and the
    // output source.
    void SetAudioSource(UnitMode_e unitMode, InputAudioSource_e source, AudioCodecType_e codec);
    // The measured PCM rate of the HDMI input as the standard rate (Hz) whose
    // window [lower bound, lower bound + 2000] holds it; 0 for none.
    unsigned GetNonStandardPcmSampleRate();
    void SetOutputVolume(unsigned char volume);

    // The transmitter's audio-mode command; nothing for modes 0 and 5 (auto).
    void SetLontiumAudioMode(AudioMode_e mode);
    // The transmitter's sample-rate command; 48 kHz for 0 and unknown rates.
    void SetLontiumAudioSampleRate(AudioSampleRate_e rate);
    // A CTA-861 audio InfoFrame from its field codes (coding type, channel
    // count - 1, sampling-frequency code, sample-size code, channel
    // allocation), checksummed, to the transmitter.
    void SetOutputAudioInfoFrame(unsigned char codingType, unsigned char channelCount, unsigned char sampleFrequency,
        unsigned char sampleSize, unsigned char channelAllocation);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
    Lt86121exControlHal& m_Transmitter;
};
