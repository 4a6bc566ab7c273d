#pragma once
// Finds the other units of this kind through a registry's Query API, read
// every 2 s from its own thread while registered, or without a registry
// through the Node APIs of the nodes found on the link (peer to peer), read
// as often: it holds the one set of peers, whichever way they were found,
// that connections and private control go by. Peers are the nodes
// (this one excluded) whose device carries the tag "deviceType". Each is
// reported by its node id with its API address and port, its node label,
// its device ids, and its senders and receivers (ids dotted, kind, codec,
// a sender's legs from its IS-05 active parameters with the MAC of the
// interface it is bound to) and the tags of each as JSON text. Any change
// delivers the whole set. Whatever the registry or a peer answers is
// checked: a malformed resource is skipped with a log line.

#include "nmos/Records.h"
#include "zq/Clock.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace log4cpp { class Category; }

namespace Nmos {

class PeerDiscovery {
public:
    using Report = std::function<void(const NmosBroadcaster::P2pStatus_t&)>;
    // This node's id, read at each pass.
    using SelfId = std::function<std::string()>;

    static constexpr uint64_t PERIOD_MS = 2000;

    // A peer as found: where its APIs are and its resources' UUIDs by their
    // dotted ids.
    struct Peer_t {
        std::string base; // "http://ip:port"
        std::map<std::string, std::string> senders;
        std::map<std::string, std::string> receivers;
    };

    PeerDiscovery(SelfId self, Report report, log4cpp::Category& log,
                  const ZQ::IClock& clock = ZQ::CSteadyClock::Instance());
    ~PeerDiscovery();
    PeerDiscovery(const PeerDiscovery&) = delete;
    PeerDiscovery& operator=(const PeerDiscovery&) = delete;

    // The nodes found on the link: the address and port of each Node API.
    using NodeApis = std::function<std::vector<std::pair<std::string, uint16_t>>()>;

    // Reads the Query API of the registry at "http://host:port" (a running
    // discovery is stopped first).
    void Start(const std::string& registry);
    // Reads the Node APIs of the nodes the function names at each pass
    // instead (a running discovery is stopped first).
    void Start(NodeApis nodes);
    // Stops reading; the peers known are forgotten (an empty set is
    // delivered when there were any).
    void Stop();

    // The peers known now, by their key (node id).
    std::map<std::string, Peer_t> Peers() const;
    // The API addresses of the peers known now.
    std::set<std::string> PeerAddresses() const;

    // One pass over the lists of a Query API (node, device, flow, sender and
    // receiver lists) and the active parameters a sender fetch gives.
    using Fetch = std::function<nlohmann::json(const std::string& url)>;
    static NmosBroadcaster::P2pStatus_t Build(const std::map<std::string, nlohmann::json>& lists,
                                              const std::string& self, const Fetch& fetch,
                                              std::map<std::string, Peer_t>& peers, log4cpp::Category& log);

private:
    void Begin(const std::string& registry, NodeApis nodes);
    void Run();
    void Pass();
    bool ReadQueryApi(const std::string& registry, std::map<std::string, nlohmann::json>& lists);

    SelfId m_Self;
    Report m_Report;
    log4cpp::Category& m_Log;
    const ZQ::IClock& m_Clock;

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::thread m_Thread;
    bool m_Stopping = false;
    std::string m_Registry;
    NodeApis m_Nodes;
    std::map<std::string, Peer_t> m_Peers;
    std::string m_Last; // the last set delivered, as text
};

} // namespace Nmos
