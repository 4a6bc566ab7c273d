/*
 * Holds the common part of a bridge to the Dante shared memory: the thread, the connection, the
 * buffer layout and the transfer statistics. Each call of RunThreadBody either waits, or connects
 * and stays in m_Runner.run, which calls Transfer and Reset until the loop ends. TakeLayout fills
 * in the period and buffer sizes that GetSamplesNums relies on. StartThread and StopThread steer
 * the body through m_Running and use m_Wake to cut its pauses short.
 */
#include "audio/DanteAudio.h"

#include "audio/dante/Priority.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <algorithm>

// The logger and lastLoggedError are kept by reference and must outlive this object.
DanteAudio::DanteAudio(log4cpp::Category& logger, std::atomic<int>& lastLoggedError, const char* threadName,
                       const ZQ::CThread::Body& threadBody)
    : m_Logger(logger), m_LastLoggedError(lastLoggedError),
      m_Thread(threadName, threadBody, ZQ::CThread::GetHighestPriority(), ZQ::CThread::GetPolicy())
{
}

// Only disconnects; EndThread is what ends the thread, whose body uses m_Buffers.
DanteAudio::~DanteAudio()
{
    m_Buffers.disconnect();
}

uint32_t DanteAudio::GetSamplesNums(uint32_t periods) const
{
    // With 48 samples a period and a buffer of 4800, 100 periods give 4800 unchanged and 110 give
    // 5280 % 4800 = 480. A length of 0, before a layout is taken, skips the modulo and so a
    // division by zero.
    const uint32_t samples = periods * m_SamplesPerPeriod;
    if (m_BufferLength != 0 && samples > m_BufferLength)
        return samples % m_BufferLength;
    return samples;
}

ZQ::CSlice<int> DanteAudio::GetTranslateBuffer(const ZQ::CSlice<int>& first, const ZQ::CSlice<int>& second)
{
    // If either slice has no data pointer the result is empty, even when the other one holds
    // samples.
    if (!first.Data() || !second.Data() || first.Length() + second.Length() == 0)
        return ZQ::CSlice<int>();
    ZQ::CSlice<int> joined(first.Length() + second.Length());
    std::copy(first.begin(), first.end(), joined.begin());
    std::copy(second.begin(), second.end(), joined.begin() + first.Length());
    return joined;
}

bool DanteAudio::RunThreadBody(const char* name, int line)
{
    // Done here, and not in the constructor, so that it runs on the thread itself, once.
    if (m_FirstRun) {
        setDantePriority(name);
        m_FirstRun = false;
    }
    if (!m_Running.load()) {
        m_Wake.Wait(RETRY_MS);
        return true;
    }
    if (!m_Connected.load()) {
        const int err = m_Buffers.connect(SHARED_MEMORY_NAME, false);
        if (err != 0) {
            // Retries that fail with the same code give one line; a different code is logged
            // again.
            if (m_LastLoggedError.exchange(err) != err)
                m_Logger.error("%s:%d Failed to connect to shared memory: %s", name, line,
                               Dante::SharedMemory::getErrorMessage(err).c_str());
            m_Wake.Wait(RETRY_MS);
            return true;
        }
        m_Connected.store(true);
        m_Logger.debug("%s:%d Success to connect to shared memory", name, line);
    }
    m_Runner.run(m_Running, [this](uint32_t periods) { Transfer(periods); }, [this] { Reset(); });
    m_Buffers.disconnect();
    // The channel pointers lead into the shared memory, so the layout ends with the connection and
    // must be taken again after the next one.
    m_LayoutValid = false;
    m_Connected.store(false);
    // The loop ended while the bridge runs: the service ended or cannot be
    // paced; connect again after a pause instead of spinning.
    if (m_Running.load())
        m_Wake.Wait(RETRY_MS);
    return true;
}

void DanteAudio::StartThread()
{
    // Uses up signals left from before, which would otherwise end the first pause of the new run
    // at once.
    while (m_Wake.TryWait()) {
    }
    m_Running.store(true);
    m_Thread.Run();
}

void DanteAudio::StopThread()
{
    // Cleared before the signal: a body woken earlier could still see the flag set and go on to
    // connect.
    m_Running.store(false);
    m_Wake.Signal(); // ends a pause between connects at once
    // The loop notices the cleared flag within one wait (at most 1 s); Pause
    // returns once the body has disconnected and ended.
    m_Thread.Pause();
    while (m_Wake.TryWait()) {
    }
}

void DanteAudio::EndThread()
{
    StopThread();
    m_Thread.Cancel();
}

bool DanteAudio::TakeLayout(bool tx, std::vector<int32_t*>& channels)
{
    channels.clear();
    // Invalid until the end, so each early return leaves no layout in force and the channel list
    // empty.
    m_LayoutValid = false;
    const Dante::Header* header = m_Buffers.getHeader();
    if (!header)
        return false;
    const int err = m_Buffers.refresh();
    // The header is fetched again after refresh rather than reused from before it.
    header = m_Buffers.getHeader();
    m_SamplesPerPeriod = Dante::load(header->samplesPerPeriod);
    m_BufferLength = Dante::load(header->bufferLength);
    if (err != 0 || m_BufferLength == 0) {
        m_Logger.error("%s()%d: Dante layout refused (channel buffers of %u samples do not fit the shared memory)",
                       "Reset", __LINE__, m_BufferLength);
        return false;
    }
    // The lower of the two counts is used: if the header names 64 channels and the buffers offer
    // 32, 32 pointers are taken.
    const uint32_t count = tx ? std::min(Dante::load(header->txChannels), m_Buffers.getTxChannelCount())
                              : std::min(Dante::load(header->rxChannels), m_Buffers.getRxChannelCount());
    channels.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        channels[i] = tx ? m_Buffers.getDanteTxChannel(i) : m_Buffers.getDanteRxChannel(i);
    m_LayoutValid = true;
    return true;
}

void DanteAudio::PublishMetadata(const AudioMetadata_t& metadata)
{
    // Stored before the call, so a subscriber that looks at m_Metadata finds the new value.
    m_Metadata = metadata;
    m_MetadataSubscribers.Invoke(metadata);
}

void DanteAudio::NoteTransfer(uint32_t samples, std::atomic<uint64_t>& previousTick)
{
    const uint64_t tick = ZQ::Time::GetTicks1G();
    // The caller supplies previousTick, so separate series of transfers can be timed apart while
    // sharing one record of maxima.
    const uint64_t previous = previousTick.exchange(tick);
    std::lock_guard<std::mutex> g(m_StatusLock);
    m_Status.maxSamples = std::max(m_Status.maxSamples, samples);
    // The first call has no earlier tick and records no interval; the comparison also keeps the
    // unsigned difference from wrapping. Ticks 1000000 and 3500000 give 2500000.
    if (previous != 0 && previous < tick)
        m_Status.maxInterval = std::max(m_Status.maxInterval, tick - previous);
}

DanteAudio::Status_t DanteAudio::ReadStatus(bool status)
{
    std::lock_guard<std::mutex> g(m_StatusLock);
    m_Status.status = status;
    return m_Status;
}

void DanteAudio::ClearStatusRecord()
{
    std::lock_guard<std::mutex> g(m_StatusLock);
    // Clears the maxima but not the caller's previousTick, so the next interval still counts from
    // the last transfer.
    m_Status = Status_t();
}
