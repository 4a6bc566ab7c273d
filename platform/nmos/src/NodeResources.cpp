/*
 * Builds the IS-04 JSON of a node (node, devices, sources, flows, senders, receivers) from one
 * node description and its API endpoints. Each resource starts in Core, which supplies the shared
 * fields, and the list methods then add what belongs to their kind. Cross references such as
 * flow_id or device_id are not looked up: the id methods compute them again from the MAC and the
 * label, so both ends agree as long as the same name is used. Senders and Receivers flatten the
 * records of the three kinds into one list of views that the other methods walk. Connection state
 * comes in separately through SetSubscriptions, which has to run before the sender and receiver
 * lists are built if they are to show it.
 */
#include "nmos/NodeResources.h"

#include "nmos/NodeIds.h"

#include <cctype>

namespace Nmos {

using nlohmann::json;

namespace {

const char* const TRANSPORT = "urn:x-nmos:transport:rtp.mcast";

// Frame-rate index 0-9 as grain rates.
const int FRAME_RATES[][2] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                              {50, 1},       {60000, 1001}, {60, 1}, {100, 1}, {120, 1}};
const char* const COLORSPACES[] = {"BT601", "BT709", "BT2020"};

// An index past the table falls back to entry 4, which is 30/1. Index 3 gives 30000/1001 and index
// 12 gives 30/1.
json Rate(uint32_t index)
{
    const auto& r = FRAME_RATES[index < 10 ? index : 4];
    return {{"numerator", r[0]}, {"denominator", r[1]}};
}

// "aa-bb-cc-dd-ee-ff" (also for the chassis), or null without a MAC.
json MacId(const ZQ::CMacAddress& mac)
{
    const std::string id = HexPairs(mac.ToString(false), 12);
    return id.empty() ? json(nullptr) : json(id);
}

// The components of a picture: Y, Cb, Cr subsampled as the sampling says
// (0 4:4:4, 1 4:2:2, 2 4:2:0), or R, G, B (3).
json Components(const VideoSender_t& v)
{
    // Chroma sizes come from integer halving. For 1920x1080, sampling 1 gives Cb and Cr of
    // 960x1080 and sampling 2 gives 960x540; any sampling other than 0, 2 and 3 is handled like 1.
    json list = json::array();
    const int w = int(v.width), h = int(v.height), depth = v.bitDepth;
    auto add = [&](const char* name, int width, int height) {
        list.push_back({{"name", name}, {"width", width}, {"height", height}, {"bit_depth", depth}});
    };
    if (v.sampling == 3) {
        for (const char* name : {"R", "G", "B"})
            add(name, w, h);
        return list;
    }
    const int cw = v.sampling == 0 ? w : w / 2;
    const int ch = v.sampling == 2 ? h / 2 : h;
    add("Y", w, h);
    add("Cb", cw, ch);
    add("Cr", cw, ch);
    return list;
}

// A null pointer gives an empty object rather than null, so the tags field is an object for the
// node as well, which passes no tags.
json TagsJson(const Tags* tags)
{
    json out = json::object();
    if (tags)
        for (const auto& t : *tags)
            out[t.first] = t.second;
    return out;
}

// Appends to the list without clearing it, so the kinds can be collected one after another. Within
// a kind the order is that of the map, by label. The view keeps a pointer to the record's tags, so
// the description has to outlive the views and must not lose records while they are in use.
template <typename R>
void View(std::vector<StreamView_t>& out, const std::map<std::string, R>& records, const char* kind)
{
    for (const auto& r : records)
        out.push_back({r.first, kind, r.second.connection, r.second.interfaceName, &r.second.tags});
}

// The pointer leads into the map itself and is null when the label is not there. Source and Flow
// use that null to tell the kinds apart.
template <typename R>
const R* Find(const std::map<std::string, R>& records, const std::string& label)
{
    const auto it = records.find(label);
    return it == records.end() ? nullptr : &it->second;
}

// A leg without an interface name adds no entry, so the list holds between zero and two names.
json Bindings(const StreamView_t& s)
{
    json names = json::array();
    for (int leg = 0; leg < 2; ++leg)
        if (!s.interfaceName[leg].empty())
            names.push_back(s.interfaceName[leg]);
    return names;
}

} // namespace

// The first interface decides m_Mac and with it the ids of all resources. If another interface
// becomes the first, the node presents itself with other ids.
NodeResources::NodeResources(const NodeDescription_t& description, std::vector<ApiEndpoint_t> endpoints)
    : m_Description(description), m_Endpoints(std::move(endpoints))
{
    // The primary interface is the first of the list.
    if (!description.config.nics.empty())
        m_Mac = description.config.nics.front().mac.ToString();
    // Keeps the list non-empty, which BaseUrl relies on when it takes the front element. A caller
    // that needs nothing but ids can therefore pass no endpoints.
    if (m_Endpoints.empty())
        m_Endpoints.push_back({"127.0.0.1", description.config.httpPort});
}

std::vector<StreamView_t> NodeResources::Senders(const NodeDescription_t& d)
{
    std::vector<StreamView_t> out;
    View(out, d.videoSenders, "video");
    View(out, d.audioSenders, "audio");
    View(out, d.ancSenders, "data");
    return out;
}

std::vector<StreamView_t> NodeResources::Receivers(const NodeDescription_t& d)
{
    std::vector<StreamView_t> out;
    View(out, d.videoReceivers, "video");
    View(out, d.audioReceivers, "audio");
    View(out, d.ancReceivers, "data");
    return out;
}

// The id is derived from the MAC and a name. The prefixes below keep the source, flow, sender and
// receiver of one label apart. The kind (video, audio, data) is not part of the name, so labels
// have to be unique across the kinds.
std::string NodeResources::Id(const std::string& name) const { return NameUuid(m_Mac, name); }
std::string NodeResources::NodeId() const { return Id("node"); }
std::string NodeResources::DeviceId() const { return Id("device"); }
std::string NodeResources::SourceId(const std::string& label) const { return Id("source:" + label); }
std::string NodeResources::FlowId(const std::string& label) const { return Id("flow:" + label); }
std::string NodeResources::SenderId(const std::string& label) const { return Id("sender:" + label); }
std::string NodeResources::ReceiverId(const std::string& label) const { return Id("receiver:" + label); }

// Has no trailing slash; callers append a path that begins with one. Of several endpoints, the
// first is used.
std::string NodeResources::BaseUrl() const
{
    const ApiEndpoint_t& e = m_Endpoints.front();
    return "http://" + e.host + ":" + std::to_string(e.port);
}

// The keys are the same strings that the ids are made from, such as "node" or "flow:" plus the
// label. A key without a recorded version reads as "0:0".
std::string NodeResources::Version(const std::string& key) const
{
    const auto it = m_Description.versions.find(key);
    return it == m_Description.versions.end() ? "0:0" : it->second;
}

// Gives the address of the first interface with this name, or an empty string when none matches.
std::string NodeResources::InterfaceAddress(const std::string& name) const
{
    for (const auto& nic : m_Description.config.nics)
        if (nic.name == name)
            return nic.ip.GetIp();
    return "";
}

// Replaces the whole map, which is keyed by the plain label. Senders and receivers look up the
// same map; a label without an entry is shown as inactive.
void NodeResources::SetSubscriptions(std::map<std::string, Subscription_t> subscriptions)
{
    m_Subscriptions = std::move(subscriptions);
}

// The key selects the version and must match the name behind the id, or the resource would carry
// the version of another one. The label also serves as the description.
json NodeResources::Core(const std::string& id, const std::string& key, const std::string& label,
                         const Tags* tags) const
{
    return {{"id", id}, {"version", Version(key)}, {"label", label}, {"description", label},
            {"tags", TagsJson(tags)}};
}

json NodeResources::Node() const
{
    const GeneralConfig_t& c = m_Description.config;
    json node = Core(NodeId(), "node", c.nodeName, nullptr);
    node["href"] = BaseUrl() + "/";
    if (!c.hostName.empty())
        node["hostname"] = c.hostName;
    json endpoints = json::array();
    for (const auto& e : m_Endpoints)
        endpoints.push_back({{"host", e.host}, {"port", e.port}, {"protocol", "http"}});
    node["api"] = {{"versions", {"v1.3"}}, {"endpoints", endpoints}};
    node["caps"] = json::object();
    node["services"] = json::array();
    // Clocks of kind 1 take their grandmaster and lock state from the current PTP status, so two
    // PTP clocks would show the same values. Other kinds are listed as internal.
    json clocks = json::array();
    for (const auto& clock : c.clocks) {
        if (clock.kind == 1)
            clocks.push_back({{"name", clock.name}, {"ref_type", "ptp"}, {"traceable", false},
                              {"version", "IEEE1588-2008"}, {"gmid", GrandmasterId(m_Description.ptp.clockIdentity)},
                              {"locked", m_Description.ptp.locked}});
        else
            clocks.push_back({{"name", clock.name}, {"ref_type", "internal"}});
    }
    node["clocks"] = clocks;
    // All interfaces share the MAC of the first one as chassis id, while port_id is their own.
    // Peers read the MAC of a stream from port_id.
    const json chassis = c.nics.empty() ? json(nullptr) : MacId(c.nics.front().mac);
    json interfaces = json::array();
    for (const auto& nic : c.nics)
        interfaces.push_back({{"name", nic.name}, {"chassis_id", chassis}, {"port_id", MacId(nic.mac)}});
    node["interfaces"] = interfaces;
    return node;
}

json NodeResources::Devices() const
{
    const Device_t& d = m_Description.device;
    json list = json::array();
    // Without a device name there is no device, and the answer is an empty list, not an error.
    if (d.device.empty())
        return list;
    // The tags matter for discovery: PeerDiscovery::Build passes over a device that has no
    // deviceType tag.
    json device = Core(DeviceId(), "device", d.label.empty() ? d.device : d.label, &d.tags);
    device["type"] = "urn:x-nmos:device:generic";
    device["node_id"] = NodeId();
    json senders = json::array(), receivers = json::array();
    for (const auto& s : Senders(m_Description))
        senders.push_back(SenderId(s.label));
    for (const auto& r : Receivers(m_Description))
        receivers.push_back(ReceiverId(r.label));
    device["senders"] = senders;
    device["receivers"] = receivers;
    device["controls"] = json::array(
        {{{"type", "urn:x-nmos:control:sr-ctrl/v1.1"}, {"href", BaseUrl() + "/x-nmos/connection/v1.1/"}}});
    list.push_back(device);
    return list;
}

json NodeResources::Source(const StreamView_t& s) const
{
    json source = Core(SourceId(s.label), "source:" + s.label, s.label, s.tags);
    source["caps"] = json::object();
    source["device_id"] = DeviceId();
    source["parents"] = json::array();
    // The name is fixed and not checked against the configured clocks, so it refers to an entry of
    // the node's clock list when one is called clk0.
    source["clock_name"] = "clk0";
    source["format"] = "urn:x-nmos:format:" + s.kind;
    // The video records are searched first, then audio. A data sender matches neither and gets no
    // grain_rate and no channels.
    if (const VideoSender_t* v = Find(m_Description.videoSenders, s.label)) {
        source["grain_rate"] = Rate(v->frameRate);
    } else if (const AudioSender_t* a = Find(m_Description.audioSenders, s.label)) {
        json channels = json::array();
        // A channel count of 0 is treated as 1, so the list has at least one entry; a count of 2
        // gives "Channel 1" and "Channel 2".
        for (unsigned i = 1; i <= std::max<unsigned>(a->channelCount, 1); ++i)
            channels.push_back({{"label", "Channel " + std::to_string(i)}});
        source["channels"] = channels;
    }
    return source;
}

json NodeResources::Flow(const StreamView_t& s) const
{
    json flow = Core(FlowId(s.label), "flow:" + s.label, s.label, s.tags);
    flow["source_id"] = SourceId(s.label);
    flow["device_id"] = DeviceId();
    flow["parents"] = json::array();
    flow["format"] = "urn:x-nmos:format:" + s.kind;
    if (const VideoSender_t* v = Find(m_Description.videoSenders, s.label)) {
        flow["grain_rate"] = Rate(v->frameRate);
        // Coding types 4 and 2 are the numbers that Codec in the peer discovery gives back for
        // these two media types; others are announced as raw video.
        flow["media_type"] = v->codingType == 4 ? "video/jxsv" : v->codingType == 2 ? "video/H264" : "video/raw";
        flow["frame_width"] = v->width;
        flow["frame_height"] = v->height;
        flow["interlace_mode"] = v->interlaced ? "interlaced_tff" : "progressive";
        // Colorimetry values of 3 and above fall back to entry 1, BT709, which keeps the index
        // inside the table.
        flow["colorspace"] = COLORSPACES[v->colorimetry < 3 ? v->colorimetry : 1];
        flow["transfer_characteristic"] = v->hdr ? "PQ" : "SDR";
        flow["components"] = Components(*v);
        // A bit rate of 0 counts as not known and leaves the field out.
        if (v->bitrate)
            flow["bit_rate"] = v->bitrate;
    } else if (const AudioSender_t* a = Find(m_Description.audioSenders, s.label)) {
        flow["media_type"] = "audio/L24";
        flow["sample_rate"] = {{"numerator", a->sampleRate}, {"denominator", 1}};
        flow["bit_depth"] = a->bitDepth;
    } else {
        flow["media_type"] = "video/smpte291";
    }
    return flow;
}

// Sources and flows have no records of their own. One of each is made per sender, under the
// sender's label.
json NodeResources::Sources() const
{
    json list = json::array();
    for (const auto& s : Senders(m_Description))
        list.push_back(Source(s));
    return list;
}

json NodeResources::Flows() const
{
    json list = json::array();
    for (const auto& s : Senders(m_Description))
        list.push_back(Flow(s));
    return list;
}

// The peer is named only while the connection is active.
json NodeResources::Subscription(const std::string& label, const char* peerKey) const
{
    // An active entry with an empty peer is reported as active with a null id, as with a sender
    // enabled without naming a receiver.
    const auto sub = m_Subscriptions.find(label);
    const bool active = sub != m_Subscriptions.end() && sub->second.active;
    return {{peerKey, active && !sub->second.peer.empty() ? json(sub->second.peer) : json(nullptr)},
            {"active", active}};
}

json NodeResources::SenderList() const
{
    json list = json::array();
    for (const auto& s : Senders(m_Description)) {
        const std::string id = SenderId(s.label);
        json sender = Core(id, "sender:" + s.label, s.label, s.tags);
        sender["flow_id"] = FlowId(s.label);
        sender["transport"] = TRANSPORT;
        sender["device_id"] = DeviceId();
        // Leads to the Connection API resource under the same id, from which a receiver fetches
        // the transport file.
        sender["manifest_href"] = BaseUrl() + "/x-nmos/connection/v1.1/single/senders/" + id + "/transportfile";
        sender["interface_bindings"] = Bindings(s);
        sender["subscription"] = Subscription(s.label, "receiver_id");
        list.push_back(sender);
    }
    return list;
}

json NodeResources::ReceiverList() const
{
    json list = json::array();
    for (const auto& r : Receivers(m_Description)) {
        json receiver = Core(ReceiverId(r.label), "receiver:" + r.label, r.label, r.tags);
        receiver["format"] = "urn:x-nmos:format:" + r.kind;
        // The order counts for a unit that discovers us: it takes its codec from the first entry,
        // so a video receiver is seen there as video/jxsv.
        const json types = r.kind == "video"   ? json{"video/jxsv", "video/H264"}
                           : r.kind == "audio" ? json{"audio/L24"}
                                               : json{"video/smpte291"};
        receiver["caps"] = {{"media_types", types}};
        receiver["device_id"] = DeviceId();
        receiver["transport"] = TRANSPORT;
        receiver["interface_bindings"] = Bindings(r);
        receiver["subscription"] = Subscription(r.label, "sender_id");
        list.push_back(receiver);
    }
    return list;
}

} // namespace Nmos
