#include "audio/DanteAudioSender.h"

#include <algorithm>

namespace {
// Once per process: the tick of the previous transfer and the connect
// failure logged last.
std::atomic<uint64_t> g_PreviousTick{0};
std::atomic<int> g_LastLoggedError{0};
} // namespace

DanteAudioSender::DanteAudioSender()
    : DanteAudio(log4cpp::Category::getInstance("qrl.DanteAudioSender"), g_LastLoggedError, "AudioSend",
                 ZQ::CThread::Body(this, &DanteAudioSender::AudioSendThread))
{
}

DanteAudioSender::~DanteAudioSender()
{
    EndThread();
    m_AudioSubscribers.Clear();
}

void DanteAudioSender::Start()
{
    StartThread();
    ClearStatus();
}

void DanteAudioSender::Stop()
{
    StopThread();
}

DanteAudio::Status_t DanteAudioSender::GetStatus()
{
    return ReadStatus(m_Runner.isActive());
}

void DanteAudioSender::ClearStatus()
{
    ClearStatusRecord();
}

uint32_t DanteAudioSender::LatencySamples(uint32_t milliseconds, uint32_t sampleRate)
{
    if (milliseconds == 0 || sampleRate == 0)
        return DEFAULT_LATENCY_SAMPLES;
    return milliseconds * sampleRate / 1000;
}

bool DanteAudioSender::AudioSendThread()
{
    return RunThreadBody("AudioSendThread", __LINE__);
}

void DanteAudioSender::Reset()
{
    if (!m_Buffers.getHeader()) {
        m_Logger.error("%s()%d: Invalid parameters", "Reset", __LINE__);
        return;
    }
    if (!TakeLayout(true, m_TxChannels))
        return;
    const Dante::Header* h = m_Buffers.getHeader();
    const uint32_t channels = Dante::load(h->txChannels);
    const uint32_t rate = Dante::load(h->sampleRate);
    const uint32_t latency = LatencySamples(m_TxLatency.load(), rate);
    m_Logger.debug("%s()%d: txChannels:%u samplesRate:%u txLatencySamples:%u", "Reset", __LINE__, channels, rate,
                   latency);
    AudioMetadata_t metadata;
    metadata.channels = channels;
    metadata.format = Dante::load(h->format);
    metadata.sampleRate = rate;
    metadata.samplesPerPeriod = m_SamplesPerPeriod;
    metadata.samplesPerBuffer = m_BufferLength;
    // Ahead of the period the loop counts from, which the service may have
    // left behind meanwhile.
    m_WritePosition = static_cast<uint32_t>(
        (uint64_t(m_SamplesPerPeriod) * m_Runner.periodCounter() + latency) % m_BufferLength);
    PublishMetadata(metadata);
}

void DanteAudioSender::Transfer(uint32_t periods)
{
    if (!m_LayoutValid)
        return;
    uint32_t n = GetSamplesNums(periods);
    NoteTransfer(n, g_PreviousTick);
    while (n != 0) {
        const uint32_t chunk = std::min(n, CHUNK_SAMPLES);
        // A chunk that ended exactly at the ring's end leaves the position
        // there: the next one starts at 0 (not as a crossing with an empty part).
        if (m_WritePosition == m_BufferLength)
            m_WritePosition = 0;
        if (uint64_t(m_WritePosition) + chunk > m_BufferLength) {
            // The chunk crosses the ring's end: the part up to the end, then
            // the rest from the start. The position moves past the first part
            // even when nobody supplied it, so nothing is written past the end.
            const uint32_t first = m_BufferLength - m_WritePosition;
            SendAudioSamplesData(first, GetAudioSamplesData(first));
            m_WritePosition = 0;
            SendAudioSamplesData(chunk - first, GetAudioSamplesData(chunk - first));
        } else {
            SendAudioSamplesData(chunk, GetAudioSamplesData(chunk));
        }
        n -= chunk;
    }
}

DanteAudio::Slices_t DanteAudioSender::GetAudioSamplesData(uint32_t count)
{
    Slices_t slices;
    m_AudioSubscribers.Invoke(count, slices);
    return slices;
}

void DanteAudioSender::SendAudioSamplesData(uint32_t count, const Slices_t& slices)
{
    if (count == 0 || slices.empty())
        return;
    if (uint64_t(m_WritePosition) + count > m_BufferLength)
        return;
    const ZQ::CSlice<int>& block = slices[0];
    const size_t perFrame = block.Length() / count;
    const size_t channels = std::min(perFrame, m_TxChannels.size());
    const int* in = block.Data();
    for (uint32_t j = 0; j < count; ++j) {
        const int* frame = in + j * perFrame;
        for (size_t k = 0; k < channels; ++k)
            m_TxChannels[k][m_WritePosition + j] = frame[k];
    }
    m_WritePosition += count;
}
