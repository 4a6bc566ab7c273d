#pragma once
// The NMOS library's facade: the node hands it its configuration, its PTP
// status and the records of its device, senders and receivers, starts and
// stops it, subscribes to what it reports and asks it to connect to peers.
// The configurator keeps the node description it serves: every record by
// label with a version that each update raises, the started state and the
// connection requests. Its own log goes to a rolling file while switched on
// and tells every add, update and remove.
//
// On request it keeps a journal of the calls, one line each, for tests:
//   "SetGeneralConfig <nodeName> <httpPort>", "SetPtpStatus <locked> <id>",
//   "UpdateDevice <kind> <device>", "UpdateVideoSender <kind> <label>
//   <flag1> <flag2>" (likewise for the other five records; the ancillary
//   ones have one flag), "StartNmos", "StopNmos", "SubscribeInfo",
//   "UnsubscribeInfo" (and P2pUpdate, PrivateCtl), "SetNmosLogLevel <n>",
//   "ConnectToPeerSender ...", "DisconnectToPeerSender ...".
// Every operation is thread-safe; callbacks are delivered outside its lock.
//
// While started it serves the Node API and the Connection API over HTTP on
// the configuration's HTTP port (NodeHttpServer); an activation there is
// delivered to the info subscribers. While started it also runs DNS-SD as
// the configuration asks (NmosDiscovery): the node is advertised and
// registries are browsed for; StopNmos withdraws the advertisement.
// The same resources are kept registered with a registry
// (RegistrationClient): the configured one, or in automatic mode the one
// DNS-SD chooses, the next one when it fails. The registry's Query API
// gives the peer units (PeerDiscovery) reported on the P2P callback;
// without a registry, in automatic mode with multicast DNS, the Node APIs
// of the nodes found on the link give them. Connections to peers and the
// private-control check go by these peer units, however found.

#include "nmos/ApiReply.h"
#include "nmos/NodeResources.h"
#include "nmos/Records.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace log4cpp { class Appender; class Category; }

namespace Nmos {

class ConnectionApi;
class NmosDiscovery;
class NodeHttpServer;
class PeerDiscovery;
class RegistrationClient;
struct RegistryResource_t;

class NmosConfigurator {
public:
    using InfoFunctor = ZQ::CFunctor<void(const NmosBroadcaster::ResourceStatus_t&)>;
    using P2pFunctor = ZQ::CFunctor<void(const NmosBroadcaster::P2pStatus_t&)>;
    using PrivateCtlFunctor = ZQ::CFunctor<void(const NmosBroadcaster::PrivateCtlStatus_t&)>;

    // A published resource: its kind ("Device", "VideoSender", ...) and the
    // version that each add or update raises.
    struct Resource_t {
        std::string kind;
        uint64_t version = 0;
    };

    NmosConfigurator();
    ~NmosConfigurator();
    NmosConfigurator(const NmosConfigurator&) = delete;
    NmosConfigurator& operator=(const NmosConfigurator&) = delete;

    // The library's own log file (a path below the system root), rolled at
    // maxSize bytes with one backup.
    void EnableLogFile(const std::string& path, size_t maxSize);
    void DisableLogFile();
    void SetNmosLogLevel(NmosLogLevel level);

    void SetGeneralConfig(const GeneralConfig_t& config);
    void SetPtpStatus(const NmosBroadcaster::PtpStatus_t& status);

    void UpdateDevice(Update_e kind, const Device_t& device, bool flag);
    void UpdateVideoSender(Update_e kind, const VideoSender_t& sender, bool tagsOnly, bool transport);
    void UpdateAudioSender(Update_e kind, const AudioSender_t& sender, bool tagsOnly, bool transport);
    void UpdateAncSender(Update_e kind, const AncSender_t& sender, bool tagsOnly);
    void UpdateVideoReceiver(Update_e kind, const VideoReceiver_t& receiver, bool tagsOnly, bool transport);
    void UpdateAudioReceiver(Update_e kind, const AudioReceiver_t& receiver, bool tagsOnly, bool transport);
    void UpdateAncReceiver(Update_e kind, const AncReceiver_t& receiver, bool tagsOnly);

    // Starting serves the APIs and, with registrationMode 1, registers with
    // the configured registry; stopping unregisters.
    void StartNmos();
    void StopNmos();

    // The registry found another way (DNS-SD), as "http://host:port"; ""
    // unregisters. Used while started with registrationMode 0.
    void SetRegistry(const std::string& baseUrl);
    // Told the registry (as set) each time it did not answer or answered
    // 5xx, on the registration thread; see RegistrationClient.
    void OnRegistryFailed(std::function<void(const std::string& registry)> handler);
    // The registry registered with ("" none).
    std::string GetRegistry() const;

    // A private-control message a peer posted: accepted (200, handed to the
    // private-control subscribers on the calling thread) only from the
    // address of a peer unit discovery knows now (403) and up to
    // MAX_PRIVATE_CTL bytes (413).
    static constexpr size_t MAX_PRIVATE_CTL = 256;
    int HandlePrivateControl(const std::string& remote, const std::string& body);

    void SubscribeInfo(const InfoFunctor& f);
    void UnsubscribeInfo(const InfoFunctor& f);
    void SubscribeP2pUpdate(const P2pFunctor& f);
    void UnsubscribeP2pUpdate(const P2pFunctor& f);
    void SubscribePrivateCtl(const PrivateCtlFunctor& f);
    void UnsubscribePrivateCtl(const PrivateCtlFunctor& f);

    // deviceKey: the peer device's key as reported; the ids are the peer's
    // (dotted). Connecting activates our receiver with the peer sender's
    // legs and transport file, or stages and activates the peer receiver
    // with our sender's (then our sender names it); the results come on the
    // info callback. Disconnecting switches our receiver off, or the peer
    // receiver our sender feeds.
    void ConnectToPeerSender(const std::string& deviceKey, const std::string& senderId,
                             const std::string& receiverLabel, bool request);
    void ConnectToPeerReceiver(const std::string& deviceKey, const std::string& receiverId,
                               const std::string& senderLabel);
    void DisconnectToPeerSender(const std::string& id);
    void DisconnectToPeerReceiver(const std::string& id);

    // The library's side: delivers a report to its subscribers.
    void ReportInfo(const NmosBroadcaster::ResourceStatus_t& status);
    void ReportP2pUpdate(const NmosBroadcaster::P2pStatus_t& status);
    void ReportPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& status);

    // What the library serves.
    bool IsStarted() const;
    GeneralConfig_t GetGeneralConfig() const;
    NmosBroadcaster::PtpStatus_t GetPtpStatus() const;
    Device_t GetDevice() const;
    // The sender and receiver records by label, as last added or updated.
    std::map<std::string, VideoSender_t> GetVideoSenders() const;
    std::map<std::string, AudioSender_t> GetAudioSenders() const;
    std::map<std::string, AncSender_t> GetAncSenders() const;
    std::map<std::string, VideoReceiver_t> GetVideoReceivers() const;
    std::map<std::string, AudioReceiver_t> GetAudioReceivers() const;
    std::map<std::string, AncReceiver_t> GetAncReceivers() const;
    // Published resources by label (the device under its device text).
    std::map<std::string, Resource_t> GetResources() const;
    std::vector<std::string> GetConnectionRequests() const;
    // Everything served, with the resources' versions.
    NodeDescription_t Describe() const;
    // Where the HTTP APIs are reached while started.
    std::vector<ApiEndpoint_t> GetApiEndpoints() const;
    // Connections the HTTP APIs hold, and scheduled activations waiting.
    size_t GetHttpConnections() const;
    size_t GetPendingActivations() const;
    long SubscriberCount() const;

    // The call journal: kept from EnableJournal on.
    void EnableJournal(bool on = true);
    std::vector<std::string> Journal() const;
    std::vector<std::string> TakeJournal();

private:
    void Record(const std::string& line);
    void Request(const std::string& line);
    void Publish(const std::string& kindName, Update_e kind, const std::string& label, const std::string& call);
    void Raise(Update_e kind, const std::vector<std::string>& keys);
    void Refresh(const std::string& label, Update_e kind, bool transport);
    void Activated(const NmosBroadcaster::ResourceStatus_t& status);
    void RegistryFailed(const std::string& registry);
    void FollowPeers();
    std::vector<RegistryResource_t> Registered() const;
    ApiReply_t OwnConnection(const std::string& kind, const std::string& label, const std::string& what,
                             const nlohmann::json& body);
    bool StageOwn(const std::string& kind, const std::string& label, const nlohmann::json& body);
    bool FindPeer(const std::string& deviceKey, const std::string& dotted, bool sender, std::string& base,
                  std::string& uuid) const;
    template <typename R>
    void Keep(std::map<std::string, R>& table, Update_e kind, const R& record);

    log4cpp::Category& m_Log;
    mutable std::mutex m_Lock;
    log4cpp::Appender* m_Appender = nullptr; // owned by the category while attached
    GeneralConfig_t m_Config;
    NmosBroadcaster::PtpStatus_t m_Ptp;
    Device_t m_Device;
    std::map<std::string, VideoSender_t> m_VideoSenders;
    std::map<std::string, AudioSender_t> m_AudioSenders;
    std::map<std::string, AncSender_t> m_AncSenders;
    std::map<std::string, VideoReceiver_t> m_VideoReceivers;
    std::map<std::string, AudioReceiver_t> m_AudioReceivers;
    std::map<std::string, AncReceiver_t> m_AncReceivers;
    std::map<std::string, Resource_t> m_Resources;
    uint64_t m_NextVersion = 0;
    bool m_Started = false;
    std::vector<std::string> m_Connections;
    bool m_Journaling = false;
    std::vector<std::string> m_Journal;
    ZQ::CDelegate<void(const NmosBroadcaster::ResourceStatus_t&)> m_Info;
    ZQ::CDelegate<void(const NmosBroadcaster::P2pStatus_t&)> m_P2p;
    ZQ::CDelegate<void(const NmosBroadcaster::PrivateCtlStatus_t&)> m_PrivateCtl;
    std::map<std::string, std::string> m_Versions; // by NodeDescription_t key
    // Last: they call back into the members above until destroyed.
    std::unique_ptr<ConnectionApi> m_Transport;
    std::unique_ptr<NodeHttpServer> m_Http;
    std::unique_ptr<NmosDiscovery> m_Discovery;
    std::unique_ptr<RegistrationClient> m_Registration;
    std::unique_ptr<PeerDiscovery> m_Peers;
    std::string m_Registry; // registered with ("" none)
    std::mutex m_PeersFollow; // one change of where the peers are read at a time
    std::function<void(const std::string&)> m_OnRegistryFailed;
};

} // namespace Nmos
