#pragma once
// What the node does with DNS-SD, from its general configuration: with
// multicast DNS it advertises its Node API ("_nmos-node._tcp" on the HTTP
// port, TXT api_proto, api_ver, api_auth) and, in automatic registration
// mode, browses "_nmos-register._tcp" in "local"; with unicast DNS it
// browses the registries of the unicast domain ("auto": the domain or first
// search entry of "/etc/resolv.conf") through that file's name servers. It
// keeps the registries found and chooses one: the lowest TXT "pri" (a "pri"
// that is not a number is ignored), a random one among equals, the next
// one when the chosen one fails. Given a function for it, it hands every
// new choice on as a base URL ("http://address:port", "" for none) from a
// thread of its own ("NmosDiscovery"), whenever registries come and go or
// the chosen one fails. With multicast DNS in automatic mode it also keeps
// the other nodes of the link ("_nmos-node._tcp"), itself excluded, whose
// Node APIs give the peer units while no registry is there (PeerDiscovery).

#include "nmos/DnsSd.h"
#include "nmos/Records.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Nmos {

class NmosDiscovery {
public:
    struct Registry {
        std::string key; // name and domain
        std::string address;
        uint16_t port = 0;
        int priority = -1; // -1: none
    };
    struct Resolver {
        std::string domain;
        std::vector<std::string> servers;
    };

    // A node found on the link: its Node API at address and port.
    struct Node {
        std::string key; // name and domain
        std::string address;
        uint16_t port = 0;
        std::string apiVersions; // TXT "api_ver"
    };
    // Called on the discovery thread with the registry to register with.
    using RegistryFunction = std::function<void(const std::string& baseUrl)>;

    explicit NmosDiscovery(RegistryFunction chosen = {});
    ~NmosDiscovery();
    NmosDiscovery(const NmosDiscovery&) = delete;
    NmosDiscovery& operator=(const NmosDiscovery&) = delete;

    // Starts DNS-SD for the configuration (restarts it when running);
    // false when it is not started (see DnsSd::Start) or not asked for.
    bool Start(const GeneralConfig_t& config);
    // Withdraws the advertisement and stops browsing.
    void Stop();
    bool Running() const;

    // The registries found, lowest priority first (those without one last).
    std::vector<Registry> Registries() const;
    // The registry to register with; false when none is known.
    bool ChooseRegistry(Registry& out);
    // The registry failed: the next choice passes it over until every one failed.
    void RegistryFailed(const std::string& key);
    // The registry last handed on (as its base URL) failed: the next choice
    // is handed on; when every registry has failed, after a delay (1 s, twice
    // as long each round up to 30 s, 1 s again once the node is registered).
    // Any other URL is ignored. Callable from any thread.
    void ChosenRegistryFailed(const std::string& baseUrl);
    static std::string BaseUrl(const Registry& registry);

    // The node is registered with a registry (or no longer): a registered
    // node is not advertised by multicast DNS; otherwise it is, where the
    // configuration asks for it. Callable from any thread.
    void NodeRegistered(bool registered);

    // The other nodes found, by key.
    std::vector<Node> Nodes() const;
    // True when the other nodes are browsed for (automatic mode with
    // multicast DNS, while running).
    bool BrowsesNodes() const;

    // The unicast domain and the name servers of a resolv.conf text.
    static Resolver ParseResolvConf(const std::string& text);

private:
    void Found(const DnsSd::Service& service, bool present);
    void FoundNode(const DnsSd::Service& service, bool present);
    void Rechoose();
    void AdvertiseNode();

    RegistryFunction m_Chosen;
    DnsSd m_DnsSd;
    mutable std::mutex m_Lock;
    std::map<std::string, Registry> m_Registries; // guarded by m_Lock
    std::set<std::string> m_Failed;               // guarded by m_Lock
    std::string m_ChosenKey;                      // guarded by m_Lock
    std::string m_HandedOn;                       // guarded by m_Lock: base URL
    static constexpr uint64_t FIRST_ROUND_DELAY_MS = 1000;
    static constexpr uint64_t LAST_ROUND_DELAY_MS = 30000;
    uint64_t m_RoundDelayMs = FIRST_ROUND_DELAY_MS; // guarded by m_Lock
    bool m_RoundPending = false;                  // guarded by m_Lock: a delayed round is scheduled
    std::mt19937 m_Random;                        // guarded by m_Lock
    std::map<std::string, Node> m_Nodes;          // guarded by m_Lock
    std::vector<std::string> m_Own;               // guarded by m_Lock: our addresses
    uint16_t m_OwnPort = 0;                       // guarded by m_Lock
    bool m_BrowsesNodes = false;                  // guarded by m_Lock
    // The node's advertisement: its name (empty: none asked for), port and
    // whether it is registered; changed and applied under m_AdvertiseLock
    // (not m_Lock: DNS-SD's thread takes that one in its callbacks).
    std::mutex m_AdvertiseLock;
    std::string m_NodeName;
    uint16_t m_NodePort = 0;
    bool m_Registered = false;
    // Last: the thread runs the schedule's tasks until destroyed.
    ZQ::CSchedule m_Schedule;
    ZQ::CThread m_Thread;
};

} // namespace Nmos
