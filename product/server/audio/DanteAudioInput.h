#pragma once
// The Dante receive component (group "DanteAudioInput" at its instance):
// while Dante reception is on (`danteaudioinputEnableStatus` 1, written by
// the audio controller's supervision) it runs the receive bridge and writes
// every chunk it delivers into the FPGA's Dante window as one block of a
// four-block cycle from offset 0, each followed by the block registers. It
// keeps the FPGA receive filter entry of the Dante traffic (239.255.0.0,
// port 4321) on the network port of `dantedeviceNic` (read when built, or
// at the first commit when its group did not exist yet), and publishes the
// bridge's state every 2000 ms.
//
// Threads: HandleEvent, ExecuteOp and HandleTrmEvent run on the engine's
// thread; CommitConfig and UpdateStatus on the schedule; GetAudioData and
// GetAudioMetadata on the bridge's thread "AudioReceive". A commit stops the
// bridge (Stop returns once its loop has ended) before it restarts the
// block cycle, so the write position is never moved under a running bridge.

#include "audio/DanteAudioReceiver.h"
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
class IpFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class DanteAudioInput : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t BLOCKS_PER_CYCLE = 4;
    static constexpr const char* DUMP_FILE = "/dev/shm/dante_in.pcm";
    // The receive filter entry of the Dante traffic.
    static constexpr unsigned FILTER_CPU_SLOT = 4;
    static constexpr unsigned FILTER_CHANNEL = 4;
    static constexpr const char* FILTER_ADDRESS = "239.255.0.0";
    static constexpr unsigned short FILTER_PORT = 4321;

    DanteAudioInput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule, IpFpgaHal& ip,
                    DanteAudioHal& dante);
    ~DanteAudioInput() override;
    DanteAudioInput(const DanteAudioInput&) = delete;
    DanteAudioInput& operator=(const DanteAudioInput&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

private:
    void UpdateVars();
    // Reads the stored port and sets the filter entry on it, once; until
    // lastChance a port that cannot be read yet is left for later.
    void ApplyStoredPort(bool lastChance);
    void CommitConfig();
    void UpdateStatus();
    // Disables the filter entry on the old port, then enables it on the new one.
    void UpdateIpFilter(NetworkConnector_e oldPort, NetworkConnector_e newPort);
    void GetAudioMetadata(const DanteAudio::AudioMetadata_t& metadata);
    void GetAudioData(uint64_t timestamp, const DanteAudio::Slices_t& slices);

    TRM::CServerDataEngine& m_Engine;
    DanteComponent::Tasks m_Tasks;
    const TRM::COid m_Instance;
    std::atomic<uint32_t> m_EnableStatus{ENABLE_OFF};
    std::mutex m_PortLock; // the port and the filter entry
    NetworkConnector_e m_Port = NETWORK_CONNECTOR_ETH0;
    bool m_PortKnown = false;
    std::atomic<bool> m_Changed{true};
    DanteAudioReceiver m_Receiver;
    IpFpgaHal& m_Ip;
    DanteAudioHal& m_Dante;
    std::mutex m_MetadataLock;
    DanteAudio::AudioMetadata_t m_Metadata;
    // The block cycle: advanced by the bridge's thread, restarted by a commit
    // while the bridge is stopped.
    std::atomic<uint32_t> m_WriteOffset{0};
    std::atomic<uint32_t> m_BlockCount{0};
    DantePcmDump m_Dump{DUMP_FILE};
    log4cpp::Category& m_Logger;
};
