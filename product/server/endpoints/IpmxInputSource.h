#pragma once
// The receiving end of the IPMX streams of one IP group (instance ".0.1" or
// ".0.2") on a receiver. Owns six rows of the list "IpmxInput" (.g.p.t.1:
// path p 1 or 2, stream type t 1 video, 2 audio, 3 data) and turns their
// settings, `outputState`, the selected IP groups and the adapters'
// addresses into the FPGA's receive-filter entries and the kernel's
// multicast memberships with their source filters (rows of the list
// "IpmxInputIgmp"); announces its interfaces by gratuitous ARP, tells its
// subscribers before a video channel is re-programmed and publishes
// connection and continuity status. Only path 1 reaches the hardware.
// Rows are built in every unit mode; channels, groups and status exist only
// in unit mode 1.
//
// Threads: HandleEvent, HandleTrmEvent and the row operations run on the
// engine's thread; UpdateStatus and SendGratuitousArp on the shared
// schedule. "ConfigMutex" guards the stream entries and is held across a
// whole re-programming, stream-changed notification included: subscribers
// must not call back into this object.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Delegate.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class IpFpgaHal;
class St20227FpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class IpmxInputSource : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t ARP_PERIOD_MS = 180000;
    // The kernel's forced IGMP version, unit-wide.
    static const char* const FORCE_IGMP_VERSION_FILE; // "/proc/sys/net/ipv4/conf/all/force_igmp_version"

    enum IgmpVersion_e : uint32_t { IGMP_VERSION_AUTO = 0, IGMP_VERSION_2 = 2, IGMP_VERSION_3 = 3 };

    // One complete receive set-up of a stream.
    struct IpConfig_t {
        uint32_t state = 0;           // Enable_e: 1 receive, 2 off (the IP group selected and the setting 1)
        uint32_t setting = ENABLE_ON; // the row's `ipmxinputState`: 1 receive, other values not
        NetworkConnector_e connector = NETWORK_CONNECTOR_NONE;
        uint32_t streamMode = 0; // 1 multicast (joined), 2 the interface's own address
        ZQ::CIpAddress ipAddress;
        uint16_t port = 0;
        uint32_t vlanId = 0;
        std::string interfaceName;
        ZQ::CIpAddress interfaceIp;
        ZQ::CMacAddress interfaceMac;
        bool sendIgmpReport = false;
        uint32_t igmpFilterMode = 0; // 1 exclude, 2 include the listed sources
        std::vector<ZQ::CIpAddress> sourceList;
        bool joined = false;
    };

    struct StreamConfig_t {
        IpConfig_t applied; // what the FPGA and the socket hold
        IpConfig_t pending; // what the variables say
        bool changed = false;
    };

    IpmxInputSource(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule, IpFpgaHal& ip,
                    St20227FpgaHal& st20227);
    ~IpmxInputSource() override;
    IpmxInputSource(const IpmxInputSource&) = delete;
    IpmxInputSource& operator=(const IpmxInputSource&) = delete;

    // Told before a video channel of path 1 is re-programmed, with
    // "ConfigMutex" held.
    long SubscribeStreamChanged(const ZQ::CFunctor<void()>& functor);
    long UnsubscribeStreamChanged(const ZQ::CFunctor<void()>& functor);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    // Source-filter rows of the own IP group.
    void RecordRowCreate(TRM::CRowS& row, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void ExecuteRowCreate(TRM::CRowS& row, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void RecordRowDestroy(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void ExecuteRowDestroy(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;

    // The last four digits of a filter row's instance as an address;
    // 0.0.0.0 when a digit is above 255 or there are fewer than four.
    static ZQ::CIpAddress InstToIp(const TRM::COid& inst);
    // Applies edit to the source list of a filter row's stream (marking it
    // changed when edit says so); false for a row of the other IP group.
    bool EditSourceList(const TRM::COid& inst,
                        const std::function<bool(std::vector<ZQ::CIpAddress>&, const ZQ::CIpAddress&)>& edit);

    // A copy of the entries (tests).
    std::map<unsigned, StreamConfig_t> GetStreamConfig() const;

private:
    void BuildDataGroup();
    void InsertRow(IpmxCommon::IpmxType_e type);
    void UpdateVars();
    void HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value);
    void UpdateRx(bool force);
    uint32_t ReceiveState(IpmxCommon::IpmxType_e type) const;
    void SetIpRxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg);
    void StopIpRxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg);
    void TriggerSwitching(IpmxCommon::IpmxType_e type);
    bool IsConfigSupported(IpmxCommon::PathChannel_e path);
    void UpdateSt20227Config();
    void UpdateStatus();
    void SubscribeAll();
    void UnsubscribeAll();
    void SendGratuitousArp();
    void HandleNetworkInterfaceChange(const TRM::COid& inst, const std::string& newVal);
    bool GetNetworkInterfaceInfo(NetworkConnector_e connector, uint32_t vlanId, std::string& name,
                                 ZQ::CIpAddress& ip, ZQ::CMacAddress& mac);
    void GetNetworkInterface(const std::string& inst, std::string& name, ZQ::CIpAddress& ip, ZQ::CIpAddress& mask,
                             ZQ::CIpAddress& gateway, LinkStatus_e& link, ZQ::CMacAddress& mac);
    std::string ReadText(const std::string& label, const TRM::COid& inst);
    // Channel id of a row instance (.g.p.t.1...), 0 when it names no stream
    // of this group.
    unsigned ChannelIdOf(const TRM::COid& inst) const;
    TRM::COid RowInstance(unsigned channelId) const;

    // IGMP membership.
    bool CreateSocket();
    void DestroySocket();
    int SendIgmpRequest(int request, IpConfig_t& cfg);
    void SendIgmpJoin(IpConfig_t& cfg);
    void SendIgmpLeave(IpConfig_t& cfg);
    void SetIgmpFilterList(IpConfig_t& cfg);
    void SendIgmpLeaveReport(IpConfig_t& cfg);
    void SendIgmpJoinReport(IpConfig_t& cfg);
    void SetIgmpVersion(uint32_t version) const;

    ZQ::CDelegate<void()> m_StreamChanged;
    TRM::CTrmServer& m_Server;
    TRM::CServerDataEngine& m_Engine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CSchedule::CEvent m_StatusEvent;
    ZQ::CSchedule::CEvent m_ArpEvent;
    const TRM::COid m_Instance;
    const TRM::COid m_ListInstance;
    const TRM::COid m_GroupInstance;
    const uint64_t m_Index;
    std::map<unsigned, StreamConfig_t> m_StreamConfig;
    mutable ZQ::CMutex m_Mutex{"ConfigMutex"};
    IpFpgaHal& m_Ip;
    St20227FpgaHal& m_St20227;
    log4cpp::Category& m_Logger;
    std::atomic<uint32_t> m_OutputState{2};
    std::atomic<uint32_t> m_IpGroup{0};
    std::atomic<uint32_t> m_AudioIpGroup{0};
    UnitMode_e m_UnitMode;
    uint32_t m_IgmpVersion = 2;
    std::atomic<bool> m_Changed{true};
    int m_Socket = -1;
};
