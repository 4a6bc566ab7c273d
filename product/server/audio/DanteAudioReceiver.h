#pragma once
// The Dante receive bridge: takes the audio the Dante service received from
// the network (its Rx channels) out of the shared memory as each period
// completes, in chunks of at most 32 samples per channel interleaved into one
// slice, and hands each chunk with the service's time stamp to its audio
// subscribers on the thread "AudioReceive". It judges whether the audio is
// valid (48000 samples per channel of chunks that are not all zero in a row;
// invalid again after as many silent ones) and keeps transfer statistics.
//
// Subscribe before Start and unsubscribe only when stopped. Start, Stop,
// GetStatus and ClearStatus come from the owner's thread.

#include "audio/DanteAudio.h"

#include <log4cpp/Category.hh>

class DanteAudioReceiver : public DanteAudio {
public:
    using AudioCallback = ZQ::CFunctor<void(uint64_t timestamp, const Slices_t& slices)>;
    static constexpr uint32_t VALID_SAMPLES = 48000;

    DanteAudioReceiver();
    ~DanteAudioReceiver();

    void Start();
    void Stop();
    void SetInterleaved(bool interleaved) { m_Interleaved = interleaved; }
    // status: the service transferred within the last second and the audio
    // is valid.
    Status_t GetStatus();
    void ClearStatus();

    long SubscribeAudio(const AudioCallback& callback) { return m_AudioSubscribers.Subscribe(callback); }
    long UnsubscribeAudio(const AudioCallback& callback) { return m_AudioSubscribers.Unsubscribe(callback); }

    // On the bridge's thread.
    bool AudioReceiveThread();
    void Reset() override;
    void Transfer(uint32_t periods) override;
    Slices_t GetSamplesData(uint32_t count);
    uint64_t GetTimestamp();
    void CheckAudioValid(const Slices_t& slices);

private:
    uint32_t m_ReadPosition = 0;
    std::vector<int32_t*> m_RxChannels;
    ZQ::CDelegate<void(uint64_t, const Slices_t&)> m_AudioSubscribers;
    std::atomic<bool> m_Interleaved{true};
    uint32_t m_SilenceCount = 0; // under m_StatusLock, with the signal count and the valid flag
    uint32_t m_SignalCount = 0;
    bool m_Valid = false;
};
