#include "nmos/PeerReports.h"

#include "nmos/NodeIds.h"

#include <httplib.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <functional>

namespace Nmos {

using nlohmann::json;

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.nmos.peers");
}

const int KIND_VIDEO = 1, KIND_AUDIO = 2, KIND_DATA = 3;
const int CODEC_H26X = 2, CODEC_JXS = 4;
const long READ_TIMEOUT_S = 2;

std::string Text(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The resources of a list by id; those without an id or not objects are left out.
std::map<std::string, const json*> ById(const json& list, const char* what)
{
    std::map<std::string, const json*> out;
    if (!list.is_array())
        return out;
    for (const json& item : list) {
        const std::string id = item.is_object() ? Text(item, "id") : "";
        if (DottedId(id).empty()) {
            Log().warnStream() << "peer " << what << " without a valid id left out";
            continue;
        }
        out[id] = &item;
    }
    return out;
}

int KindOf(const std::string& format)
{
    if (format == "urn:x-nmos:format:video")
        return KIND_VIDEO;
    if (format == "urn:x-nmos:format:audio")
        return KIND_AUDIO;
    if (format == "urn:x-nmos:format:data")
        return KIND_DATA;
    return 0;
}

int CodecOf(const std::string& mediaType)
{
    if (mediaType == "video/jxsv")
        return CODEC_JXS;
    if (mediaType == "video/H264" || mediaType == "video/H265")
        return CODEC_H26X;
    return 0;
}

// The MAC of the node's interface named, "aa:bb:cc:dd:ee:ff" ("" unknown).
std::string MacOf(const json& node, const std::string& name)
{
    const auto interfaces = node.find("interfaces");
    if (interfaces == node.end() || !interfaces->is_array())
        return "";
    for (const json& nic : *interfaces)
        if (nic.is_object() && Text(nic, "name") == name) {
            std::string mac = HexPairs(Text(nic, "port_id"), 12);
            std::replace(mac.begin(), mac.end(), '-', ':');
            return mac;
        }
    return "";
}

std::vector<NmosBroadcaster::TransportParam_t> Legs(const json& node, const json& sender, const json* active)
{
    std::vector<NmosBroadcaster::TransportParam_t> legs;
    if (!active || !active->is_array())
        return legs;
    const json bindings = sender.value("interface_bindings", json::array());
    for (size_t i = 0; i < active->size(); ++i) {
        const json& leg = (*active)[i];
        if (!leg.is_object())
            continue;
        NmosBroadcaster::TransportParam_t t;
        t.ip = Text(leg, "destination_ip");
        const auto port = leg.find("destination_port");
        if (port != leg.end() && port->is_number_integer())
            t.port = port->get<int32_t>();
        if (i < bindings.size() && bindings[i].is_string())
            t.mac = MacOf(node, bindings[i].get<std::string>());
        legs.push_back(t);
    }
    return legs;
}

std::string TagsText(const json& resource)
{
    const auto tags = resource.find("tags");
    return tags != resource.end() && tags->is_object() ? tags->dump() : "{}";
}

} // namespace

NmosBroadcaster::P2pStatus_t PeersOf(const PeerResources_t& resources, const std::string& selfNodeId)
{
    NmosBroadcaster::P2pStatus_t status;
    const auto nodes = ById(resources.nodes, "node");
    const auto flows = ById(resources.flows, "flow");
    const auto devices = ById(resources.devices, "device");
    const auto senders = ById(resources.senders, "sender");
    const auto receivers = ById(resources.receivers, "receiver");
    for (const auto& entry : devices) {
        const json& device = *entry.second;
        const auto tags = device.find("tags");
        if (tags == device.end() || !tags->is_object() || !tags->contains("deviceType"))
            continue;
        const std::string nodeId = Text(device, "node_id");
        const auto node = nodes.find(nodeId);
        if (nodeId == selfNodeId || node == nodes.end())
            continue;
        const json& n = *node->second;
        const json endpoints = n.value("api", json::object()).value("endpoints", json::array());
        if (!endpoints.is_array() || endpoints.empty() || !endpoints[0].is_object() ||
            !endpoints[0].value("port", json()).is_number_integer()) {
            Log().warnStream() << "peer node " << nodeId << " without an API endpoint left out";
            continue;
        }
        NmosBroadcaster::DeviceInfo_t info;
        const std::string deviceKey = DottedId(entry.first);
        info.ip = Text(endpoints[0], "host");
        info.port = endpoints[0]["port"].get<int32_t>();
        info.name = Text(n, "label");
        info.deviceIds = {deviceKey};
        info.version = Text(device, "version");
        info.tags[deviceKey] = TagsText(device);
        // The device's streams of one list, each completed by `describe`.
        using Describe = std::function<void(NmosBroadcaster::StreamInfo_t&, const std::string& id, const json&)>;
        auto streams = [&](const std::map<std::string, const json*>& list, std::vector<NmosBroadcaster::StreamInfo_t>& out,
                           const Describe& describe) {
            for (const auto& item : list) {
                if (Text(*item.second, "device_id") != entry.first)
                    continue;
                NmosBroadcaster::StreamInfo_t stream;
                stream.id = DottedId(item.first);
                stream.deviceId = deviceKey;
                describe(stream, item.first, *item.second);
                info.tags[stream.id] = TagsText(*item.second);
                out.push_back(stream);
            }
        };
        streams(senders, info.senders, [&](NmosBroadcaster::StreamInfo_t& stream, const std::string& id, const json& sender) {
            const auto flow = flows.find(Text(sender, "flow_id"));
            if (flow != flows.end()) {
                stream.kind = KindOf(Text(*flow->second, "format"));
                stream.codec = CodecOf(Text(*flow->second, "media_type"));
            }
            const auto active = resources.active.find(id);
            stream.transports = Legs(n, sender, active == resources.active.end() ? nullptr : &active->second);
        });
        streams(receivers, info.receivers, [](NmosBroadcaster::StreamInfo_t& stream, const std::string&, const json& receiver) {
            stream.kind = KindOf(Text(receiver, "format"));
            const json types = receiver.value("caps", json::object()).value("media_types", json::array());
            if (types.is_array() && !types.empty() && types[0].is_string())
                stream.codec = CodecOf(types[0].get<std::string>());
        });
        info.senderCount = static_cast<int32_t>(info.senders.size());
        info.receiverCount = static_cast<int32_t>(info.receivers.size());
        status.devices[deviceKey] = info;
    }
    return status;
}

namespace {

bool Get(httplib::Client& client, const std::string& path, json& out)
{
    const httplib::Result result = client.Get(path);
    if (!result || result->status != 200)
        return false;
    out = json::parse(result->body, nullptr, false);
    return !out.is_discarded();
}

void Append(json& list, const json& more)
{
    if (more.is_array())
        for (const json& item : more)
            list.push_back(item);
}

} // namespace

bool ReadNodeApi(const std::string& address, uint16_t port, PeerResources_t& resources)
{
    httplib::Client client(address, port);
    client.set_connection_timeout(READ_TIMEOUT_S, 0);
    client.set_read_timeout(READ_TIMEOUT_S, 0);
    const std::string base = "/x-nmos/node/v1.3/";
    json self, devices, flows, senders, receivers;
    if (!Get(client, base + "self", self) || !Get(client, base + "devices", devices) ||
        !Get(client, base + "flows", flows) || !Get(client, base + "senders", senders) ||
        !Get(client, base + "receivers", receivers)) {
        Log().infoStream() << "node API at " << address << ":" << port << " not read";
        return false;
    }
    resources.nodes.push_back(self);
    Append(resources.devices, devices);
    Append(resources.flows, flows);
    Append(resources.senders, senders);
    Append(resources.receivers, receivers);
    if (!senders.is_array())
        return true;
    for (const json& sender : senders) {
        const std::string id = sender.is_object() ? Text(sender, "id") : "";
        if (DottedId(id).empty())
            continue;
        json active;
        if (Get(client, "/x-nmos/connection/v1.1/single/senders/" + id + "/active", active) && active.is_object())
            resources.active[id] = active.value("transport_params", json::array());
    }
    return true;
}

} // namespace Nmos
