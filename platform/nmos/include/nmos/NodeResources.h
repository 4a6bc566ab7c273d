#pragma once
// The node's IS-04 resources as JSON, built from what the node handed the
// library: the node, its one device, per sender record a source, a flow and
// a sender, per receiver record a receiver. The Node API serves them and a
// registration client sends the same objects.

#include "nmos/Records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nmos {

// Everything the library was given, with the version of each resource by
// its key ("node", "device", "source:<label>", "flow:<label>",
// "sender:<label>", "receiver:<label>").
struct NodeDescription_t {
    GeneralConfig_t config;
    NmosBroadcaster::PtpStatus_t ptp;
    Device_t device;
    std::map<std::string, VideoSender_t> videoSenders;
    std::map<std::string, AudioSender_t> audioSenders;
    std::map<std::string, AncSender_t> ancSenders;
    std::map<std::string, VideoReceiver_t> videoReceivers;
    std::map<std::string, AudioReceiver_t> audioReceivers;
    std::map<std::string, AncReceiver_t> ancReceivers;
    std::map<std::string, std::string> versions;
};

// What a stream resource shares, whatever its kind: "video", "audio" or
// "data".
struct StreamView_t {
    std::string label;
    std::string kind;
    const ConnectionConfig_t* connection = nullptr; // two legs
    const std::string* interfaceName = nullptr;     // two names
    const Tags* tags = nullptr;
};

// An address and port the Node API is reached at.
struct ApiEndpoint_t {
    std::string host;
    uint16_t port = 0;
};

class NodeResources {
public:
    NodeResources(const NodeDescription_t& description, std::vector<ApiEndpoint_t> endpoints);

    // The sender and receiver records of the description, in label order.
    static std::vector<StreamView_t> Senders(const NodeDescription_t& description);
    static std::vector<StreamView_t> Receivers(const NodeDescription_t& description);

    const NodeDescription_t& Description() const { return m_Description; }

    std::string NodeId() const;
    std::string DeviceId() const;
    std::string SourceId(const std::string& label) const;
    std::string FlowId(const std::string& label) const;
    std::string SenderId(const std::string& label) const;
    std::string ReceiverId(const std::string& label) const;

    // The base URL of the served APIs ("http://host:port").
    std::string BaseUrl() const;

    nlohmann::json Node() const;
    nlohmann::json Devices() const;
    nlohmann::json Sources() const;
    nlohmann::json Flows() const;
    nlohmann::json SenderList() const;
    nlohmann::json ReceiverList() const;

    // Connection state the sender and receiver resources show, by label:
    // the peer id and whether it is active (set by the Connection API).
    struct Subscription_t {
        std::string peer;
        bool active = false;
    };
    void SetSubscriptions(std::map<std::string, Subscription_t> subscriptions);

    // The address of the interface named, from the configuration ("" when
    // not configured).
    std::string InterfaceAddress(const std::string& name) const;

private:
    std::string Id(const std::string& name) const;
    std::string Version(const std::string& key) const;
    nlohmann::json Core(const std::string& id, const std::string& key, const std::string& label,
                        const Tags* tags) const;
    nlohmann::json Source(const StreamView_t& s) const;
    nlohmann::json Flow(const StreamView_t& s) const;
    nlohmann::json Subscription(const std::string& label, const char* peerKey) const;

    const NodeDescription_t& m_Description;
    std::vector<ApiEndpoint_t> m_Endpoints;
    std::string m_Mac;
    std::map<std::string, Subscription_t> m_Subscriptions;
};

} // namespace Nmos
