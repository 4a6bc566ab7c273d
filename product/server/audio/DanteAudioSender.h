#pragma once
// The Dante send bridge: fills the channels the Dante service transmits to
// the network (its Tx channels). Each time the service completes periods it
// asks its audio subscribers, on the thread "AudioSend", for the samples it
// owes in chunks of at most 32 samples per channel and writes the
// interleaved samples they supply into the Tx channel buffers, a latency
// (30 ms unless set) ahead of the service. Extra channels a subscriber
// supplies are dropped; Tx channels it supplies nothing for stay as they were.
//
// Subscribe before Start and unsubscribe only when stopped. Start, Stop,
// SetTxLatency, GetStatus and ClearStatus come from the owner's thread.

#include "audio/DanteAudio.h"

#include <log4cpp/Category.hh>

class DanteAudioSender : public DanteAudio {
public:
    // Appends one slice of count × channels interleaved samples to the list.
    using AudioCallback = ZQ::CFunctor<void(uint32_t count, Slices_t& slices)>;
    static constexpr uint32_t DEFAULT_LATENCY_SAMPLES = 1440;

    DanteAudioSender();
    ~DanteAudioSender();

    void Start();
    void Stop();
    // Used from the next reset on.
    void SetTxLatency(uint32_t milliseconds) { m_TxLatency.store(milliseconds); }
    // status: the service transferred within the last second.
    Status_t GetStatus();
    void ClearStatus();

    long SubscribeAudio(const AudioCallback& callback) { return m_AudioSubscribers.Subscribe(callback); }
    long UnsubscribeAudio(const AudioCallback& callback) { return m_AudioSubscribers.Unsubscribe(callback); }

    // Samples ahead of the service for a latency at a sample rate (1440 when
    // either is 0).
    static uint32_t LatencySamples(uint32_t milliseconds, uint32_t sampleRate);

    // On the bridge's thread.
    bool AudioSendThread();
    void Reset() override;
    void Transfer(uint32_t periods) override;
    Slices_t GetAudioSamplesData(uint32_t count);
    void SendAudioSamplesData(uint32_t count, const Slices_t& slices);

private:
    uint32_t m_WritePosition = 0;
    std::vector<int32_t*> m_TxChannels;
    std::atomic<uint32_t> m_TxLatency{30};
    ZQ::CDelegate<void(uint32_t, Slices_t&)> m_AudioSubscribers;
};
