#pragma once
// The framework's network-settings service: owns the group "NetworkSettings"
// at ".0" (host name, `networksettingsHostnameNew`, `networksettingsApplyNew`,
// name servers) and the adapter list "NetworkAdapter" (rows ".1".. for
// "eth0".."eth2": name, alias, index, MAC, mode, IP address, mask, gateway).
// The list "NetworkInterface" has one row per adapter (type 1, the
// adapter's row instance), whose `networkinterfaceChangeIndicator` counts
// the times its address was applied; the VLAN list "NetworkAdapterVlan"
// starts empty. Adapter rows come from the interfaces under "/sys/class/net/" (resolved
// under the system root, where the simulated board keeps the same files) and
// the stored settings. Applying new settings
// (`networksettingsApplyNew` = 1) stores them; on the simulated board it only
// records what it would change and never touches the host's network.

#include "trm/Handler.h"
#include "zq/IpAddress.h"

#include <atomic>
#include <string>
#include <vector>

namespace ZQ {
class CSchedule;
}

namespace TRM {

class CTrmServer;

class CNetworkSettings : public ITrmHandler {
public:
    // interfaces: the adapters to publish ("eth0".."eth2" when empty), less
    // the excluded ones; the first adapter's default address is
    // defaultAddress. Applying runs as a task of the schedule.
    CNetworkSettings(CTrmServer& server, ZQ::CSchedule& schedule, const ZQ::CIpAddress& defaultAddress,
                     const std::vector<std::string>& interfaces, const std::vector<std::string>& excluded);
    ~CNetworkSettings() override;
    void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine) override;

    // Number of times new settings were applied (tests).
    unsigned GetApplyCount() const { return m_ApplyCount.load(); }

private:
    void BuildAdapters(const std::vector<std::string>& interfaces);
    void Apply();

    CTrmServer& m_Server;
    ZQ::CSchedule& m_Schedule;
    ZQ::CIpAddress m_DefaultAddress;
    std::atomic<unsigned> m_ApplyCount{0};
};

// Link state and MAC of a network interface by name, from
// "/sys/class/net/<name>/operstate" and ".../address".
class CNetworkInterface {
public:
    // 2 up, 1 down (LinkStatus_e); 1 when unknown.
    static unsigned GetInterfaceLinkStatus(const std::string& name);
    // "" when unknown.
    static std::string GetInterfaceMacAddress(const std::string& name);
};

} // namespace TRM
