#pragma once
// The network adapter an IPMX stream uses, as the network settings publish
// it: the adapter row of a connector and the interface of that row (or of
// one of its VLANs). Shared by the IPMX inputs and outputs.

#include "common/MediaTypes.h"
#include "trm/Oid.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <cstdint>
#include <string>

namespace TRM { class CDataEngine; }

namespace IpmxNetwork {

struct Interface_t {
    std::string name;
    ZQ::CIpAddress ip;
    ZQ::CIpAddress mask;
    ZQ::CIpAddress gateway;
    ZQ::CMacAddress mac; // always the adapter's
};

// The adapter row whose "networkadapterIndex" is 1 for connector 2, 2 for
// connector 3 and 0 for any other; empty when no row has it.
TRM::COid GetNetworkConnectNicOid(const TRM::CDataEngine& engine, NetworkConnector_e connector);

// "networkadapter..." of the connector's adapter row, or with a VLAN id
// "networkadaptervlan..." of that row followed by the id; the MAC is the
// adapter's. Values missing read as empty text and 0.0.0.0.
Interface_t GetNetworkInterfaceInfo(const TRM::CDataEngine& engine, NetworkConnector_e connector, uint32_t vlanId);

// One value of the engine as text, "" when it has none.
std::string ReadText(const TRM::CDataEngine& engine, const std::string& label, const TRM::COid& inst);

} // namespace IpmxNetwork
