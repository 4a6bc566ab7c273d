#pragma once
// The Dante send component (group "DanteAudioOutput" at its instance): owns
// the Dante send settings and, while `danteaudiooutputEnable` is 1, runs
// the send bridge, supplying every chunk it asks for from the send ring of
// the FPGA's Dante window (0x8000 bytes from offset 0, frames of the
// metadata's channel count). Publishes the bridge's state every 2000 ms,
// its active status judged with the input status of
// `danteaudiooutputAudioSource`. The transmit latency is a stored setting
// like the others: a read answers the value last written, committed or not,
// and a restart reads back the one the client saved.
//
// Threads: ExecuteOp and HandleTrmEvent run on the engine's threads;
// CommitConfig and UpdateStatus on the schedule; GetAudioData and
// GetAudioMetadata on the bridge's thread "AudioSend". A commit stops the
// bridge (Stop returns once its loop has ended) before it restarts the ring.

#include "audio/DanteAudioSender.h"
#include "audio/DanteComponent.h"
#include "audio/DantePcmDump.h"
#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "trm/Oid.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class DanteAudioHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class DanteAudioOutput : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t SEND_RING_BYTES = 0x8000;
    static constexpr uint32_t DEFAULT_LATENCY_MS = 30;
    static constexpr const char* DUMP_FILE = "/dev/shm/dante_out.pcm";

    DanteAudioOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                     DanteAudioHal& dante);
    ~DanteAudioOutput() override;
    DanteAudioOutput(const DanteAudioOutput&) = delete;
    DanteAudioOutput& operator=(const DanteAudioOutput&) = delete;

    // Follows nothing.
    void HandleEvent(const std::string&, const TRM::COid&, const std::string&, const std::string&,
                     const TRM::CParam&) override {}
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

    // 1 when the source's input has audio, else 2.
    uint32_t GetAudioInputStatus(InputAudioSource_e source);

private:
    void UpdateVars();
    void CommitConfig();
    void UpdateStatus();
    void GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata);
    void GetAudioData(uint32_t count, DanteAudio::Slices_t& slices);
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;

    TRM::CServerDataEngine& m_Engine;
    DanteComponent::Tasks m_Tasks;
    const TRM::COid m_Instance;
    std::atomic<uint32_t> m_Enable{ENABLE_OFF};
    std::atomic<uint32_t> m_AudioSource{INPUT_AUDIO_SOURCE_IPMX};
    std::atomic<uint32_t> m_TxLatency{DEFAULT_LATENCY_MS};
    std::atomic<bool> m_Changed{true};
    std::mutex m_MetadataLock;
    DanteAudio::AudioMetadata_t m_Metadata;
    // Advanced by the bridge's thread, restarted by a commit while the
    // bridge is stopped.
    std::atomic<uint32_t> m_ReadOffset{0};
    DanteAudioSender m_Sender;
    DanteAudioHal& m_Dante;
    DantePcmDump m_Dump{DUMP_FILE};
    log4cpp::Category& m_Logger;
};
