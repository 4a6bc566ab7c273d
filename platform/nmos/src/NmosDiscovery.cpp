/*
 * Finds NMOS registries and peer nodes by DNS service discovery and hands the base URL of the best
 * registry to a callback. Browse answers enter through Found and FoundNode, which update the maps
 * under m_Lock; Found also queues Rechoose, which picks by priority and calls m_Chosen only when
 * the URL differs from the last one handed on. A report to ChosenRegistryFailed moves the choice
 * on, or begins a delayed new round once every registry has failed. The node's own advertisement
 * has its own lock, m_AdvertiseLock, which is never held together with m_Lock.
 */
#include "nmos/NmosDiscovery.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <arpa/inet.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace Nmos {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.nmos.dnssd");
}

const char* kNodeType = "_nmos-node._tcp";
const char* kRegisterType = "_nmos-register._tcp";

int Rank(const NmosDiscovery::Registry& r)
{
    // A negative priority ranks last: -1 becomes INT_MAX, so it sorts behind 0, 10 and 100.
    return r.priority < 0 ? INT_MAX : r.priority;
}

// A registry the node can use: its TXT records, where given, offer the
// protocol the node speaks (http) and the API version it registers with
// (v1.3 among a comma-separated list).
bool SpeaksOurs(const DnsSd::Service& service)
{
    const auto proto = service.txt.find("api_proto");
    if (proto != service.txt.end() && proto->second != "http")
        return false;
    const auto versions = service.txt.find("api_ver");
    if (versions == service.txt.end())
        return true;
    const std::string& list = versions->second;
    // For "v1.2,v1.3" the first pass compares "v1.2" and moves to 5; there no comma is left, so
    // min() turns npos into the size, 9, and "v1.3" matches. After the last entry the position is
    // size + 1, which ends the loop. Entries are compared whole, so "v1.30" does not match.
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (list.compare(at, comma - at, "v1.3") == 0)
            return true;
        at = comma + 1;
    }
    return false;
}

} // namespace

NmosDiscovery::NmosDiscovery(RegistryFunction chosen)
    : m_Chosen(std::move(chosen))
    , m_Random(std::random_device{}())
    , m_Thread("NmosDiscovery", m_Schedule)
{
}

NmosDiscovery::~NmosDiscovery()
{
    Stop();
}

// Takes the IPv4 name servers and one domain from the text of a resolv.conf. A "domain" line wins
// over "search" wherever it stands; of the search list only the first word of the first such line
// is used. "search a.example b.example" alone gives a.example.
NmosDiscovery::Resolver NmosDiscovery::ParseResolvConf(const std::string& text)
{
    Resolver resolver;
    std::string search;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, value;
        if (!(words >> keyword >> value) || keyword[0] == '#' || keyword[0] == ';')
            continue;
        if (keyword == "nameserver") {
            in_addr address {};
            // inet_pton returns 1 only for a well-formed IPv4 address, so IPv6 servers are left
            // out.
            if (inet_pton(AF_INET, value.c_str(), &address) == 1)
                resolver.servers.push_back(value);
        } else if (keyword == "domain") {
            resolver.domain = value;
        } else if (keyword == "search" && search.empty()) {
            search = value;
        }
    }
    if (resolver.domain.empty())
        resolver.domain = search;
    return resolver;
}

// Returns false when there is nothing to do or the DNS-SD service does not start. A missing
// unicast domain is only logged and still returns true. Browsing for registries, by multicast or
// unicast, needs registrationMode 0; with another mode the node is at most advertised.
bool NmosDiscovery::Start(const GeneralConfig_t& config)
{
    Stop();
    const bool registries = config.registrationMode == 0;
    const bool unicast = config.unicastDns && registries;
    if (!config.multicastDns && !unicast)
        return false;

    DnsSd::Options options;
    for (const GeneralConfig_t::EthNic_t& nic : config.nics)
        options.addresses.push_back(nic.ip.GetIp());
    options.hostName = config.hostName;
    options.multicast = config.multicastDns;
    // Only the word "auto" is replaced by the resolver's domain; other text is browsed as
    // configured.
    std::string domain = config.unicastDomain;
    if (unicast) {
        std::ifstream in(Sys::Path("/etc/resolv.conf"));
        std::stringstream text;
        text << in.rdbuf();
        const Resolver resolver = ParseResolvConf(text.str());
        if (domain == "auto")
            domain = resolver.domain;
        options.wideAreaServers = resolver.servers;
    }
    if (!m_DnsSd.Start(options))
        return false;
    {
        // Set before browsing begins, because FoundNode compares with these to leave this node out
        // of its own list.
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Own = options.addresses;
        m_OwnPort = config.httpPort;
    }
    // Started before the browses, so that a Rechoose queued by the first answer has a thread to
    // run on.
    m_Thread.Run();

    if (config.multicastDns) {
        {
            // Name, port and advertisement change under one lock, so a NodeRegistered call from
            // another thread meets either no name or a complete one. m_Registered outlives Stop: a
            // node still registered at a restart is withdrawn here, not advertised.
            std::lock_guard<std::mutex> advertise(m_AdvertiseLock);
            m_NodeName = config.nodeName.empty() ? config.hostName : config.nodeName;
            m_NodePort = config.httpPort;
            AdvertiseNode();
        }
        if (registries) {
            m_DnsSd.Browse(kRegisterType, "local", [this](const DnsSd::Service& s, bool present) { Found(s, present); });
            m_DnsSd.Browse(kNodeType, "local", [this](const DnsSd::Service& s, bool present) { FoundNode(s, present); });
            // Taken only after both Browse calls, since their callbacks take m_Lock too.
            std::lock_guard<std::mutex> hold(m_Lock);
            m_BrowsesNodes = true;
        }
    }
    if (unicast) {
        // "local" is the multicast domain, so it is no use for a unicast browse.
        if (domain.empty() || domain == "local")
            Log().warnStream() << "DNS-SD: no unicast domain";
        else
            m_DnsSd.Browse(kRegisterType, domain, [this](const DnsSd::Service& s, bool present) { Found(s, present); });
    }
    return true;
}

// The order matters. Clearing the name first keeps a later NodeRegistered from advertising again;
// then the source of answers stops, then the queued events and their thread. m_Lock is taken only
// after that, because a Found or Rechoose still running needs it to finish.
void NmosDiscovery::Stop()
{
    {
        std::lock_guard<std::mutex> advertise(m_AdvertiseLock);
        m_NodeName.clear();
    }
    m_DnsSd.Stop();
    m_Schedule.CancelAll();
    m_Thread.Cancel();
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Registries.clear();
    m_Failed.clear();
    m_ChosenKey.clear();
    // With the last URL forgotten, the first choice after a restart is handed on even if it is the
    // same registry.
    m_HandedOn.clear();
    m_RoundPending = false;
    m_RoundDelayMs = FIRST_ROUND_DELAY_MS;
    m_Nodes.clear();
    m_BrowsesNodes = false;
}

// Each successful registration resets the retry delay, even when the state is unchanged. The
// advertisement is touched only on a change; without a node name the state is just stored, for
// Start to apply.
void NmosDiscovery::NodeRegistered(bool registered)
{
    if (registered) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_RoundDelayMs = FIRST_ROUND_DELAY_MS;
    }
    std::lock_guard<std::mutex> advertise(m_AdvertiseLock);
    if (registered == m_Registered)
        return;
    m_Registered = registered;
    if (m_NodeName.empty())
        return;
    Log().infoStream() << (registered ? "registered: the node is no longer advertised"
                                      : "not registered: the node is advertised");
    AdvertiseNode();
}

// With m_AdvertiseLock held: a v1.3 node registered with a registry does
// not advertise itself by multicast DNS.
void NmosDiscovery::AdvertiseNode()
{
    if (m_Registered)
        m_DnsSd.Withdraw("node");
    else
        m_DnsSd.Advertise("node", m_NodeName, kNodeType, m_NodePort,
                          {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}});
}

bool NmosDiscovery::Running() const
{
    return m_DnsSd.Running();
}

void NmosDiscovery::Found(const DnsSd::Service& service, bool present)
{
    // The domain is part of the key, so the same instance name seen under "local" and under a
    // unicast domain makes two entries.
    const std::string key = service.name + "." + service.domain;
    // Rechoose is queued and not called, because it takes m_Lock, which is held here. For the same
    // reason it is fine to queue it before the map changes: it cannot read the map until this
    // method returns.
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Chosen)
        m_Schedule.AddEvent([this] { Rechoose(); }, 0, false);
    if (!present) {
        m_Registries.erase(key);
        m_Failed.erase(key);
        Log().infoStream() << "registry " << key << " gone";
        return;
    }
    // A registry that was usable and then changes its TXT records is dropped here, not left with
    // its old data.
    if (!SpeaksOurs(service)) {
        m_Registries.erase(key);
        Log().warnStream() << "registry " << key << " skipped: it does not offer api_proto http and api_ver v1.3";
        return;
    }
    Registry registry;
    registry.key = key;
    registry.address = service.address;
    registry.port = service.port;
    const auto pri = service.txt.find("pri");
    if (pri != service.txt.end())
        registry.priority = DnsSd::Priority(pri->second);
    m_Registries[key] = registry;
    // A new announcement clears the failure mark, so the registry can be chosen again at once.
    m_Failed.erase(key);
    Log().infoStream() << "registry " << key << " at " << registry.address << ":" << registry.port << " pri "
                       << registry.priority;
}

// Returns a copy with the lowest priority number first; the sort runs on the copy after the lock
// is released.
std::vector<NmosDiscovery::Registry> NmosDiscovery::Registries() const
{
    std::vector<Registry> list;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        for (const auto& entry : m_Registries)
            list.push_back(entry.second);
    }
    std::stable_sort(list.begin(), list.end(), [](const Registry& a, const Registry& b) { return Rank(a) < Rank(b); });
    return list;
}

// Picks from the registries that have not failed and share the best rank. With priorities 10, 10
// and 20 the two tens compete; the 20 gets its turn once both are marked failed. Returns false,
// leaving out untouched, when no registry is known.
bool NmosDiscovery::ChooseRegistry(Registry& out)
{
    // Called before locking, as Registries takes m_Lock itself and a std::mutex cannot be locked
    // twice by one thread.
    const std::vector<Registry> all = Registries();
    std::lock_guard<std::mutex> hold(m_Lock);
    std::vector<Registry> usable;
    for (const Registry& r : all)
        if (!m_Failed.count(r.key))
            usable.push_back(r);
    if (usable.empty()) {
        m_Failed.clear(); // every one failed: start again from the best
        usable = all;
    }
    if (usable.empty()) {
        m_ChosenKey.clear();
        return false;
    }
    const int best = Rank(usable.front());
    std::vector<Registry> equals;
    for (const Registry& r : usable)
        if (Rank(r) == best)
            equals.push_back(r);
    // The previous choice is kept while it is among the best, so a repeated announcement does not
    // move the node between equals. Otherwise one is drawn at random, which spreads nodes over
    // equal registries. The upper bound is inclusive, hence size - 1; equals holds at least the
    // front of usable.
    const auto kept = std::find_if(equals.begin(), equals.end(), [&](const Registry& r) { return r.key == m_ChosenKey; });
    out = kept != equals.end() ? *kept : equals[std::uniform_int_distribution<size_t>(0, equals.size() - 1)(m_Random)];
    m_ChosenKey = out.key;
    return true;
}

// Only marks the registry; nothing is queued, so the effect shows at the next ChooseRegistry.
void NmosDiscovery::RegistryFailed(const std::string& key)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Failed.insert(key);
    if (m_ChosenKey == key)
        m_ChosenKey.clear();
}

std::string NmosDiscovery::BaseUrl(const Registry& registry)
{
    return "http://" + registry.address + ":" + std::to_string(registry.port);
}

void NmosDiscovery::ChosenRegistryFailed(const std::string& baseUrl)
{
    std::lock_guard<std::mutex> hold(m_Lock);
    // Reports count only for the URL last handed on, so a late one about an earlier registry does
    // not condemn the present one. While a round is pending they are ignored too, which keeps the
    // delay from doubling for each report.
    if (baseUrl.empty() || baseUrl != m_HandedOn || !m_Chosen || m_RoundPending)
        return;
    m_Failed.insert(m_ChosenKey);
    m_ChosenKey.clear();
    // all_of is true for an empty map, so having no registry at all also takes the delayed path.
    const bool everyOne = std::all_of(m_Registries.begin(), m_Registries.end(),
                                      [&](const auto& entry) { return m_Failed.count(entry.first); });
    if (!everyOne) {
        m_Schedule.AddEvent([this] { Rechoose(); }, 0, false);
        return;
    }
    // Every registry failed: the next round begins after a delay that
    // grows while no round brings a registration.
    Log().warnStream() << "every registry failed: trying them again in " << m_RoundDelayMs << " ms";
    m_RoundPending = true;
    m_Schedule.AddEvent(
        [this] {
            {
                std::lock_guard<std::mutex> hold(m_Lock);
                m_RoundPending = false;
            }
            Rechoose();
        },
        static_cast<uint32_t>(m_RoundDelayMs), false);
    // Successive rounds wait one, two, then four times the first delay, up to the limit.
    // NodeRegistered(true) and Stop set it back.
    m_RoundDelayMs = std::min(m_RoundDelayMs * 2, LAST_ROUND_DELAY_MS);
}

// On the discovery thread: hands the best registry on when it changed.
void NmosDiscovery::Rechoose()
{
    Registry registry;
    // An empty URL tells the callback that there is no registry.
    const std::string url = ChooseRegistry(registry) ? BaseUrl(registry) : "";
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (url == m_HandedOn)
            return;
        m_HandedOn = url;
    }
    Log().infoStream() << "registry chosen: " << (url.empty() ? "none" : url);
    // Called without m_Lock, so the callback may use methods that take it. m_Chosen is set here,
    // because both places that queue this call check it first.
    m_Chosen(url);
}

void NmosDiscovery::FoundNode(const DnsSd::Service& service, bool present)
{
    const std::string key = service.name + "." + service.domain;
    std::lock_guard<std::mutex> hold(m_Lock);
    if (!present) {
        if (m_Nodes.erase(key))
            Log().infoStream() << "node " << key << " gone";
        return;
    }
    // Both address and port must match, so another node on this machine with a different port is
    // still listed.
    if (service.port == m_OwnPort && std::find(m_Own.begin(), m_Own.end(), service.address) != m_Own.end())
        return; // ourselves
    Node node;
    node.key = key;
    node.address = service.address;
    node.port = service.port;
    const auto versions = service.txt.find("api_ver");
    if (versions != service.txt.end())
        node.apiVersions = versions->second;
    m_Nodes[key] = node;
    Log().infoStream() << "node " << key << " at " << node.address << ":" << node.port;
}

std::vector<NmosDiscovery::Node> NmosDiscovery::Nodes() const
{
    std::vector<Node> list;
    std::lock_guard<std::mutex> hold(m_Lock);
    for (const auto& entry : m_Nodes)
        list.push_back(entry.second);
    return list;
}

bool NmosDiscovery::BrowsesNodes() const
{
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_BrowsesNodes;
}

} // namespace Nmos
