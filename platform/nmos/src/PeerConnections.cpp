// Connections to peer units over IS-05: our receiver activated with a peer
// sender's legs and transport file, a peer receiver staged and activated
// with our sender's, and both switched off again.

#include "nmos/NmosConfigurator.h"

#include "nmos/ConnectionApi.h"
#include "nmos/NodeIds.h"
#include "nmos/PeerDiscovery.h"

#include "HttpCall.h"

#include <log4cpp/Category.hh>

namespace Nmos {

namespace {

using nlohmann::json;

// Goes directly behind a peer's base, which is stored without a trailing slash, and is followed by
// "senders/" or "receivers/" and the UUID.
const char* const CONNECTION = "/x-nmos/connection/v1.1/single/";

// Part of each staged PATCH sent from here. In IS-05 a PATCH without an activation changes just
// the staged values and leaves the active ones as they were.
const json IMMEDIATE = {{"mode", "activate_immediate"}};

// A status other than 200 gives null, and a body that cannot be parsed gives a discarded value
// instead of an exception. Neither is an object, so ReceiverLegs answers null for both.
json GetJson(const std::string& url)
{
    const HttpAnswer_t a = HttpCall("GET", url, "");
    return a.status == 200 ? json::parse(a.body, nullptr, false) : json();
}

// A sender's active legs as a receiver's staged transport parameters.
json ReceiverLegs(const json& senderActive)
{
    // Exactly two legs are accepted, and one unusable leg rejects both, so a receiver is not set
    // up with half a connection. The sender's destination_ip becomes the receiver's multicast_ip
    // and the port is carried over. A leg without rtp_enabled counts as enabled here, whereas the
    // peer discovery skips such a leg.
    const json& legs = senderActive.is_object() ? senderActive.value("transport_params", json()) : json();
    if (!legs.is_array() || legs.size() != 2)
        return json();
    json out = json::array();
    for (const auto& leg : legs) {
        if (!leg.is_object() || !leg.contains("destination_ip") || !leg["destination_ip"].is_string() ||
            !leg.contains("destination_port") || !leg["destination_port"].is_number_integer())
            return json();
        out.push_back({{"multicast_ip", leg["destination_ip"]},
                       {"destination_port", leg["destination_port"]},
                       {"rtp_enabled", leg.value("rtp_enabled", true) == true}});
    }
    return out;
}

} // namespace

// PATCHes the staged parameters of one of our own resources through the
// Connection API, as a controller would.
// body null: a GET of what follows the resource's id.
ApiReply_t NmosConfigurator::OwnConnection(const std::string& kind, const std::string& label,
                                           const std::string& what, const json& body)
{
    // The resources are built anew for each call, so the ids and endpoints follow the current
    // configuration.
    const NodeDescription_t description = Describe();
    std::vector<ApiEndpoint_t> endpoints = GetApiEndpoints();
    if (endpoints.empty())
        endpoints.push_back({"127.0.0.1", description.config.httpPort});
    NodeResources r(description, endpoints);
    r.SetSubscriptions(m_Transport->Subscriptions());
    // For a receiver to be staged this gives "single/receivers/<uuid>/staged". Any kind other than
    // "senders" is resolved as a receiver.
    const std::string path = "single/" + kind + "/" + (kind == "senders" ? r.SenderId(label) : r.ReceiverId(label)) +
                             "/" + what;
    return body.is_null() ? m_Transport->Get(path, r) : m_Transport->Patch(path, body.dump(), r);
}

// Gives true for a status of 200 and otherwise logs the status and the answer's body.
bool NmosConfigurator::StageOwn(const std::string& kind, const std::string& label, const json& body)
{
    const ApiReply_t reply = OwnConnection(kind, label, "staged", body);
    if (reply.status != 200)
        m_Log.error("connection of %s refused (%d): %s", label.c_str(), reply.status, reply.body.c_str());
    return reply.status == 200;
}

// Translates the dotted id used by callers into the UUID that the peer's API expects, and gives
// the base of its URLs. deviceKey is the peer's node id, the key under which the discovery files
// it. The search runs on a copy of the peers, so a discovery pass cannot disturb it. On failure
// base and uuid are left as they were.
bool NmosConfigurator::FindPeer(const std::string& deviceKey, const std::string& dotted, bool sender,
                                std::string& base, std::string& uuid) const
{
    const auto peers = m_Peers->Peers();
    const auto peer = peers.find(deviceKey);
    if (peer != peers.end()) {
        const auto& ids = sender ? peer->second.senders : peer->second.receivers;
        const auto it = ids.find(dotted);
        if (it != ids.end()) {
            base = peer->second.base;
            uuid = it->second;
            return true;
        }
    }
    m_Log.error("no peer %s with %s %s", deviceKey.c_str(), sender ? "sender" : "receiver", dotted.c_str());
    return false;
}

void NmosConfigurator::ConnectToPeerSender(const std::string& deviceKey, const std::string& senderId,
                                           const std::string& receiverLabel, bool request)
{
    Request("ConnectToPeerSender " + deviceKey + " " + senderId + " " + receiverLabel + " " + (request ? "true" : "false"));
    std::string base, uuid;
    if (!FindPeer(deviceKey, senderId, true, base, uuid))
        return;
    // Both answers are fetched before anything is staged, so a peer that fails to deliver one of
    // them leaves our receiver as it was.
    const json legs = ReceiverLegs(GetJson(base + CONNECTION + "senders/" + uuid + "/active"));
    const HttpAnswer_t sdp = HttpCall("GET", base + CONNECTION + "senders/" + uuid + "/transportfile", "");
    if (legs.is_null() || sdp.status != 200) {
        m_Log.error("peer sender %s: no usable transport parameters or file", uuid.c_str());
        return;
    }
    // Sender id, legs, file and activation travel in a single PATCH, so the receiver is activated
    // with values that belong together.
    StageOwn("receivers", receiverLabel,
             {{"sender_id", uuid}, {"master_enable", true}, {"activation", IMMEDIATE},
              {"transport_params", legs}, {"transport_file", {{"data", sdp.body}, {"type", "application/sdp"}}}});
}

// Works in the opposite direction to ConnectToPeerSender: our sender's data is read first, then
// the peer's receiver is set, and our sender follows last. A failure at one step ends the method
// before the next.
void NmosConfigurator::ConnectToPeerReceiver(const std::string& deviceKey, const std::string& receiverId,
                                             const std::string& senderLabel)
{
    Request("ConnectToPeerReceiver " + deviceKey + " " + receiverId + " " + senderLabel);
    std::string base, uuid;
    if (!FindPeer(deviceKey, receiverId, false, base, uuid))
        return;
    const NodeDescription_t description = Describe();
    // Made just to compute the sender's id, which does not depend on the endpoints; hence the
    // empty list.
    const std::string own = NodeResources(description, {}).SenderId(senderLabel);
    // The null body turns this into a GET, and the active legs go through the same conversion as
    // those of a peer sender.
    const ApiReply_t active = OwnConnection("senders", senderLabel, "active", json());
    const json legs = ReceiverLegs(active.status == 200 ? json::parse(active.body, nullptr, false) : json());
    const ApiReply_t sdp = OwnConnection("senders", senderLabel, "transportfile", json());
    if (legs.is_null() || sdp.status != 200) {
        m_Log.error("sender %s: no transport parameters or file to offer", senderLabel.c_str());
        return;
    }
    const json body = {{"sender_id", own}, {"master_enable", true}, {"activation", IMMEDIATE},
                       {"transport_params", legs}, {"transport_file", {{"data", sdp.body}, {"type", "application/sdp"}}}};
    // The peer comes before our own sender, so a refusal leaves our sender unchanged.
    const HttpAnswer_t a = HttpCall("PATCH", base + CONNECTION + "receivers/" + uuid + "/staged", body.dump());
    if (a.status != 200) {
        m_Log.error("peer receiver %s refused the connection (%ld)", uuid.c_str(), a.status);
        return;
    }
    // Names the peer receiver on our sender. DisconnectToPeerReceiver later starts from the peer
    // in our sender's subscription.
    StageOwn("senders", senderLabel, {{"receiver_id", uuid}, {"master_enable", true}, {"activation", IMMEDIATE}});
}

// The id is the label of our own receiver. The peer sender is not contacted, since switching off
// the receiving side is enough to end the connection.
void NmosConfigurator::DisconnectToPeerSender(const std::string& id)
{
    Request("DisconnectToPeerSender " + id);
    StageOwn("receivers", id, {{"master_enable", false}, {"activation", IMMEDIATE}});
}

// The id is the label of our own sender. The peer is found backwards, from the UUID in the
// sender's subscription to the discovered unit that owns this receiver. Without a subscription or
// a peer in it there is nothing to undo; if no discovered unit has the receiver, neither side is
// changed.
void NmosConfigurator::DisconnectToPeerReceiver(const std::string& id)
{
    Request("DisconnectToPeerReceiver " + id);
    const auto subscriptions = m_Transport->Subscriptions();
    const auto own = subscriptions.find(id);
    if (own == subscriptions.end() || own->second.peer.empty())
        return;
    for (const auto& peer : m_Peers->Peers())
        for (const auto& receiver : peer.second.receivers)
            if (receiver.second == own->second.peer) {
                const json body = {{"master_enable", false}, {"activation", IMMEDIATE}};
                HttpCall("PATCH", peer.second.base + CONNECTION + "receivers/" + receiver.second + "/staged",
                         body.dump());
                // Reached whatever the peer answered. The body clears the receiver id and has no
                // master_enable, so this request does not ask our sender to stop.
                StageOwn("senders", id, {{"receiver_id", nullptr}, {"activation", IMMEDIATE}});
                return;
            }
}

} // namespace Nmos
