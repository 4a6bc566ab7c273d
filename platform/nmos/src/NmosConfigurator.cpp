/*
 * Ties the parts of an NMOS node together: the application's configuration, the HTTP API, DNS-SD
 * discovery, registration and the search for peers. Update methods store records under m_Lock,
 * raise the versions of what changed and notify the registration client, which reads the resources
 * back through Registered. A registry comes from discovery or from the configuration, passes
 * through SetRegistry and also decides where peers are read from. m_Lock is not recursive, so it
 * is released before calls into the parts, whose callbacks take it again.
 */
#include "nmos/NmosConfigurator.h"

#include "nmos/ConnectionApi.h"
#include "nmos/NmosDiscovery.h"
#include "nmos/NodeHttpServer.h"
#include "nmos/NodeIds.h"
#include "nmos/PeerDiscovery.h"
#include "nmos/RegistrationClient.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <filesystem>

namespace Nmos {

namespace {

const char* const LOG_CATEGORY = "nmos.library";

const char* UpdateName(Update_e kind)
{
    switch (kind) {
    case UPDATE_ADD:
        return "add";
    case UPDATE_REMOVE:
        return "remove";
    default:
        return "update";
    }
}

std::string Flag(bool b)
{
    return b ? "true" : "false";
}

} // namespace

// The order matters: the HTTP server is handed *m_Transport, so m_Transport has to exist first.
// The registration callbacks use m_Discovery, which is in place before StartNmos can start
// anything.
NmosConfigurator::NmosConfigurator() : m_Log(log4cpp::Category::getInstance(LOG_CATEGORY))
{
    // Without this, messages would also go to the appenders of the parent categories.
    m_Log.setAdditivity(false);
    m_Transport = std::make_unique<ConnectionApi>([this](const NmosBroadcaster::ResourceStatus_t& s) { Activated(s); });
    m_Http = std::make_unique<NodeHttpServer>([this] { return Describe(); }, *m_Transport, m_Log);
    m_Registration = std::make_unique<RegistrationClient>([this] { return Registered(); }, m_Log);
    m_Peers = std::make_unique<PeerDiscovery>(
        [this] {
            const NodeDescription_t description = Describe();
            return NodeResources(description, {}).NodeId();
        },
        [this](const NmosBroadcaster::P2pStatus_t& status) { ReportP2pUpdate(status); }, m_Log);
    m_Http->OnPrivateControl([this](const std::string& remote, const std::string& body) {
        const int status = HandlePrivateControl(remote, body);
        // HandlePrivateControl returns 200, 403 or 413, so the text for anything but 403 is the
        // one for an oversized message.
        return status == 200 ? ApiReply_t{200, "", "text/plain"}
                             : ErrorReply(status, status == 403 ? "not a peer unit" : "message too long");
    });
    m_Discovery = std::make_unique<NmosDiscovery>([this](const std::string& registry) { SetRegistry(registry); });
    m_Registration->OnRegistryFailed([this](const std::string& registry) { RegistryFailed(registry); });
    m_Registration->OnRegisteredChanged([this](bool registered) { m_Discovery->NodeRegistered(registered); });
}

NmosConfigurator::~NmosConfigurator()
{
    m_Discovery->Stop(); // no registry handed on from here on
    // The parts go in the order of their dependencies. The peer search may ask m_Discovery for
    // nodes and the registration callbacks call it, so both go before it. The HTTP server uses
    // m_Transport and therefore goes before that.
    m_Peers.reset();
    m_Registration.reset();
    m_Discovery.reset();
    m_Http.reset();
    m_Transport.reset();
    DisableLogFile();
}

// Replaces a log file opened earlier, so at most one appender is kept in m_Appender. The file
// rolls over at maxSize with one backup.
void NmosConfigurator::EnableLogFile(const std::string& path, size_t maxSize)
{
    DisableLogFile();
    const std::string file = Sys::Path(path);
    std::error_code ec;
    // The error code overload does not throw on a file system error, so a directory that cannot be
    // created does not end the call here.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    auto* appender = new log4cpp::RollingFileAppender(LOG_CATEGORY, file, maxSize, 1);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%d{%Y-%m-%d %H:%M:%S.%l} %p %m%n");
    appender->setLayout(layout);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Appender = appender;
    }
    // The category owns an appender added by pointer, and the appender owns its layout. m_Appender
    // is only a handle for taking it off again.
    m_Log.addAppender(appender);
    m_Log.info("log file %s opened", file.c_str());
}

void NmosConfigurator::DisableLogFile()
{
    // Swapping the pointer out under the lock lets just one of two concurrent calls get it, so the
    // appender is not removed twice.
    log4cpp::Appender* appender = nullptr;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::swap(appender, m_Appender);
    }
    if (appender)
        m_Log.removeAppender(appender); // deletes it
}

void NmosConfigurator::SetNmosLogLevel(NmosLogLevel level)
{
    static const log4cpp::Priority::Value LEVELS[] = {log4cpp::Priority::ERROR, log4cpp::Priority::WARN,
                                                     log4cpp::Priority::INFO, log4cpp::Priority::DEBUG};
    // Levels 0, 1 and 2 select ERROR, WARN and INFO; 3 and everything above select DEBUG.
    m_Log.setPriority(LEVELS[level < 3 ? level : 3]);
    Record("SetNmosLogLevel " + std::to_string(level));
}

// Takes m_Lock itself, so callers must have released it. Lines are dropped while the journal is
// off.
void NmosConfigurator::Record(const std::string& line)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Journaling)
        m_Journal.push_back(line);
}

// Stores the configuration and raises the node's version but restarts nothing. The HTTP server and
// discovery are handed a configuration in StartNmos.
void NmosConfigurator::SetGeneralConfig(const GeneralConfig_t& config)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Config = config;
    }
    Raise(UPDATE_UPDATE, {"node"});
    m_Log.info("general configuration: node %s, port %u, %zu interfaces", config.nodeName.c_str(),
               unsigned(config.httpPort), config.nics.size());
    Record("SetGeneralConfig " + config.nodeName + " " + std::to_string(config.httpPort));
}

void NmosConfigurator::SetPtpStatus(const NmosBroadcaster::PtpStatus_t& status)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Ptp = status;
    }
    Raise(UPDATE_UPDATE, {"node"});
    m_Log.info("PTP %s %s", status.locked ? "locked" : "unlocked", status.clockIdentity.c_str());
    Record("SetPtpStatus " + Flag(status.locked) + " " + status.clockIdentity);
}

// Keeps the kind and a rising version for GetResources. These versions are separate from the ones
// in m_Versions, which Raise sets and Describe hands out. The table is keyed by label alone, so
// two kinds sharing a label share one entry.
void NmosConfigurator::Publish(const std::string& kindName, Update_e kind, const std::string& label,
                               const std::string& call)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (kind == UPDATE_REMOVE) {
            m_Resources.erase(label);
        } else {
            Resource_t& r = m_Resources[label];
            r.kind = kindName;
            r.version = ++m_NextVersion;
        }
    }
    m_Log.info("%s %s %s", UpdateName(kind), kindName.c_str(), label.c_str());
    Record(call);
}

// The flag only shows up in the journal line. The tags have to be compared before m_Device is
// replaced, or no difference would be found.
void NmosConfigurator::UpdateDevice(Update_e kind, const Device_t& device, bool flag)
{
    // An update names the tags it changes: " name=text,text".
    std::string changed;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (kind == UPDATE_UPDATE) {
            for (const auto& tag : device.tags) {
                const auto old = m_Device.tags.find(tag.first);
                if (old != m_Device.tags.end() && old->second == tag.second)
                    continue;
                // A tag "site" going from "a" to "a" and "b" adds " site=a,b". A tag that is
                // missing from the new device is not listed.
                changed += " " + tag.first + "=";
                for (size_t i = 0; i < tag.second.size(); ++i)
                    changed += (i ? "," : "") + tag.second[i];
            }
        }
        m_Device = kind == UPDATE_REMOVE ? Device_t() : device;
    }
    Raise(kind, {"device"});
    Publish("Device", kind, device.device,
            "UpdateDevice " + std::to_string(kind) + " " + device.device + (flag ? " true" : ""));
    if (!changed.empty())
        m_Log.info("Device %s tags%s", device.device.c_str(), changed.c_str());
}

// Adding and updating do the same: the whole record replaces what is stored under its label, so an
// update for an unknown label creates it.
template <typename R>
void NmosConfigurator::Keep(std::map<std::string, R>& table, Update_e kind, const R& record)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (kind == UPDATE_REMOVE)
        table.erase(record.label);
    else
        table[record.label] = record;
}

// The getter returns a copy of the table, which stays valid after the lock is released.
#define QRL_NMOS_GET(Name)                                                                                      \
    std::map<std::string, Name##_t> NmosConfigurator::Get##Name##s() const                                      \
    {                                                                                                           \
        std::lock_guard<std::mutex> g(m_Lock);                                                                  \
        return m_##Name##s;                                                                                     \
    }
// Keep must run before Refresh, which looks the label up in the tables. The transport side is told
// of a transport change only if the flag is set and the update is not limited to tags.
#define QRL_NMOS_UPDATE2(Name)                                                                                  \
    void NmosConfigurator::Update##Name(Update_e kind, const Name##_t& r, bool tagsOnly, bool transport)        \
    {                                                                                                           \
        Keep(m_##Name##s, kind, r);                                                                             \
        Publish(#Name, kind, r.label,                                                                           \
                "Update" #Name " " + std::to_string(kind) + " " + r.label + " " + Flag(tagsOnly) + " " +      \
                    Flag(transport));                                                                           \
        Refresh(r.label, kind, transport && !tagsOnly);                                                         \
    }                                                                                                           \
    QRL_NMOS_GET(Name)
// For kinds without a transport flag: an update that is not limited to tags counts as a transport
// change.
#define QRL_NMOS_UPDATE1(Name)                                                                                  \
    void NmosConfigurator::Update##Name(Update_e kind, const Name##_t& r, bool tagsOnly)                        \
    {                                                                                                           \
        Keep(m_##Name##s, kind, r);                                                                             \
        Publish(#Name, kind, r.label, "Update" #Name " " + std::to_string(kind) + " " + r.label + " " + Flag(tagsOnly)); \
        Refresh(r.label, kind, !tagsOnly);                                                                      \
    }                                                                                                           \
    QRL_NMOS_GET(Name)

QRL_NMOS_UPDATE2(VideoSender)
QRL_NMOS_UPDATE2(AudioSender)
QRL_NMOS_UPDATE1(AncSender)
QRL_NMOS_UPDATE2(VideoReceiver)
QRL_NMOS_UPDATE2(AudioReceiver)
QRL_NMOS_UPDATE1(AncReceiver)

#undef QRL_NMOS_GET
#undef QRL_NMOS_UPDATE1
#undef QRL_NMOS_UPDATE2

void NmosConfigurator::Raise(Update_e kind, const std::vector<std::string>& keys)
{
    {
        // NextVersion is called with m_Lock held, so it must not take that lock itself.
        std::lock_guard<std::mutex> g(m_Lock);
        for (const auto& key : keys) {
            if (kind == UPDATE_REMOVE)
                m_Versions.erase(key);
            else
                m_Versions[key] = NextVersion();
        }
    }
    // Runs after the lock is released, because the client's callback ends in Describe, which takes
    // it. The destructor drops m_Registration before the HTTP server and m_Transport, so an
    // activation arriving in between finds it null.
    if (m_Registration)
        m_Registration->Changed();
}

// What the Node API serves, in registration order.
std::vector<RegistryResource_t> NmosConfigurator::Registered() const
{
    const NodeDescription_t description = Describe(); // NodeResources keeps a reference
    NodeResources r(description, GetApiEndpoints());
    r.SetSubscriptions(m_Transport->Subscriptions());
    // In IS-04 a device refers to its node, a source to its device and a flow to its source, so
    // each has to follow what it refers to.
    std::vector<RegistryResource_t> out = {{"node", r.Node()}};
    const std::pair<const char*, nlohmann::json> lists[] = {{"device", r.Devices()},   {"source", r.Sources()},
                                                            {"flow", r.Flows()},       {"sender", r.SenderList()},
                                                            {"receiver", r.ReceiverList()}};
    for (const auto& list : lists)
        for (const auto& item : list.second)
            out.push_back({list.first, item});
    return out;
}

// A sender's source and flow carry its tags and format too.
void NmosConfigurator::Refresh(const std::string& label, Update_e kind, bool transport)
{
    const NodeDescription_t description = Describe();
    // After a removal the label is already gone from the tables, so sender is normally false.
    // Removing "cam1" then erases the source, flow and sender keys and after them "receiver:cam1";
    // erasing a key that does not exist does nothing.
    const bool sender = description.videoSenders.count(label) || description.audioSenders.count(label) ||
                        description.ancSenders.count(label);
    if (sender || kind == UPDATE_REMOVE)
        Raise(kind, {"source:" + label, "flow:" + label, "sender:" + label});
    if (!sender)
        Raise(kind, {"receiver:" + label});
    m_Transport->Refresh(description, label, kind, transport);
}

// Called back by m_Transport. Unlike Refresh, it raises only the sender or receiver itself, as an
// activation leaves source and flow alone. A label found in no sender table is taken for a
// receiver. Subscribers are told last, when the new version is already set.
void NmosConfigurator::Activated(const NmosBroadcaster::ResourceStatus_t& status)
{
    const NodeDescription_t description = Describe();
    const bool sender = description.videoSenders.count(status.id) || description.audioSenders.count(status.id) ||
                        description.ancSenders.count(status.id);
    Raise(UPDATE_UPDATE, {(sender ? "sender:" : "receiver:") + status.id});
    m_Log.info("activation of %s: %s", status.id.c_str(), status.enabled ? "enabled" : "disabled");
    ReportInfo(status);
}

// Copies everything under one lock, so the tables and versions in a description belong to the same
// moment. Callers can then work on it without holding m_Lock.
NodeDescription_t NmosConfigurator::Describe() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    NodeDescription_t d;
    d.config = m_Config;
    d.ptp = m_Ptp;
    d.device = m_Device;
    d.videoSenders = m_VideoSenders;
    d.audioSenders = m_AudioSenders;
    d.ancSenders = m_AncSenders;
    d.videoReceivers = m_VideoReceivers;
    d.audioReceivers = m_AudioReceivers;
    d.ancReceivers = m_AncReceivers;
    d.versions = m_Versions;
    return d;
}

std::vector<ApiEndpoint_t> NmosConfigurator::GetApiEndpoints() const
{
    return m_Http->Endpoints();
}

size_t NmosConfigurator::GetHttpConnections() const
{
    return m_Http->Connections();
}

size_t NmosConfigurator::GetPendingActivations() const
{
    return m_Transport->PendingActivations();
}

// m_Started is set before the parts start, because SetRegistry ignores a registry that discovery
// reports while it is false.
void NmosConfigurator::StartNmos()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Started = true;
    }
    const GeneralConfig_t config = GetGeneralConfig();
    m_Http->Start(config);
    m_Discovery->Start(config);
    m_Log.info("started");
    Record("StartNmos");
    // Mode 1 takes the registry from the configuration, and SetRegistry goes on to FollowPeers. In
    // other modes the peer search starts with what is known so far and is set again when discovery
    // reports a registry.
    if (config.registrationMode == 1)
        SetRegistry("http://" + config.registryAddress + ":" + std::to_string(config.registryPort));
    else
        FollowPeers();
}

// Clearing m_Started first makes SetRegistry ignore a registry that still comes in while the parts
// stop. Clearing m_Registry lets the next start use the same registry again, which would otherwise
// be dismissed as unchanged.
void NmosConfigurator::StopNmos()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Started = false;
        m_Registry.clear();
    }
    m_Discovery->Stop();
    m_Peers->Stop();
    m_Registration->Stop();
    m_Http->Stop();
    m_Log.info("stopped");
    Record("StopNmos");
}

// An empty URL means that there is no registry any more: registration stops, and the peer search
// falls back to the nodes found on the link.
void NmosConfigurator::SetRegistry(const std::string& baseUrl)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Started || baseUrl == m_Registry)
            return;
        m_Registry = baseUrl;
    }
    if (baseUrl.empty())
        m_Registration->Stop();
    else
        m_Registration->Start(baseUrl);
    FollowPeers();
}

// The peer units are read from the registry registered with; without one,
// from the nodes DNS-SD finds on the link when it looks for them.
void NmosConfigurator::FollowPeers()
{
    // Held across both the reading of the state and the start or stop that follows from it, so a
    // thread with an outdated state cannot act last. m_Lock is taken inside it, so no caller may
    // hold m_Lock here.
    std::lock_guard<std::mutex> follow(m_PeersFollow);
    std::string registry;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        started = m_Started;
        registry = m_Registry;
    }
    if (started && !registry.empty()) {
        m_Peers->Start(registry);
    } else if (started && m_Discovery->BrowsesNodes()) {
        // The search gets a function rather than a list, so each call sees the nodes discovery
        // knows at that time.
        m_Peers->Start([this] {
            std::vector<std::pair<std::string, uint16_t>> apis;
            for (const NmosDiscovery::Node& node : m_Discovery->Nodes())
                apis.emplace_back(node.address, node.port);
            return apis;
        });
    } else {
        m_Peers->Stop();
    }
}

// The sender is checked before the size, so a stranger gets 403 whatever it sends. A body of
// exactly MAX_PRIVATE_CTL bytes is still accepted. Subscribers are called before the 200 is
// returned, so a slow one delays the reply.
int NmosConfigurator::HandlePrivateControl(const std::string& remote, const std::string& body)
{
    if (!m_Peers->PeerAddresses().count(remote)) {
        m_Log.warn("private control from %s refused: not a peer unit", remote.c_str());
        return 403;
    }
    if (body.size() > MAX_PRIVATE_CTL) {
        m_Log.warn("private control from %s refused: %zu bytes", remote.c_str(), body.size());
        return 413;
    }
    NmosBroadcaster::PrivateCtlStatus_t status;
    status.message = body;
    ReportPrivateCtl(status);
    return 200;
}

// There is one handler: a new one replaces the old, and an empty function turns the notice off.
void NmosConfigurator::OnRegistryFailed(std::function<void(const std::string& registry)> handler)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_OnRegistryFailed = std::move(handler);
}

// On the registration thread: DNS-SD hands the next registry on.
void NmosConfigurator::RegistryFailed(const std::string& registry)
{
    m_Discovery->ChosenRegistryFailed(registry);
    // The handler is copied under the lock and called outside it, so it may call back into this
    // object, for example GetRegistry, without a deadlock.
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        handler = m_OnRegistryFailed;
    }
    if (handler)
        handler(registry);
}

// Empty while stopped or without a registry. The URL is stored before registration starts, so a
// value here does not mean that the node is registered.
std::string NmosConfigurator::GetRegistry() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Registry;
}

void NmosConfigurator::SubscribeInfo(const InfoFunctor& f)
{
    m_Info.Subscribe(f);
    Record("SubscribeInfo");
}

void NmosConfigurator::UnsubscribeInfo(const InfoFunctor& f)
{
    m_Info.Unsubscribe(f);
    Record("UnsubscribeInfo");
}

void NmosConfigurator::SubscribeP2pUpdate(const P2pFunctor& f)
{
    m_P2p.Subscribe(f);
    Record("SubscribeP2pUpdate");
}

void NmosConfigurator::UnsubscribeP2pUpdate(const P2pFunctor& f)
{
    m_P2p.Unsubscribe(f);
    Record("UnsubscribeP2pUpdate");
}

void NmosConfigurator::SubscribePrivateCtl(const PrivateCtlFunctor& f)
{
    m_PrivateCtl.Subscribe(f);
    Record("SubscribePrivateCtl");
}

void NmosConfigurator::UnsubscribePrivateCtl(const PrivateCtlFunctor& f)
{
    m_PrivateCtl.Unsubscribe(f);
    Record("UnsubscribePrivateCtl");
}

void NmosConfigurator::Request(const std::string& line)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Connections.push_back(line);
    }
    // The line goes in as an argument, not as the format, so a percent sign in it is printed as it
    // is.
    m_Log.info("%s", line.c_str());
    Record(line);
}

void NmosConfigurator::ReportInfo(const NmosBroadcaster::ResourceStatus_t& status)
{
    m_Info.Invoke(status);
}

void NmosConfigurator::ReportP2pUpdate(const NmosBroadcaster::P2pStatus_t& status)
{
    m_P2p.Invoke(status);
}

void NmosConfigurator::ReportPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& status)
{
    m_PrivateCtl.Invoke(status);
}

// Tells what was last asked for, not how far the parts have got: it turns true before they start
// and false before they stop.
bool NmosConfigurator::IsStarted() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Started;
}

GeneralConfig_t NmosConfigurator::GetGeneralConfig() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Config;
}

NmosBroadcaster::PtpStatus_t NmosConfigurator::GetPtpStatus() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Ptp;
}

Device_t NmosConfigurator::GetDevice() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Device;
}

// The copy lets callers go through the entries while other threads publish.
std::map<std::string, NmosConfigurator::Resource_t> NmosConfigurator::GetResources() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Resources;
}

std::vector<std::string> NmosConfigurator::GetConnectionRequests() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Connections;
}

long NmosConfigurator::SubscriberCount() const
{
    return m_Info.Count() + m_P2p.Count() + m_PrivateCtl.Count();
}

// Switching off only stops the recording; lines already kept stay until TakeJournal.
void NmosConfigurator::EnableJournal(bool on)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Journaling = on;
}

std::vector<std::string> NmosConfigurator::Journal() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Journal;
}

// Reads and empties the journal under one lock, so a line recorded meanwhile is neither lost nor
// returned twice. Journal leaves the lines in place.
std::vector<std::string> NmosConfigurator::TakeJournal()
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<std::string> taken;
    taken.swap(m_Journal);
    return taken;
}

} // namespace Nmos
