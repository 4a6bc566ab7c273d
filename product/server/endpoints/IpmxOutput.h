#pragma once
// The sending end of the IPMX streams of one IP group (instance ".1" or
// ".2") on a transmitter. Owns six rows of the list "IpmxOutput" (.g.p.t.1:
// path p 1 or 2, stream type t 1 video, 2 audio, 3 data) and turns their
// settings, `outputState` and the adapters' addresses into the FPGA's RTP
// transmit entries; one ReceiverMonitor per stream finds the MAC of a
// unicast receiver (or of its gateway). Publishes the transmit connection
// status. Only path 1 reaches the hardware. Rows are built in every unit
// mode; entries, follows and status exist only in unit mode 2.
//
// Threads: ExecuteOp, HandleTrmEvent and HandleEvent run on the engine's
// thread, UpdateStatus and the re-programming a monitor's report asks for on
// the shared schedule, the reports themselves on the monitors' threads.
// "IpmxOutput" guards the stream entries and is held across a whole
// re-programming, monitor restarts included (the monitor's mutex is taken
// inside it). A report only leaves the MAC in the stream's slot and posts
// the re-programming, so a monitor never waits for "IpmxOutput" while the
// holder of "IpmxOutput" waits for the monitor's lookup to end.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"
#include "endpoints/ReceiverMonitor.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class IpFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class IpmxOutput : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint64_t FOUND_PERIOD_MS = 180000;
    static constexpr uint64_t SEARCH_PERIOD_MS = 2000;
    static constexpr uint16_t SOURCE_PORT = 5004;
    static constexpr unsigned RTP_SSRC = 0x12345678;
    static constexpr unsigned PACING_FIRST_RATE = 820000000;
    static constexpr unsigned PACING_SECOND_RATE = 30000000;

    // One complete transmit set-up of a stream.
    struct IpConfig_t {
        uint32_t state = 0;           // applied: 1 send (`outputState` 1 and the row's setting 1)
        uint32_t setting = ENABLE_ON; // the row's `ipmxoutputState`: 1 send, other values not
        NetworkConnector_e connector = NETWORK_CONNECTOR_NONE;
        uint32_t streamMode = 0;
        ZQ::CIpAddress destinationIp;
        uint16_t destinationPort = 0;
        ZQ::CIpAddress sourceIp;
        uint16_t sourcePort = 0;
        ZQ::CMacAddress sourceMac;
        ZQ::CMacAddress destinationMac; // multicast mapping or the monitor's result
        uint32_t vlanId = 0;
        std::string interfaceName;
        std::string nicOid; // adapter row (".<vlan id>" appended with a VLAN)
        ZQ::CIpAddress interfaceIp;
        ZQ::CIpAddress subnetMask;
        ZQ::CIpAddress gateway;
    };

    struct StreamConfig_t {
        IpConfig_t applied; // what the FPGA holds
        IpConfig_t pending; // what the variables say
        bool changed = false;
    };

    struct ReceiveMonitor_t {
        ReceiveMonitor_t(const ReceiverMonitor::Lookup& lookup, ZQ::IClock* clock) : monitor(lookup, clock) {}
        ReceiverMonitor::ReceiverMonitorConfig_t config;
        ReceiverMonitor monitor;
    };

    // lookup and monitorClock go to the six receiver monitors (default: ARP
    // on the link, the machine's clock).
    IpmxOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule, IpFpgaHal& ip,
               const ReceiverMonitor::Lookup& lookup = Dlv::ArpMacAddressFromIpAddress,
               ZQ::IClock* monitorClock = nullptr);
    ~IpmxOutput() override;
    IpmxOutput(const IpmxOutput&) = delete;
    IpmxOutput& operator=(const IpmxOutput&) = delete;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;

    // A monitor's report (on its thread) for the stream channelId.
    void UpdateIpmxPathDstMacAddress(const ZQ::CMacAddress& mac, unsigned channelId);

    // The address whose MAC a unicast stream needs: the destination itself,
    // or the gateway when the destination is outside the interface's subnet.
    static ZQ::CIpAddress GetTransmitDstAddress(const ZQ::CIpAddress& ip, const ZQ::CIpAddress& mask,
                                                const ZQ::CIpAddress& gateway, const ZQ::CIpAddress& destination);
    // 01:00:5e and the low 23 bits of the address.
    static ZQ::CMacAddress GetMulticastMacAddress(const ZQ::CIpAddress& ip);

    // Copies of the entries and a monitor (tests).
    std::map<unsigned, StreamConfig_t> GetStreamConfig() const;
    ReceiverMonitor& GetReceiverMonitor(unsigned channelId) { return m_ReceiveMonitor.at(channelId).monitor; }

private:
    void BuildDataGroup();
    void InsertRow(IpmxCommon::IpmxType_e type);
    void UpdateVars();
    void HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value);
    void ReadInterface(IpConfig_t& cfg);
    void UpdateTx(bool force);
    void UpdateTxPosted();
    // Moves the monitors' reports that still concern their stream into the
    // pending sets; the channel ids that took one.
    std::set<unsigned> TakeReports();
    void SetIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg);
    void StopIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg);
    void WriteTxEntry(unsigned channel, NetworkConnector_e nic, const IpConfig_t* cfg, unsigned tos,
                      uint32_t vlanId);
    bool CheckPath(const char* caller, IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path);
    void StartReceiverMonitor(unsigned channelId);
    void StopReceiverMonitor(unsigned channelId);
    void UpdateStatus();
    ZQ::CIpAddress GetDefaultIpAddress(NetworkConnector_e connector) const;
    bool IsConfigSupported(IpmxCommon::PathChannel_e path) const;
    unsigned ChannelIdOf(const TRM::COid& inst) const;
    TRM::COid RowInstance(unsigned channelId) const;

    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_Engine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CSchedule::CEvent m_StatusEvent; // guarded by m_Mutex
    const TRM::COid m_Instance;
    const uint8_t m_Index;
    std::map<unsigned, StreamConfig_t> m_StreamConfig;     // guarded by m_Mutex
    std::map<unsigned, ReceiveMonitor_t> m_ReceiveMonitor; // configs guarded by m_Mutex
    IpFpgaHal& m_Ip;
    mutable ZQ::CMutex m_Mutex{"IpmxOutput"};
    std::atomic<uint32_t> m_OutputState{2};
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::atomic<bool> m_Changed{true};
    log4cpp::Category& m_Logger;

    // The monitors' reports not yet taken, by channel id.
    std::mutex m_ReportLock;
    std::map<unsigned, ZQ::CMacAddress> m_Reports; // guarded by m_ReportLock
    ZQ::CEventSet m_Posted;
};
