#pragma once
// Publishes, for each Ethernet port, its name, link state, link speed and the
// transmit and receive bit rates the FPGA measures on it: the list
// "NetworkConnectStatus" (".0"), one row per network adapter row with the
// same instance, refreshed every 2000 ms on the shared schedule.
//
// At start-up it also gives the adapters their display aliases ("eth0"
// becomes "ETH1/POE+", "eth1" "ETH2", "eth2" "SFP", only while they still hold
// the interface names) and, on a unit that has never stored network settings
// ("NetworkSettings.0" in neither "/var/config/save/" nor
// "/var/config/protected/"), the default host name: the unit model, "_" and
// the MAC address of the adapter of index 0. New settings are applied when the
// host name was set or an alias changed.
//
// A port whose link is up publishes its rates (the FPGA's byte rates times
// 8); a port whose link is down publishes rates 0 and speed 8 (no link); a
// port whose PHY could not be read publishes link 0, speed 0 and rates 0 (not
// determined).

#include "core/PhyAdapter.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <cstdint>
#include <string>

class IMemAdapter;
namespace log4cpp { class Category; }
namespace TRM {
class CNetworkSettings;
class CServerDataEngine;
} // namespace TRM

class NetworkConnectStatus : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr unsigned TX_PORT_SELECT = 0x90414;
    static constexpr unsigned TX_BYTE_RATE = 0x90474;
    static constexpr unsigned RX_PORT_SELECT = 0x90514;
    static constexpr unsigned RX_BYTE_RATE = 0x90574;
    static constexpr uint32_t MONITOR_PERIOD_MS = 2000;

    NetworkConnectStatus(TRM::CNetworkSettings& networkSettings, TRM::CServerDataEngine& engine,
                         ZQ::CSchedule& schedule, IMemAdapter& mem, PhyAdapter& phyAdapter);
    ~NetworkConnectStatus() override;
    NetworkConnectStatus(const NetworkConnectStatus&) = delete;
    NetworkConnectStatus& operator=(const NetworkConnectStatus&) = delete;

    // The list and one row per adapter.
    void SetupDG();
    // Adapter aliases and the default host name.
    void InitNetworkName();
    // One status pass over all ports.
    void NetworkConnectStatusMonitor();

    // The component follows no variable; a change is only logged.
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

private:
    void ApplyNetworkSettings();
    // The FPGA's byte rate of a port: the index written to the select
    // register, then the rate register read, under one hold of the window.
    uint32_t ReadByteRate(unsigned selectReg, unsigned rateReg, uint32_t port);

    TRM::CNetworkSettings& m_NetworkSettings;
    TRM::CServerDataEngine& m_DataEngine;
    TRM::COid m_ListInst;
    ZQ::CSchedule& m_Schedule;
    IMemAdapter& m_Mem;
    PhyAdapter m_PhyAdapter;
    log4cpp::Category& m_Logger;
    ZQ::CSchedule::CEvent m_MonitorEvent;
};
