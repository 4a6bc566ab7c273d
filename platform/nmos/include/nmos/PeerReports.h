#pragma once
// What the Node API of another node serves, gathered into the lists a
// registry's Query API gives (PeerDiscovery::Build makes the peer units of
// them): its self ("nodes"), devices, flows, senders and receivers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace Nmos {

// Adds what the Node API at address:port serves to the lists; false (and
// nothing added) when the node did not answer every list.
bool ReadNodeApi(const std::string& address, uint16_t port, std::map<std::string, nlohmann::json>& lists);

} // namespace Nmos
