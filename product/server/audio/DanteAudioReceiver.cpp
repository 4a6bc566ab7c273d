/*
 * Copies received samples out of the shared ring and pushes them to the subscribers in small
 * chunks, judging on the way whether they carry sound. Reset takes the layout and places the read
 * position, which Transfer then advances through GetSamplesData; without a valid layout Transfer
 * does nothing. These run on the bridge's thread, while the status calls can come from the
 * owner's, so the validity state they share is kept under the status lock.
 */
#include "audio/DanteAudioReceiver.h"

#include "zq/Time.h"

#include <algorithm>

namespace {
// Once per process: the tick of the previous transfer and the connect
// failure logged last.
std::atomic<uint64_t> g_PreviousTick{0};
std::atomic<int> g_LastLoggedError{0};
} // namespace

DanteAudioReceiver::DanteAudioReceiver()
    : DanteAudio(log4cpp::Category::getInstance("qrl.DanteAudioReceiver"), g_LastLoggedError, "AudioReceive",
                 ZQ::CThread::Body(this, &DanteAudioReceiver::AudioReceiveThread))
{
}

DanteAudioReceiver::~DanteAudioReceiver()
{
    EndThread();
    // Cleared after the thread has ended, since Transfer invokes the subscribers from it.
    m_AudioSubscribers.Clear();
}

void DanteAudioReceiver::Start()
{
    StartThread();
    ClearStatus();
}

void DanteAudioReceiver::Stop()
{
    StopThread();
}

DanteAudio::Status_t DanteAudioReceiver::GetStatus()
{
    bool valid;
    {
        // The lock is let go before ReadStatus: the mutex is not recursive, and a second lock by
        // the base class would deadlock.
        std::lock_guard<std::mutex> g(m_StatusLock);
        valid = m_Valid;
    }
    return ReadStatus(m_Runner.isActive() && valid);
}

void DanteAudioReceiver::ClearStatus()
{
    ClearStatusRecord();
    std::lock_guard<std::mutex> g(m_StatusLock);
    m_SilenceCount = 0;
    m_SignalCount = 0;
    m_Valid = false;
}

bool DanteAudioReceiver::AudioReceiveThread()
{
    return RunThreadBody("AudioReceiveThread", __LINE__);
}

// Derives the read position from the period counter, so it falls on the same place in the ring as
// the service's periods. With 16 samples per period, a buffer of 48000 and counter 3001, the
// product 48016 gives position 16; it is formed in 64 bits so that a large counter does not
// overflow.
void DanteAudioReceiver::Reset()
{
    if (!m_Buffers.getHeader()) {
        m_Logger.error("%s()%d: Invalid parameters", "Reset", __LINE__);
        return;
    }
    m_Logger.debug("%s()%d: Reset dante audio receive", "Reset", __LINE__);
    // A refusal leaves the position untouched and publishes nothing; it also covers a length of 0,
    // by which the modulo below could not divide.
    if (!TakeLayout(false, m_RxChannels))
        return;
    const Dante::Header* h = m_Buffers.getHeader();
    AudioMetadata_t metadata;
    metadata.channels = Dante::load(h->rxChannels);
    metadata.format = Dante::load(h->format);
    metadata.sampleRate = Dante::load(h->sampleRate);
    metadata.samplesPerPeriod = m_SamplesPerPeriod;
    metadata.samplesPerBuffer = m_BufferLength;
    // At the period the loop counts from: a period the service completed
    // since is transferred, not skipped (nor read before it is written).
    m_ReadPosition = static_cast<uint32_t>(uint64_t(m_SamplesPerPeriod) * m_Runner.periodCounter() % m_BufferLength);
    PublishMetadata(metadata);
}

void DanteAudioReceiver::Transfer(uint32_t periods)
{
    if (!m_LayoutValid)
        return;
    uint32_t n = GetSamplesNums(periods);
    NoteTransfer(n, g_PreviousTick);
    while (n != 0) {
        const uint32_t chunk = std::min(n, CHUNK_SAMPLES);
        // A chunk that ended exactly at the ring's end leaves the position
        // there: the next one starts at 0 (not as a crossing with an empty part).
        if (m_ReadPosition == m_BufferLength)
            m_ReadPosition = 0;
        Slices_t slices;
        if (uint64_t(m_ReadPosition) + chunk > m_BufferLength) {
            // At position 47984 of 48000 a chunk of 32 is read as 16 up to the end and 16 from 0,
            // then joined slice by slice.
            const uint32_t first = m_BufferLength - m_ReadPosition;
            const Slices_t a = GetSamplesData(first);
            if (m_ReadPosition == m_BufferLength)
                m_ReadPosition = 0;
            const Slices_t b = GetSamplesData(chunk - first);
            // A refused part has no slices; the chunk then goes out empty, and subscribers have to
            // accept that.
            if (a.size() == b.size()) {
                for (size_t i = 0; i < a.size(); ++i)
                    slices.push_back(GetTranslateBuffer(a[i], b[i]));
            }
        } else {
            slices = GetSamplesData(chunk);
        }
        m_AudioSubscribers.Invoke(GetTimestamp(), slices);
        CheckAudioValid(slices);
        n -= chunk;
    }
}

DanteAudio::Slices_t DanteAudioReceiver::GetSamplesData(uint32_t count)
{
    Slices_t slices;
    if (uint64_t(m_ReadPosition) + count > m_BufferLength)
        return slices;
    const size_t channels = m_RxChannels.size();
    if (m_Interleaved) {
        ZQ::CSlice<int> slice(size_t(count) * channels);
        int* out = slice.Data();
        for (uint32_t i = 0; i < count; ++i)
            for (size_t j = 0; j < channels; ++j)
                *out++ = m_RxChannels[j][m_ReadPosition + i];
        slices.push_back(std::move(slice));
    } else {
        for (size_t j = 0; j < channels; ++j)
            slices.push_back(ZQ::CSlice<int>::Copy(m_RxChannels[j] + m_ReadPosition, count));
    }
    // The position may now equal the buffer length; Transfer turns that into 0 before it reads on.
    m_ReadPosition += count;
    return slices;
}

uint64_t DanteAudioReceiver::GetTimestamp()
{
    const Dante::Header* h = m_Buffers.getHeader();
    if (!h) {
        m_Logger.error("%s()%d: Invalid parameters", "GetTimestamp", __LINE__);
        return ZQ::Time::GetTicks1G();
    }
    return Dante::load(h->timestamp);
}

void DanteAudioReceiver::CheckAudioValid(const Slices_t& slices)
{
    if (slices.empty() || slices[0].IsEmpty() || m_RxChannels.empty())
        return;
    const ZQ::CSlice<int>& first = slices[0];
    // Samples per channel: an interleaved slice of 64 words over 2 channels counts as 32. The
    // check above keeps the divisor from being 0.
    const uint32_t per = static_cast<uint32_t>(first.Length() / m_RxChannels.size());
    const bool silent = std::all_of(first.begin(), first.end(), [](int s) { return s == 0; });
    std::lock_guard<std::mutex> g(m_StatusLock);
    // One sample other than 0 makes the whole chunk signal. Each kind clears the other's count, so
    // validity changes after an unbroken run of VALID_SAMPLES and a shorter gap does not toggle
    // it.
    if (silent) {
        m_SignalCount = 0;
        m_SilenceCount += per;
        if (m_SilenceCount >= VALID_SAMPLES) {
            m_SilenceCount = 0;
            m_Valid = false;
        }
    } else {
        m_SilenceCount = 0;
        m_SignalCount += per;
        if (m_SignalCount >= VALID_SAMPLES) {
            m_SignalCount = 0;
            m_Valid = true;
        }
    }
}
