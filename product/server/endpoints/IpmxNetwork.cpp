/*
 * Resolves the network interface of a stream by reading the engine's published variables afresh on
 * every call, with nothing cached here. A connector is first turned into its adapter row. That
 * row, extended by the VLAN id when there is one, is the instance under which the name and
 * addresses are then read.
 */
#include "endpoints/IpmxNetwork.h"

#include "trm/DataEngine.h"

namespace IpmxNetwork {

namespace {
const char* const USER = "trm.server";
}

std::string ReadText(const TRM::CDataEngine& engine, const std::string& label, const TRM::COid& inst)
{
    return engine.GetVar(USER, label, inst).GetValue().ToString("");
}

TRM::COid GetNetworkConnectNicOid(const TRM::CDataEngine& engine, NetworkConnector_e connector)
{
    const unsigned wanted = connector == NETWORK_CONNECTOR_ETH1 ? 1 : connector == NETWORK_CONNECTOR_ETH2 ? 2 : 0;
    const TRM::CParam table = engine.GetVars(USER, {"networkadapterIndex%"}).GetValue()["networkadapterIndex"];
    for (const std::string& inst : table.GetMemberNames())
        if (table[inst].ToString("") == std::to_string(wanted))
            return TRM::COid(inst);
    return TRM::COid();
}

Interface_t GetNetworkInterfaceInfo(const TRM::CDataEngine& engine, NetworkConnector_e connector, uint32_t vlanId)
{
    const TRM::COid nic = GetNetworkConnectNicOid(engine, connector);
    TRM::COid row = nic;
    std::string prefix = "networkadapter";
    // VLAN 20 on adapter row .3 is read from instance .3.20. `nic` itself stays as it is, because
    // the MAC is read from the adapter row below.
    if (vlanId != 0) {
        row.Append(vlanId);
        prefix = "networkadaptervlan";
    }
    Interface_t found;
    found.name = ReadText(engine, prefix + "Name", row);
    found.ip = ZQ::CIpAddress(ReadText(engine, prefix + "IpAddress", row));
    found.mask = ZQ::CIpAddress(ReadText(engine, prefix + "SubnetMask", row));
    found.gateway = ZQ::CIpAddress(ReadText(engine, prefix + "Gateway", row));
    found.mac = ZQ::CMacAddress(ReadText(engine, "networkadapterMacAddress", nic));
    return found;
}

} // namespace IpmxNetwork
