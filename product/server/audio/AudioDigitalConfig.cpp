// The digital audio configuration of a commit: the FPGA's IPMX audio block
// (send side on the transmitter, receive side otherwise), the digital output
// mode, and the HDMI transmitter's audio InfoFrame, mode and sample rate.

#include "audio/AudioController.h"

#include "common/IpmxCommon.h"
#include "hal/DigitalAudioHal.h"
#include "hal/IpmxFpgaHal.h"

#include <log4cpp/Category.hh>

AudioMode_e AudioController::GetDigitalAudioMode(AudioSourceType_e type)
{
    // An unlisted type, plain I2S PCM among them, is treated as two-channel style PCM mode.
    switch (type) {
    case AUDIO_SOURCE_TYPE_SPDIF: return AUDIO_MODE_SPDIF;
    case AUDIO_SOURCE_TYPE_HBR: return AUDIO_MODE_I2S_HBR;
    case AUDIO_SOURCE_TYPE_MULTICHANNEL_PCM: return AUDIO_MODE_I2S_PCM_MULTICHANNEL;
    default: return AUDIO_MODE_I2S_PCM;
    }
}

// Turns a layout code into a run of low bits, one per channel pair: 0 gives 1, 1 to 3 give 3, 4 to
// 11 give 7, and anything higher gives 15, which is all four pairs.
uint32_t AudioController::GetChannelMask(uint32_t layout)
{
    if (layout == 0)
        return 1;
    if (layout <= 3)
        return 3;
    if (layout <= 11)
        return 7;
    return 15;
}

AudioSampleRate_e AudioController::GetAudioSampleRate(InputAudioSource_e source) const
{
    switch (source) {
    case INPUT_AUDIO_SOURCE_DANTE: return static_cast<AudioSampleRate_e>(m_DanteRate.load());
    case INPUT_AUDIO_SOURCE_IPMX: return static_cast<AudioSampleRate_e>(m_IpmxRate.load());
    case INPUT_AUDIO_SOURCE_HDMI: return static_cast<AudioSampleRate_e>(m_HdmiRate.load());
    default: return AUDIO_SAMPLE_RATE_48000;
    }
}

void AudioController::GetAudioChannelInfo(AudioMode_e mode, uint32_t& mask, uint32_t& pairs) const
{
    // A receiver describes the received IPMX stream, whatever the mode and the selected source.
    // Halving the channel class gives the pairs, so a class of 8 gives 4.
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        mask = GetChannelMask(m_IpmxLayout);
        pairs = m_IpmxClass / 2;
        return;
    }
    switch (m_AudioSource) {
    case INPUT_AUDIO_SOURCE_DANTE:
    case INPUT_AUDIO_SOURCE_ANALOG:
        mask = 1;
        pairs = 1;
        break;
    case INPUT_AUDIO_SOURCE_HDMI:
    case INPUT_AUDIO_SOURCE_IPMX:
        // High bit rate audio occupies all four pairs whatever the layout says, while an SPDIF
        // stream fits in one.
        if (mode == AUDIO_MODE_I2S_HBR) {
            mask = 15;
            pairs = 4;
        } else if (mode == AUDIO_MODE_SPDIF) {
            mask = 1;
            pairs = 1;
        } else {
            mask = GetChannelMask(m_SelLayout);
            pairs = m_SelClass / 2;
        }
        break;
    // With no known source both outputs keep the caller's values, which are one pair and mask 1 by
    // the defaults of DigitalAudioConfig_t.
    default:
        break;
    }
}

void AudioController::GetTranslateDigitalAudioConfig(AudioMode_e mode, DigitalAudioConfig_t& config) const
{
    // The receiver takes the rate of the received stream even when another source is selected;
    // other modes follow the selected source.
    const AudioSampleRate_e rate =
        m_UnitMode == UNIT_MODE_RECEIVER ? static_cast<AudioSampleRate_e>(m_IpmxRate.load()) : SelectedSourceRate();
    config.reserved = 0;
    config.sampleRate = IpmxCommon::GetTranslateAudioSampleRate(rate);
    // The receiver's clock runs at the 48 kHz family's value for the 44.1 kHz family.
    uint32_t clockRate = config.sampleRate;
    // 44100 / 147 * 160 is 48000, and likewise 88200 becomes 96000 and 176400 becomes 192000. Only
    // the clock is raised; sampleRate keeps the real value.
    if (m_UnitMode == UNIT_MODE_RECEIVER && (clockRate == 44100 || clockRate == 88200 || clockRate == 176400))
        clockRate = clockRate / 147 * 160;
    // A tenth of 512 times the rate: 48000 gives 2457600. Only the receive side of the IPMX block
    // is handed this value.
    config.audioClock = clockRate / 10 * 512;
    config.constant = 1;
    config.interval = m_PacketInterval == AUDIO_PACKET_INTERVAL_1MS ? 1 : 0;
    GetAudioChannelInfo(mode, config.channelMask, config.channelPairs);
}

void AudioController::SetDigitalAudio()
{
    m_Logger.debug("%s(%u) Digital audio config is changed", "SetDigitalAudio", unsigned(__LINE__));
    // Cleared before the values are read, so a change that arrives while they are being applied
    // marks the configuration again for a later commit.
    m_DigitalChanged = false;

    const bool transmitter = m_UnitMode == UNIT_MODE_TRANSMITTER;
    const bool receiver = m_UnitMode == UNIT_MODE_RECEIVER;
    // modeA describes the stream of the IPMX block and modeB below that of the digital output.
    // They can differ, for instance on a transmitter whose selected input is not HDMI.
    const AudioMode_e modeA = GetDigitalAudioMode(
        static_cast<AudioSourceType_e>(receiver ? m_IpmxSourceType.load() : m_SelSourceType.load()));
    DigitalAudioConfig_t config;
    GetTranslateDigitalAudioConfig(modeA, config);
    // The other branch also serves a unit whose mode is neither transmitter nor receiver.
    if (transmitter) {
        m_Ipmx.SetAudioIpmxOutput(config.sampleRate, config.constant, config.interval, config.channelMask,
                                  config.channelPairs);
    } else {
        m_Ipmx.SetAudioIpmxInput(config.sampleRate, config.constant, config.interval, config.channelPairs,
                                 config.audioClock);
        m_Digital.SetOutput(0);
    }

    // The InfoFrame: of the HDMI input on the transmitter, of the selected
    // input on the receiver, none otherwise; only PCM carries one.
    const AudioMode_e modeB = GetDigitalAudioMode(
        static_cast<AudioSourceType_e>(transmitter ? m_HdmiSourceType.load() : m_SelSourceType.load()));
    const bool pcm = modeB == AUDIO_MODE_I2S_PCM || modeB == AUDIO_MODE_I2S_PCM_MULTICHANNEL;
    uint8_t coding = 0, channelCode = 0, frequency = 0, sampleSize = 0, allocation = 0;
    // When this is skipped all five fields stay 0, so the call below overwrites the values of an
    // earlier PCM stream.
    if (pcm && (transmitter || receiver)) {
        coding = 1;
        // The InfoFrame carries the channel count less one, so 2 channels give 1 and 8 give 7.
        // Rate, depth and layout go in as their stored codes, not as Hz or bits.
        channelCode = static_cast<uint8_t>((transmitter ? m_HdmiChannels.load() : m_SelChannels.load()) - 1);
        frequency = static_cast<uint8_t>(transmitter ? m_HdmiRate.load() : m_SelRate.load());
        sampleSize = static_cast<uint8_t>(transmitter ? m_HdmiDepth.load() : m_SelDepth.load());
        allocation = static_cast<uint8_t>(transmitter ? m_HdmiLayout.load() : m_SelLayout.load());
    }
    m_Logger.debug("%s(%u) audioMode=%d(1=pcm/2=pcm_multi/3=hbr/4=raw), sampleRate=%d, bitDepth(1=16bit/3=24bit)=%d, "
                   "chnNum=%d, chnLayout=0x%x",
                   "SetDigitalAudio", unsigned(__LINE__), int(modeB), int(frequency), int(sampleSize),
                   int(channelCode) + 1, unsigned(allocation));

    DigitalAudioHal::DigitalAudioMode_e outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_PCM;
    // An active IPMX input decides the output mode before the stream type is looked at, so HBR or
    // SPDIF audio from it also uses the I2S PCM mode.
    if (m_ActiveSrc == INPUT_TYPE_IPMX)
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_I2S_PCM;
    else if (modeB == AUDIO_MODE_I2S_HBR)
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_HBR;
    else if (modeB == AUDIO_MODE_SPDIF)
        outputMode = DigitalAudioHal::DIGITAL_AUDIO_MODE_RAW;
    m_Digital.SetAudioOutputMode(outputMode);
    m_Digital.SetOutputAudioInfoFrame(coding, channelCode, frequency, sampleSize, allocation);
    m_Digital.SetLontiumAudioMode(modeB);

    // A transmitter uses the HDMI input's rate even if Dante or analog is selected, matching the
    // InfoFrame; otherwise the selected source's rate applies, 48 kHz for analog.
    m_Digital.SetLontiumAudioSampleRate(transmitter ? static_cast<AudioSampleRate_e>(m_HdmiRate.load())
                                                            : SelectedSourceRate());
}
