/*
 * Takes the receiving end of a PCM output: a strobe write makes it copy one block out of mapped
 * memory and pass it to Play, which appends it to a WAV file if one was named and to an in-memory
 * list otherwise. Writes to the clock registers are logged in order with their values.
 */
#include "simboard/PcmPlaybackModel.h"

#include <cstring>
#include <mutex>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

constexpr unsigned PcmPlaybackModel::CLOCK_REGS[];

PcmPlaybackModel::PcmPlaybackModel(FpgaWindowModel& window, unsigned channels, unsigned samples,
                                   const std::string& wav)
    : m_Window(window)
    , m_Channels(channels)
    , m_Samples(samples)
    , m_Area(PCM_BASE, PCM_BYTES)
    , m_Wav(wav.empty() ? nullptr : std::make_unique<WavFile>(wav))
{
    Hold hold(m_Window);
    m_Window.OnWrite(STROBE_REG, [this](unsigned value) { OnStrobe(value); });
    for (unsigned reg : CLOCK_REGS)
        m_Window.OnWrite(reg, [this, reg](unsigned value) { m_Clock.emplace_back(reg, value); });
}

PcmPlaybackModel::~PcmPlaybackModel()
{
    // The handlers hold a pointer to this object, so they are removed before it goes.
    Hold hold(m_Window);
    m_Window.OnWrite(STROBE_REG, nullptr);
    for (unsigned reg : CLOCK_REGS)
        m_Window.OnWrite(reg, nullptr);
}

void PcmPlaybackModel::OnStrobe(unsigned value)
{
    // Zero arms and the next non-zero value fires; the writes 0, 1, 1 play one block.
    if (value == 0) {
        m_Armed = true;
        return;
    }
    if (!m_Armed)
        return;
    m_Armed = false;
    // The block counts even when its memory cannot be reached and nothing is played.
    ++m_Blocks;
    const size_t words = size_t{m_Channels} * m_Samples;
    const uint8_t* block = m_Area.At(PCM_BASE, words * sizeof(int32_t));
    if (!block)
        return;
    std::vector<int32_t> samples(words);
    std::memcpy(samples.data(), block, words * sizeof(int32_t));
    Play(samples.data(), m_Samples, m_Channels, BLOCK_RATE);
}

void PcmPlaybackModel::Play(const int32_t* samples, size_t frames, unsigned channels, unsigned rate)
{
    Hold hold(m_Window);
    // With a WAV file nothing is collected, so Samples stays empty.
    if (m_Wav)
        m_Wav->Append(samples, frames, channels, rate);
    else
        m_Collected.insert(m_Collected.end(), samples, samples + frames * channels);
}

void PcmPlaybackModel::SetFifoLevel(unsigned level)
{
    m_Window.Preset(FIFO_LEVEL_REG, level);
}

uint64_t PcmPlaybackModel::Blocks() const
{
    Hold hold(m_Window);
    return m_Blocks;
}

std::vector<int32_t> PcmPlaybackModel::Samples() const
{
    Hold hold(m_Window);
    return m_Collected;
}

std::vector<std::pair<unsigned, unsigned>> PcmPlaybackModel::ClockWrites() const
{
    Hold hold(m_Window);
    return m_Clock;
}

} // namespace SimBoard
