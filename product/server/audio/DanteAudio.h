#pragma once
// The common part of the two Dante bridges (receive and send): the shared-
// memory client with its run loop, the thread body that connects, runs the
// loop and disconnects, the start and stop protocol, the layout taken at a
// reset, the metadata subscribers and the transfer statistics.
//
// A bridge's thread connects to the service's shared memory "DanteEP"
// (retrying every 1000 ms and logging each distinct failure once), resets on
// the loop's first pass and after every layout change and transfers on every
// new period. A layout whose channel buffers do not fit the shared memory,
// or whose channel-buffer length is 0, is refused: nothing is transferred
// until the next valid reset. State read by the owner's thread (running,
// status, validity) is atomic or under a lock.

#include "audio/dante/Buffers.h"
#include "audio/dante/Runner.h"
#include "zq/Delegate.h"
#include "zq/Semaphore.h"
#include "zq/Slice.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace log4cpp { class Category; }

class DanteAudio {
public:
    struct AudioMetadata_t {
        uint32_t channels = 2;
        uint32_t format = 24; // the service's format word, carried unchanged
        uint32_t sampleRate = 48000;
        uint32_t samplesPerPeriod = 16;
        uint32_t samplesPerBuffer = 48000;
        bool operator==(const AudioMetadata_t& o) const
        {
            return channels == o.channels && format == o.format && sampleRate == o.sampleRate &&
                   samplesPerPeriod == o.samplesPerPeriod && samplesPerBuffer == o.samplesPerBuffer;
        }
    };
    struct Status_t {
        bool status = false;
        uint32_t maxSamples = 0;  // largest sample count per channel of one transfer
        uint64_t maxInterval = 0; // largest interval between two transfers, ns
    };
    using Slices_t = std::vector<ZQ::CSlice<int>>;
    using MetadataCallback = ZQ::CFunctor<void(const AudioMetadata_t&)>;

    static constexpr const char* SHARED_MEMORY_NAME = "DanteEP";
    static constexpr uint32_t CHUNK_SAMPLES = 32;     // per channel and hand-over
    static constexpr unsigned RETRY_MS = 1000;

    // Samples per channel that periods bring: whole laps of the ring a late
    // transfer would cover are dropped, so the position stays aligned.
    uint32_t GetSamplesNums(uint32_t periods) const;
    // The samples of first followed by those of second; empty when either is.
    static ZQ::CSlice<int> GetTranslateBuffer(const ZQ::CSlice<int>& first, const ZQ::CSlice<int>& second);

    long SubscribeAudioMetadata(const MetadataCallback& callback) { return m_MetadataSubscribers.Subscribe(callback); }
    long UnsubscribeAudioMetadata(const MetadataCallback& callback)
    {
        return m_MetadataSubscribers.Unsubscribe(callback);
    }

    // On the bridge's thread.
    virtual void Reset() = 0;
    virtual void Transfer(uint32_t periods) = 0;

protected:
    // threadName: the bridge's thread, whose body is threadBody.
    DanteAudio(log4cpp::Category& logger, std::atomic<int>& lastLoggedError, const char* threadName,
               const ZQ::CThread::Body& threadBody);
    ~DanteAudio();
    DanteAudio(const DanteAudio&) = delete;
    DanteAudio& operator=(const DanteAudio&) = delete;

    // The thread body of both bridges (name: the body's name in log lines).
    bool RunThreadBody(const char* name, int line);
    void StartThread();
    // Clears the running flag and returns once the loop has ended and the
    // buffers are disconnected.
    void StopThread();
    // Stops and ends the thread: a derived destructor calls it before its
    // own members go.
    void EndThread();

    // Takes the layout at a reset: samples per period, buffer length and the
    // channel table of one direction (clamped to the mapped channels);
    // false (layout refused) without a header or with a length of 0.
    bool TakeLayout(bool tx, std::vector<int32_t*>& channels);
    void PublishMetadata(const AudioMetadata_t& metadata);
    // Statistics of one transfer of n samples per channel.
    void NoteTransfer(uint32_t samples, std::atomic<uint64_t>& previousTick);
    Status_t ReadStatus(bool status);
    void ClearStatusRecord();

    log4cpp::Category& m_Logger;
    Dante::Buffers m_Buffers;
    Dante::Runner m_Runner{m_Buffers};
    uint32_t m_SamplesPerPeriod = 0;
    uint32_t m_BufferLength = 0;
    bool m_LayoutValid = false;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_Running{false};
    bool m_FirstRun = true;
    ZQ::CSemaphore m_Wake; // cuts the pauses of the thread body short at a stop
    AudioMetadata_t m_Metadata;
    std::mutex m_StatusLock;
    Status_t m_Status;

private:
    std::atomic<int>& m_LastLoggedError;
    ZQ::CDelegate<void(const AudioMetadata_t&)> m_MetadataSubscribers;
    ZQ::CThread m_Thread;
};
