/*
 * Drives the digital audio path in two ways: by register writes through the shared memory window,
 * and by commands to the HDMI transmitter chip. The mode, selection and volume setters pass their
 * argument on unchanged, while SetInput and SetAudioSource write several registers and therefore
 * hold the window for the whole sequence. The transmitter methods first translate the system's
 * enumerations with the helpers of the anonymous namespace, then pass the chip a pointer to a
 * local value or a finished InfoFrame. The object keeps references and no audio state, so the
 * window and the transmitter must outlive it.
 */
#include "hal/DigitalAudioHal.h"

#include "common/IpmxCommon.h"
#include "hal/IMemAdapter.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/LtCommon.h"

#include <log4cpp/Category.hh>

namespace {
constexpr unsigned REG_TX_SOURCE = 0x90608;
constexpr unsigned REG_INPUT_MODE = 0x90680;
constexpr unsigned REG_RX_ENABLE = 0x90688;
constexpr unsigned REG_I2S_INPUT_GATE = 0x9068c;
constexpr unsigned REG_PCM_RATE = 0x906b4;
constexpr unsigned REG_OUTPUT_MODE = 0x906c0;
constexpr unsigned REG_RX_PATH_SELECT = 0x906c4;
constexpr unsigned REG_RX_SOURCE = 0x906c8;
constexpr unsigned REG_OUTPUT_SELECTION = 0x906cc;
constexpr unsigned REG_OUTPUT_VOLUME = 0x906d4;
constexpr unsigned REG_TX_SOURCE_COPY = 0x908a0;
// The gate counts the other way round from REG_RX_ENABLE, where 1 opens and 0 closes.
constexpr unsigned I2S_GATE_OPEN = 0;
constexpr unsigned I2S_GATE_CLOSED = 1;

// Standard rates and the lower bounds of their measurement windows.
struct RateWindow {
    // Lowest measured value, inclusive, that still counts as this rate.
    unsigned lower;
    unsigned rate;
};
// Each lower bound lies 1000 below its rate, so a window reaches 1000 above it as well. The
// windows do not overlap (43100 to 45100, then 47000 to 49000), so at most one entry matches and
// their order is free.
constexpr RateWindow kRateWindows[] = {
    {31000, 32000}, {43100, 44100}, {47000, 48000}, {87200, 88200},
    {95000, 96000}, {175400, 176400}, {191000, 192000},
};
constexpr unsigned RATE_WINDOW_WIDTH = 2000;

using Transmitter = Lt86121exControlHal;

// By AudioSampleRate_e 1 to 7; 0 and unknown rates take 48 kHz.
constexpr Transmitter::Lt86121exAudioSampleRate_e kSampleRates[] = {
    Transmitter::LT86121EX_SAMPLE_RATE_48000, Transmitter::LT86121EX_SAMPLE_RATE_32000,
    Transmitter::LT86121EX_SAMPLE_RATE_44100, Transmitter::LT86121EX_SAMPLE_RATE_48000,
    Transmitter::LT86121EX_SAMPLE_RATE_88200, Transmitter::LT86121EX_SAMPLE_RATE_96000,
    Transmitter::LT86121EX_SAMPLE_RATE_176400, Transmitter::LT86121EX_SAMPLE_RATE_192000,
};

// The transmitter's audio mode; false when nothing is sent.
bool TransmitterAudioMode(AudioMode_e mode, Transmitter::Lt86121exAudioMode_e& out)
{
    // The output is left untouched when the result is false, so a caller must test the result
    // before using it.
    switch (mode) {
    case AUDIO_MODE_NONE:
    case AUDIO_MODE_AUTO:
        return false;
    case AUDIO_MODE_I2S_PCM_MULTICHANNEL:
        out = Transmitter::LT86121EX_AUDIO_I2S_PCM_MULTICHANNEL;
        return true;
    case AUDIO_MODE_I2S_HBR:
        out = Transmitter::LT86121EX_AUDIO_I2S_HBR;
        return true;
    case AUDIO_MODE_SPDIF:
        out = Transmitter::LT86121EX_AUDIO_SPDIF_RAW;
        return true;
    default: // I2S PCM, and any mode above 5
        out = Transmitter::LT86121EX_AUDIO_I2S_PCM;
        return true;
    }
}

Transmitter::Lt86121exAudioSampleRate_e TransmitterSampleRate(AudioSampleRate_e rate)
{
    // The bound is taken from the table itself, which is indexed directly by the enumeration
    // value: a new rate needs its entry at exactly that position. A value of 8 is past the end and
    // takes entry 0.
    return rate < sizeof(kSampleRates) / sizeof(kSampleRates[0]) ? kSampleRates[rate] : kSampleRates[0];
}

constexpr unsigned char AUDIO_INFOFRAME_TYPE = 0x84;
constexpr unsigned char AUDIO_INFOFRAME_VERSION = 1;
constexpr unsigned char AUDIO_INFOFRAME_LENGTH = 10;
} // namespace

DigitalAudioHal::DigitalAudioHal(IMemAdapter& mem, Lt86121exControlHal& transmitter)
    : m_Logger(log4cpp::Category::getInstance("quorlin.digitalAudioHal")), m_Mem(mem), m_Transmitter(transmitter)
{
}

void DigitalAudioHal::OpenAudioRx()
{
    m_Mem.Write(REG_RX_ENABLE, 1);
}

void DigitalAudioHal::CloseAudioRx()
{
    m_Mem.Write(REG_RX_ENABLE, 0);
}

void DigitalAudioHal::OpenI2sInput()
{
    m_Mem.Write(REG_I2S_INPUT_GATE, I2S_GATE_OPEN);
}

void DigitalAudioHal::CloseI2sInput()
{
    m_Mem.Write(REG_I2S_INPUT_GATE, I2S_GATE_CLOSED);
}

void DigitalAudioHal::SetInput()
{
    // One hold covers both writes, so no other holder of the window can get between the close and
    // the open. The gate ends open whatever its state was before, so this also undoes an earlier
    // CloseI2sInput.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_I2S_INPUT_GATE, I2S_GATE_CLOSED);
    m_Mem.Write(REG_I2S_INPUT_GATE, I2S_GATE_OPEN);
}

void DigitalAudioHal::SetAudioInputMode(DigitalAudioMode_e mode)
{
    m_Mem.Write(REG_INPUT_MODE, mode);
}

void DigitalAudioHal::SetAudioOutputMode(DigitalAudioMode_e mode)
{
    m_Mem.Write(REG_OUTPUT_MODE, mode);
}

void DigitalAudioHal::SetOutput(unsigned selection)
{
    m_Mem.Write(REG_OUTPUT_SELECTION, selection);
}

void DigitalAudioHal::SetAudioSource(UnitMode_e unitMode, InputAudioSource_e source, AudioCodecType_e codec)
{
    // Translated before the window is taken, so the hold covers register writes alone.
    const unsigned value = IpmxCommon::GetTranslateAudioSourceValue(source, codec);
    IMemAdapter::Hold hold(m_Mem);
    if (unitMode == UNIT_MODE_TRANSMITTER) {
        m_Mem.Write(REG_TX_SOURCE_COPY, value);
        m_Mem.Write(REG_TX_SOURCE, value);
    } else {
        // The path select depends on the source alone; the codec has an effect just through the
        // translated value.
        m_Mem.Write(REG_RX_PATH_SELECT, source == INPUT_AUDIO_SOURCE_HDMI ? 1 : 0);
        m_Mem.Write(REG_RX_SOURCE, value);
    }
}

unsigned DigitalAudioHal::GetNonStandardPcmSampleRate()
{
    const unsigned measured = m_Mem.Read(REG_PCM_RATE);
    // The lower bound is tested first because the unsigned difference would wrap for a smaller
    // measurement. A reading of 44056 is 956 above 43100 and gives 44100; 45500 is 2400 above it,
    // yet below 47000, and gives 0.
    for (const RateWindow& w : kRateWindows)
        if (measured >= w.lower && measured - w.lower <= RATE_WINDOW_WIDTH)
            return w.rate;
    return 0;
}

void DigitalAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Mem.Write(REG_OUTPUT_VOLUME, volume);
}

void DigitalAudioHal::SetLontiumAudioMode(AudioMode_e mode)
{
    // Indexed by audio mode 0 to 4. Entry 0 is a placeholder that keeps the positions right, since
    // mode 0 is not sent and is logged as "auto".
    static const char* const kNames[] = {"iis pcm", "iis pcm", "iis pcm multichannel", "iis raw hbr", "spdif raw"};
    Transmitter::Lt86121exAudioMode_e transmitterMode = Transmitter::LT86121EX_AUDIO_I2S_PCM;
    const bool send = TransmitterAudioMode(mode, transmitterMode);
    // The comparison with AUDIO_MODE_SPDIF keeps the index inside the table; a mode such as 6 goes
    // out as I2S PCM and is named accordingly.
    const char* name = !send ? "auto" : (mode <= AUDIO_MODE_SPDIF ? kNames[mode] : "iis pcm");
    m_Logger.debug("%s() audio mode: %s", __func__, name);
    if (send)
        m_Transmitter.Config(Transmitter::LT86121EX_CMD_AUDIO_MODE, &transmitterMode);
}

void DigitalAudioHal::SetLontiumAudioSampleRate(AudioSampleRate_e rate)
{
    const Transmitter::Lt86121exAudioSampleRate_e transmitterRate = TransmitterSampleRate(rate);
    m_Transmitter.Config(Transmitter::LT86121EX_CMD_AUDIO_SAMPLE_RATE, &transmitterRate);
}

void DigitalAudioHal::SetOutputAudioInfoFrame(unsigned char codingType, unsigned char channelCount,
    unsigned char sampleFrequency, unsigned char sampleSize, unsigned char channelAllocation)
{
    // Zeroed first, so the fields not set below go out as 0 and enter the checksum as 0.
    LtCommon::AudioInfoFrame_u frame{};
    frame.m_Fields.m_Type = AUDIO_INFOFRAME_TYPE;
    frame.m_Fields.m_Version = AUDIO_INFOFRAME_VERSION;
    frame.m_Fields.m_Length = AUDIO_INFOFRAME_LENGTH;
    // Coding type 1 with channel code 1 (two channels) gives 0x11. The channel code must stay
    // within the low four bits, or it would alter the coding type.
    frame.m_Fields.m_CodingTypeChannelCount = static_cast<unsigned char>(codingType << 4 | channelCount);
    // Frequency code 3 (48 kHz) with size code 1 (16 bits) gives 0x0D; the size code has just the
    // low two bits.
    frame.m_Fields.m_SampleFrequencySize = static_cast<unsigned char>(sampleFrequency << 2 | sampleSize);
    frame.m_Fields.m_ChannelAllocation = channelAllocation;
    // Computed last, because it covers the fields set above; a field changed after this line would
    // leave the checksum wrong.
    frame.m_Fields.m_CheckSum = LtCommon::CalculateAudioInfoFrameCheckSum(frame);
    m_Transmitter.WriteAudioInfoFrame(frame);
}
