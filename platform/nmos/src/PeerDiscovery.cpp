/*
 * Keeps a picture of the other units on the network by reading their IS-04 resources again and
 * again on a thread of its own. Each pass gathers the resource lists, either from a registry's
 * Query API or from the single nodes, and Build turns them into a status for the report callback
 * and a map of peers for making connections. The callback runs when a textual summary of the
 * status differs from the last one, so an unchanged network stays quiet. m_Lock guards the thread,
 * its settings, the peers and that summary; it is released during HTTP calls and reports.
 */
#include "nmos/PeerDiscovery.h"

#include "nmos/NodeIds.h"
#include "nmos/PeerReports.h"

#include "HttpCall.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>

namespace Nmos {

namespace {

using nlohmann::json;

const char* const QUERY = "/x-nmos/query/v1.3/";
// These names are used both in the query URL and as keys of the lists map, where Build looks them
// up.
const char* const LISTS[] = {"nodes", "devices", "flows", "senders", "receivers"};
// The longest single wait of the thread. The period is measured on m_Clock while the wait runs in
// real time, so the clock has to be looked at in short steps.
constexpr std::chrono::milliseconds TICK(20);

// Checked before a field is read as a string, since get<std::string> throws on another type and
// the data comes from other units.
bool Text(const json& o, const char* key)
{
    return o.is_object() && o.contains(key) && o[key].is_string();
}

// A resource with a UUID id (and its dotted form), or false with a log line.
bool Usable(const json& r, const char* kind, std::string& dotted, log4cpp::Category& log)
{
    dotted = Text(r, "id") ? DottedId(r["id"].get<std::string>()) : "";
    if (dotted.empty())
        log.warn("discovery: a %s without a valid id skipped", kind);
    return !dotted.empty();
}

// Gives 1 for video, 2 for audio, 3 for data, and 0 for a missing or unfamiliar format.
int32_t Kind(const json& format)
{
    const std::string f = format.is_string() ? format.get<std::string>() : "";
    if (f == "urn:x-nmos:format:video")
        return 1;
    if (f == "urn:x-nmos:format:audio")
        return 2;
    if (f == "urn:x-nmos:format:data")
        return 3;
    return 0;
}

// H264 and H265 share code 2. Everything else, such as video/raw or audio/L24, gives 0.
int32_t Codec(const json& mediaType)
{
    const std::string m = mediaType.is_string() ? mediaType.get<std::string>() : "";
    if (m == "video/jxsv")
        return 4;
    if (m == "video/H264" || m == "video/H265")
        return 2;
    return 0;
}

// The tags stay JSON text, and a resource without a tags object reads as "{}", so the result can
// be parsed either way.
std::string TagsText(const json& r)
{
    return r.contains("tags") && r["tags"].is_object() ? r["tags"].dump() : "{}";
}

// The MAC of the node interface named ("aa:bb:...", "" when unknown).
std::string InterfaceMac(const json& node, const json& name)
{
    // A sender with fewer bindings than legs passes null as the name and ends here with an empty
    // MAC.
    if (!name.is_string() || !node.contains("interfaces") || !node["interfaces"].is_array())
        return "";
    for (const auto& i : node["interfaces"])
        if (i.is_object() && i.value("name", json()) == name && Text(i, "port_id")) {
            // port_id is written with dashes, so "aa-bb-cc-dd-ee-ff" becomes "aa:bb:cc:dd:ee:ff".
            std::string mac = i["port_id"].get<std::string>();
            std::replace(mac.begin(), mac.end(), '-', ':');
            return mac;
        }
    return "";
}

} // namespace

PeerDiscovery::PeerDiscovery(SelfId self, Report report, log4cpp::Category& log, const ZQ::IClock& clock)
    : m_Self(std::move(self)), m_Report(std::move(report)), m_Log(log), m_Clock(clock)
{
}

// The thread has to be joined before its members go away; destroying a joinable std::thread ends
// the program. Stop may still call the report callback, so whatever that uses must exist until
// here.
PeerDiscovery::~PeerDiscovery()
{
    Stop();
}

// The null NodeApis makes Pass read the registry.
void PeerDiscovery::Start(const std::string& registry)
{
    Begin(registry, nullptr);
}

// With a node source set, Pass does not look at the registry, which is therefore left empty.
void PeerDiscovery::Start(NodeApis nodes)
{
    Begin("", std::move(nodes));
}

// Starting again replaces the running discovery. Stop comes before the lock because it takes
// m_Lock itself. The new thread needs the same lock first, so it cannot see the settings half
// written.
void PeerDiscovery::Begin(const std::string& registry, NodeApis nodes)
{
    Stop();
    std::lock_guard<std::mutex> g(m_Lock);
    m_Registry = registry;
    m_Nodes = std::move(nodes);
    m_Stopping = false;
    m_Thread = std::thread([this] { Run(); });
}

// Does nothing when no thread runs, so it can be called repeatedly. Otherwise it waits for a pass
// in progress, including its HTTP calls. It must not be called from the report or node callbacks,
// which run on the discovery thread, because that thread would then join itself.
void PeerDiscovery::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Thread.joinable())
            return;
        m_Stopping = true;
    }
    // The lock is free by now; Run needs it to wake up and leave its loop, so holding it across
    // the join would block both threads.
    m_Wake.notify_all();
    m_Thread.join();
    bool had = false;
    {
        // Cleared after the join, so a last pass cannot fill the peers in again. Emptying m_Last
        // lets the next start report the same units anew.
        std::lock_guard<std::mutex> g(m_Lock);
        had = !m_Peers.empty();
        m_Peers.clear();
        m_Last.clear();
    }
    // An empty status tells the listener that the peers are gone. It is sent without the lock, so
    // the callback may call Peers.
    if (had)
        m_Report(NmosBroadcaster::P2pStatus_t());
}

// Returns a copy, which the caller can walk without the lock while the thread replaces the
// original.
std::map<std::string, PeerDiscovery::Peer_t> PeerDiscovery::Peers() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Peers;
}

std::set<std::string> PeerDiscovery::PeerAddresses() const
{
    std::set<std::string> out;
    for (const auto& p : Peers()) {
        const std::string& base = p.second.base; // "http://ip:port"
        const size_t from = base.find("://") + 3;
        out.insert(base.substr(from, base.rfind(':') - from));
    }
    return out;
}

void PeerDiscovery::Run()
{
    // Zero makes the first pass run at once instead of after a full period.
    uint64_t next = 0;
    std::unique_lock<std::mutex> l(m_Lock);
    while (!m_Stopping) {
        const uint64_t now = m_Clock.NowMs();
        if (now >= next) {
            // Set before the pass, so the period counts from start to start. When a pass takes
            // longer than PERIOD_MS, the next one follows after a single wait.
            next = now + PERIOD_MS;
            // Pass locks m_Lock itself, and std::mutex cannot be locked twice by one thread.
            // Releasing it also keeps Peers and Stop from waiting on the network for the lock.
            l.unlock();
            Pass();
            l.lock();
        }
        // The predicate catches a stop requested while the lock was released for the pass, which
        // the notification alone would miss.
        m_Wake.wait_for(l, TICK, [this] { return m_Stopping; });
    }
}

// The lists of a registry's Query API; false when one is unreadable.
bool PeerDiscovery::ReadQueryApi(const std::string& registry, std::map<std::string, json>& lists)
{
    // All the lists are needed. With one missing, units or streams would seem to have vanished, so
    // the first failure ends the reading and the caller drops what was gathered.
    for (const char* list : LISTS) {
        const HttpAnswer_t a = HttpCall("GET", registry + QUERY + list + "/", "");
        json value = a.status == 200 ? json::parse(a.body, nullptr, false) : json();
        if (!value.is_array()) {
            m_Log.warn("discovery: %s of %s unreadable (status %ld%s%s)", list, registry.c_str(), a.status,
                       a.error.empty() ? "" : ": ", a.error.c_str());
            return false;
        }
        lists[list] = std::move(value);
    }
    return true;
}

// Does one round: copy the settings, fetch the lists, build, compare, report. A registry that
// cannot be read ends the round early and keeps the known peers, while in node mode an unreachable
// node drops out of the result.
void PeerDiscovery::Pass()
{
    std::string registry;
    NodeApis nodes;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        registry = m_Registry;
        nodes = m_Nodes;
    }
    std::map<std::string, json> lists;
    if (nodes) {
        for (const auto& node : nodes())
            ReadNodeApi(node.first, node.second, lists); // a node that does not answer is left out
    } else if (!ReadQueryApi(registry, lists)) {
        return; // the peers known stay as they are
    }
    // Gives Build its access to the peers' Connection API. Failures come back as null or a
    // discarded value, which Build treats as a sender without transports.
    const Fetch fetch = [](const std::string& url) {
        const HttpAnswer_t a = HttpCall("GET", url, "");
        return a.status == 200 ? json::parse(a.body, nullptr, false) : json();
    };
    std::map<std::string, Peer_t> peers;
    const NmosBroadcaster::P2pStatus_t status = Build(lists, m_Self(), fetch, peers, m_Log);
    // A summary of the status in text form, compared with that of the last pass. A field added to
    // the status has to be added here too, or a change in it alone would not be reported.
    std::string text;
    for (const auto& d : status.devices) {
        const auto& i = d.second;
        text += d.first + "|" + i.ip + ":" + std::to_string(i.port) + "|" + i.name + "|" + i.version + "|";
        for (const auto& id : i.deviceIds)
            text += id + ",";
        for (const auto* streams : {&i.senders, &i.receivers})
            for (const auto& s : *streams) {
                text += s.id + "/" + s.deviceId + "/" + std::to_string(s.kind) + "/" + std::to_string(s.codec);
                for (const auto& t : s.transports)
                    text += "/" + t.ip + ":" + std::to_string(t.port) + "@" + t.mac;
                text += ";";
            }
        for (const auto& t : i.tags)
            text += t.first + "=" + t.second + ";";
        text += "\n";
    }
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Stored even when the summary is unchanged, so that connections use the ids and addresses
        // of the latest pass.
        m_Peers = peers;
        // After a start m_Last is empty, as is the text of a network without peers, so finding
        // nobody at first causes no report.
        if (text == m_Last)
            return;
        m_Last = text;
    }
    m_Log.info("discovery: %zu peer units", status.devices.size());
    m_Report(status);
}

// Joins the lists by their ids: devices to nodes, then senders and receivers to devices, and
// senders to flows. The order matters, since each step accepts just what refers to something
// accepted before. Both results are keyed by node id, while the resources inside are listed by
// dotted id.
NmosBroadcaster::P2pStatus_t PeerDiscovery::Build(const std::map<std::string, json>& lists, const std::string& self,
                                                  const Fetch& fetch, std::map<std::string, Peer_t>& peers,
                                                  log4cpp::Category& log)
{
    // Static so that List can return a reference to it that stays valid after the call.
    static const json EMPTY = json::array();
    const auto List = [&](const char* name) -> const json& {
        const auto it = lists.find(name);
        return it != lists.end() && it->second.is_array() ? it->second : EMPTY;
    };
    NmosBroadcaster::P2pStatus_t status;
    std::string dotted;

    std::map<std::string, json> nodes; // by id
    for (const auto& n : List("nodes")) {
        if (!Usable(n, "node", dotted, log))
            continue;
        // Requires a usable first endpoint, so the device step below can read host and port from
        // it without checking again.
        const json& endpoints = n.contains("api") && n["api"].is_object() ? n["api"].value("endpoints", json()) : json();
        if (!endpoints.is_array() || endpoints.empty() || !Text(endpoints[0], "host") ||
            !endpoints[0].contains("port") || !endpoints[0]["port"].is_number_integer()) {
            log.warn("discovery: node %s without an API endpoint skipped", n["id"].get<std::string>().c_str());
            continue;
        }
        nodes[n["id"].get<std::string>()] = n;
    }
    std::map<std::string, std::string> devices; // device id to node id
    for (const auto& d : List("devices")) {
        if (!Usable(d, "device", dotted, log) || !Text(d, "node_id"))
            continue;
        const std::string node = d["node_id"].get<std::string>();
        // Leaves out our own node, devices of rejected nodes, and devices without a deviceType
        // tag. A node with no accepted device does not become a peer.
        if (node == self || !nodes.count(node) || !d.contains("tags") || !d["tags"].is_object() ||
            !d["tags"].contains("deviceType"))
            continue;
        const json& n = nodes[node];
        const json& endpoint = n["api"]["endpoints"][0];
        // Several devices of one node share this entry. Address, name and version are written
        // again from the same node, while the device ids and tags add up.
        NmosBroadcaster::DeviceInfo_t& info = status.devices[node];
        info.ip = endpoint["host"].get<std::string>();
        info.port = endpoint["port"].get<int32_t>();
        info.name = Text(n, "label") ? n["label"].get<std::string>() : "";
        info.version = Text(n, "version") ? n["version"].get<std::string>() : "";
        info.deviceIds.push_back(dotted);
        info.tags[dotted] = TagsText(d);
        peers[node].base = "http://" + info.ip + ":" + std::to_string(info.port);
        // Streams are matched against this map below, so a device skipped above also loses its
        // senders and receivers.
        devices[d["id"].get<std::string>()] = node;
    }
    std::map<std::string, json> flows;
    for (const auto& f : List("flows"))
        if (Text(f, "id"))
            flows[f["id"].get<std::string>()] = f;

    // Senders and receivers share the checks and the owner lookup and differ from the point where
    // kind and codec are found.
    for (const bool sender : {true, false}) {
        for (const auto& r : List(sender ? "senders" : "receivers")) {
            if (!Usable(r, sender ? "sender" : "receiver", dotted, log) || !Text(r, "device_id"))
                continue;
            const auto owner = devices.find(r["device_id"].get<std::string>());
            if (owner == devices.end())
                continue;
            const std::string id = r["id"].get<std::string>();
            NmosBroadcaster::DeviceInfo_t& info = status.devices[owner->second];
            Peer_t& peer = peers[owner->second];
            NmosBroadcaster::StreamInfo_t s;
            s.id = dotted;
            s.deviceId = DottedId(owner->first);
            if (sender) {
                // A sender does not say its own format, so kind and codec come from its flow.
                // Without a known flow the sender is still listed, with both left at their
                // defaults.
                const auto flow = Text(r, "flow_id") ? flows.find(r["flow_id"].get<std::string>()) : flows.end();
                if (flow != flows.end()) {
                    s.kind = Kind(flow->second.value("format", json()));
                    s.codec = Codec(flow->second.value("media_type", json()));
                }
                // One request per sender in every pass. If it fails, the loop below finds no legs
                // and the sender is listed without transports.
                const json active = fetch(peer.base + "/x-nmos/connection/v1.1/single/senders/" + id + "/active");
                const json& legs = active.is_object() ? active.value("transport_params", json()) : json();
                const json& bindings = r.value("interface_bindings", json());
                for (size_t i = 0; legs.is_array() && i < legs.size(); ++i) {
                    const json& leg = legs[i];
                    // Unlike in ReceiverLegs, a leg that does not state rtp_enabled counts as off
                    // and is skipped, while the other legs still count.
                    if (!leg.is_object() || leg.value("rtp_enabled", false) != true || !Text(leg, "destination_ip") ||
                        !leg.contains("destination_port") || !leg["destination_port"].is_number_integer())
                        continue;
                    NmosBroadcaster::TransportParam_t t;
                    t.ip = leg["destination_ip"].get<std::string>();
                    t.port = leg["destination_port"].get<int32_t>();
                    // Binding and leg belong together by position, so i has to be the leg's
                    // original index and not the number of transports collected so far.
                    t.mac = InterfaceMac(nodes[owner->second],
                                         bindings.is_array() && i < bindings.size() ? bindings[i] : json());
                    s.transports.push_back(t);
                }
                info.senders.push_back(s);
                ++info.senderCount;
                // The way back from the dotted id to the UUID, which FindPeer needs to address the
                // peer's API.
                peer.senders[dotted] = id;
            } else {
                // A receiver states its format itself, so neither a flow nor a further request is
                // needed.
                s.kind = Kind(r.value("format", json()));
                const json& caps = r.value("caps", json());
                const json& types = caps.is_object() ? caps.value("media_types", json()) : json();
                // The first media type stands for the receiver. With video/jxsv before video/H264
                // the codec is 4, and an empty or missing list gives 0.
                s.codec = types.is_array() && !types.empty() ? Codec(types[0]) : 0;
                info.receivers.push_back(s);
                ++info.receiverCount;
                peer.receivers[dotted] = id;
            }
            // Devices, senders and receivers share this one map, each under its own dotted id.
            info.tags[dotted] = TagsText(r);
        }
    }
    return status;
}

} // namespace Nmos
