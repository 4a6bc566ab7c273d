/*
 * Plays decoded sound by writing it as interleaved integers into a memory area and signalling the
 * FPGA. ReceiveSound runs the steps in order: it programs the master clock if the rate changed,
 * converts the block, has OutputSound write and strobe it, dumps it and finally sets the send-done
 * flag. The flag and m_Running are atomic because other threads use them, whereas m_SampleRate is
 * used by ReceiveSound alone.
 */
#include "audio/AudioSoundOutput.h"

#include "dlv/SoundConvert.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <cstring>
#include <vector>

namespace {

// A failed conversion is logged once, until a conversion succeeds again.
std::atomic<bool> g_ConvertFailureLogged{false};

// The block interleaved as the area and the dump hold it.
std::vector<int32_t> Interleave(const Dlv::Sound& sound)
{
    // With two channels, sample 5 of channel 1 lands in word 5 × 2 + 1 = 11.
    const unsigned channels = sound.GetChannelCount();
    const size_t samples = sound.GetSampleCount();
    std::vector<int32_t> words(samples * channels);
    for (unsigned j = 0; j < channels; ++j) {
        const ZQ::CSlice<int32_t> channel = sound.GetChannel(j);
        for (size_t i = 0; i < samples; ++i)
            words[i * channels + j] = channel[i];
    }
    return words;
}

} // namespace

AudioSoundOutput::AudioSoundOutput() : AudioSoundOutput(FpgaMemAdapter::Instance()) {}

AudioSoundOutput::AudioSoundOutput(IMemAdapter& mem)
    : m_Mem(mem)
    , m_Dump(DUMP_SWITCH, DUMP_MAX_BYTES)
    , m_Logger(log4cpp::Category::getInstance("qrl.AudioSoundOutput"))
{
    if (MemDevice::Open(m_MemFile))
        m_Area = static_cast<uint8_t*>(m_Map.MapFile(m_MemFile, AUDIO_PCM_DDR_SIZE, AUDIO_PCM_DDR_BASE));
    if (!m_Area)
        m_Logger.error("cannot map the PCM area: nothing is played");
    // Written even when the area could not be mapped; only the playing of blocks depends on the
    // mapping.
    m_Mem.Write(PCM_SETUP_REG, PCM_SETUP_VALUE);
}

AudioSoundOutput::~AudioSoundOutput()
{
    m_Map.Unmap();
    m_MemFile.Close();
}

void AudioSoundOutput::Start()
{
    m_Logger.debug("start writing");
    m_Running = true;
}

void AudioSoundOutput::Stop()
{
    m_Logger.debug("stop writing");
    m_Running = false;
}

bool AudioSoundOutput::GetSendDoneFlag()
{
    return m_SendDone;
}

void AudioSoundOutput::SetSendDoneFlag(const bool& done)
{
    m_SendDone = done;
}

void AudioSoundOutput::SetOutputMclk(unsigned sampleRate)
{
    // The generator is reset before the new values are written, and the load strobe comes after
    // both, so it takes them together. 48000 Hz asks for 48000 × 512 = 24576000 Hz.
    m_Mem.Write(MCLK_RESET_REG, 0);
    m_Mem.Write(MCLK_RESET_REG, 1);
    m_Mem.Write(MCLK_FREQUENCY_REG, sampleRate * MCLK_PER_SAMPLE);
    m_Mem.Write(MCLK_REFERENCE_REG, MCLK_REFERENCE_HZ);
    m_Mem.Write(MCLK_LOAD_REG, 1);
    m_Mem.Write(MCLK_LOAD_REG, 0);
}

void AudioSoundOutput::ReceiveSound(const Dlv::Sound& sound)
{
    if (!m_Running)
        return;
    const uint32_t rate = sound.GetSampleFrequency();
    // m_SampleRate starts at 0, so the first block with a known rate programs the clock. A rate of
    // 0 leaves the clock as it is, and Stop does not forget the rate, so a restart at the same
    // rate writes nothing.
    if (rate != 0 && rate != m_SampleRate) {
        SetOutputMclk(rate);
        m_SampleRate = rate;
    }
    const Dlv::Sound converted = ConvertFloatToInt32(sound);
    OutputSound(converted);
    WritePcmFile(converted);
    // Set last and whatever OutputSound returned; otherwise one block that could not be played
    // would leave the reader waiting for the flag.
    SetSendDoneFlag(true);
}

bool AudioSoundOutput::OutputSound(const Dlv::Sound& sound)
{
    // No error line here: ConvertFloatToInt32 has already reported a failed conversion.
    if (!sound.IsValid())
        return false;
    // Eight channels of 8192 samples make 262144 bytes and just fill the area; one sample more is
    // refused.
    const uint64_t bytes = uint64_t{sound.GetChannelCount()} * sound.GetSampleCount() * sizeof(int32_t);
    if (!m_Area || bytes > AUDIO_PCM_DDR_SIZE) {
        m_Logger.error("a block of %u channels of %zu samples is not played: %s", sound.GetChannelCount(),
                       sound.GetSampleCount(), m_Area ? "larger than the PCM area" : "the PCM area is not mapped");
        return false;
    }
    const std::vector<int32_t> words = Interleave(sound);
    std::memcpy(m_Area, words.data(), bytes);
    __sync_synchronize(); // the FPGA sees the block before the strobe
    // The register stays at 1 between blocks, so it must go to 0 first for each block to give a
    // new change to 1.
    m_Mem.Write(BLOCK_READY_REG, 0);
    m_Mem.Write(BLOCK_READY_REG, 1);
    return true;
}

Dlv::Sound AudioSoundOutput::ConvertFloatToInt32(const Dlv::Sound& sound)
{
    Dlv::Sound out;
    if (!Dlv::ConvertSound(sound, Dlv::Sound::SAMPLE_FORMAT_S32, out)) {
        // The flag belongs to this file, so all outputs share it, but the capture side logs its
        // failures separately.
        if (!g_ConvertFailureLogged.exchange(true))
            m_Logger.error("Failed to initialize swr context");
        return Dlv::Sound();
    }
    g_ConvertFailureLogged = false;
    return out;
}

void AudioSoundOutput::WritePcmFile(const Dlv::Sound& sound)
{
    if (!sound.IsValid())
        return;
    // The dump gets the same word order as the area, and also the blocks that OutputSound refused
    // for their size.
    const std::vector<int32_t> words = Interleave(sound);
    m_Dump.Write(DUMP_FILE, words.data(), words.size() * sizeof(int32_t));
}
