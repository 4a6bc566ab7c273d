#pragma once
// The peer units of the node, from other nodes' resources as the Query API
// or the Node APIs list them. Peers are the devices that carry the tag
// "deviceType" (units of this kind) on a node other than the node itself.
// Each is reported under its device id (dotted form, see DottedId) with its
// node's first API endpoint, its node's label, its senders and receivers
// (dotted ids, kind from the format, codec 4 for "video/jxsv", 2 for H.264
// and H.265, a sender's legs from its active transport parameters with the
// MAC of the interface each leg is bound to) and the tags of the device and
// of every stream as JSON text. A malformed resource is left out with a log
// line.

#include "nmos/Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace Nmos {

struct PeerResources_t {
    nlohmann::json nodes = nlohmann::json::array();
    nlohmann::json devices = nlohmann::json::array();
    nlohmann::json flows = nlohmann::json::array();
    nlohmann::json senders = nlohmann::json::array();
    nlohmann::json receivers = nlohmann::json::array();
    // A sender's IS-05 active "transport_params" by sender id.
    std::map<std::string, nlohmann::json> active;
};

// The peers in the resources; selfNodeId ("" none) is never a peer.
NmosBroadcaster::P2pStatus_t PeersOf(const PeerResources_t& resources, const std::string& selfNodeId);

// Adds what the Node API at address:port serves (self, devices, flows,
// senders, receivers, and the senders' active parameters from the device's
// Connection API) to the resources; false when the node did not answer.
bool ReadNodeApi(const std::string& address, uint16_t port, PeerResources_t& resources);

} // namespace Nmos
