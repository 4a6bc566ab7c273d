#pragma once
// What the node does with DNS-SD, from its general configuration: with
// multicast DNS it advertises its Node API ("_nmos-node._tcp" on the HTTP
// port, TXT api_proto, api_ver, api_auth) and, in automatic registration
// mode, browses "_nmos-register._tcp" in "local"; with unicast DNS it
// browses the registries of the unicast domain ("auto": the domain or first
// search entry of "/etc/resolv.conf") through that file's name servers. It
// keeps the registries found and chooses one: the lowest TXT "pri" (a "pri"
// that is not a number is ignored), a random one among equals, the next
// one when the chosen one fails.

#include "nmos/DnsSd.h"
#include "nmos/Records.h"

#include <cstdint>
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

    NmosDiscovery();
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

    // The unicast domain and the name servers of a resolv.conf text.
    static Resolver ParseResolvConf(const std::string& text);

private:
    void Found(const DnsSd::Service& service, bool present);

    DnsSd m_DnsSd;
    mutable std::mutex m_Lock;
    std::map<std::string, Registry> m_Registries; // guarded by m_Lock
    std::set<std::string> m_Failed;               // guarded by m_Lock
    std::string m_Chosen;                         // guarded by m_Lock
    std::mt19937 m_Random;                        // guarded by m_Lock
};

} // namespace Nmos
