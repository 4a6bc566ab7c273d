/*
 * Keeps a node's resources registered with an NMOS registry from one background thread. Start
 * launches the thread; each due pass of Run compares the snapshot with what is registered
 * (Synchronise) if something changed, then sends a heartbeat when its time has come. Changed asks
 * for another comparison. The tables, timers and handlers are shared under m_Lock, which is let go
 * around HTTP requests and handler calls, so other threads may act in between. Stop joins the
 * thread first and deletes the registrations afterwards.
 */
#include "nmos/RegistrationClient.h"

#include "HttpCall.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>

namespace Nmos {

namespace {

const char* const API = "/x-nmos/registration/v1.3/";
// How often the thread looks at the clock (a moved clock is seen within it).
constexpr std::chrono::milliseconds TICK(20);

bool Ok(long status)
{
    return status >= 200 && status < 300;
}

// 5xx answers and no answer at all are worth trying again.
bool Transient(long status)
{
    return status == 0 || status >= 500;
}

} // namespace

RegistrationClient::RegistrationClient(Snapshot snapshot, log4cpp::Category& log, const ZQ::IClock& clock)
    : m_Snapshot(std::move(snapshot)), m_Log(log), m_Clock(clock)
{
}

RegistrationClient::~RegistrationClient()
{
    // Destroying a joinable std::thread ends the program, so it is joined here; the deletes Stop
    // sends can make destruction wait for the network.
    Stop();
}

void RegistrationClient::OnRegistryFailed(FailureHandler handler)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_OnFailed = std::move(handler);
}

void RegistrationClient::OnRegisteredChanged(RegisteredHandler handler)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_OnRegistered = std::move(handler);
}

void RegistrationClient::Start(const std::string& registry)
{
    // Ends an earlier run while m_Registry still names the old registry, so its resources are
    // deleted there and not at the new one.
    Stop();
    std::lock_guard<std::mutex> g(m_Lock);
    m_Registry = registry;
    m_Stopping = false;
    // Makes the first pass post the snapshot without waiting for a call of Changed.
    m_Dirty = true;
    m_Retry = false;
    m_Entries.clear();
    m_Order.clear();
    m_Refused.clear();
    m_NodeId.clear();
    m_NextHeartbeat = 0;
    m_NextTry = 0;
    m_RetryMs = FIRST_RETRY_MS;
    m_Log.info("registering with %s", registry.c_str());
    m_Thread = std::thread([this] { Run(); });
}

// Not to be called from a handler that runs on the client's own thread, which would then join
// itself.
void RegistrationClient::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Not joinable means not started or already stopped: a second Stop sends nothing.
        if (!m_Thread.joinable())
            return;
        m_Stopping = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
    // Comes after the join, so the thread cannot register a resource again behind the deletes.
    Unregister();
    std::lock_guard<std::mutex> g(m_Lock);
    // The node id is empty by now, so the handler hears false if true was the last value it was
    // told.
    Announce();
}

void RegistrationClient::Changed()
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Dirty = true;
    }
    m_Wake.notify_all();
}

bool RegistrationClient::IsRegistered() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return !m_NodeId.empty() && m_Entries.count(m_NodeId);
}

std::map<std::string, std::string> RegistrationClient::Registered() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::map<std::string, std::string> out;
    for (const auto& e : m_Entries)
        out[e.first] = e.second.version;
    return out;
}

void RegistrationClient::Run()
{
    std::unique_lock<std::mutex> l(m_Lock);
    while (!m_Stopping) {
        const uint64_t now = m_Clock.NowMs();
        if (now >= m_NextTry) {
            const bool sync = m_Dirty || m_Retry;
            // Cleared before the lock is released: a Changed that arrives during Synchronise sets
            // m_Dirty again and gets its own pass instead of being lost.
            m_Dirty = m_Retry = false;
            l.unlock();
            // After a failed Synchronise no heartbeat is sent, as Backoff has already set the time
            // of the next try.
            if (!sync || Synchronise(now))
                Heartbeat(now);
            l.lock();
            Announce();
        }
        // A change (or a 404 heartbeat) is acted on at once, unless a retry
        // is waiting.
        m_Wake.wait_for(l, TICK, [this] { return m_Stopping || (m_Dirty && m_Clock.NowMs() >= m_NextTry); });
    }
}

// Posts in snapshot order and deletes in reverse order of registration. A transient failure ends
// the pass with false but keeps what is done in m_Entries, so the next pass skips those resources
// and carries on at the one that failed.
bool RegistrationClient::Synchronise(uint64_t now)
{
    const std::vector<RegistryResource_t> resources = m_Snapshot();
    std::set<std::string> present;
    for (const auto& r : resources) {
        if (!r.data.is_object() || !r.data.contains("id") || !r.data["id"].is_string() ||
            !r.data.contains("version") || !r.data["version"].is_string()) {
            m_Log.error("registration: a %s without id or version skipped", r.type.c_str());
            continue;
        }
        const std::string id = r.data["id"].get<std::string>();
        const std::string version = r.data["version"].get<std::string>();
        // Noted before the skip below, or an unchanged or refused resource would count as gone and
        // be deleted.
        present.insert(id);
        bool initial = false; // the node's first registration with this registry
        {
            std::lock_guard<std::mutex> g(m_Lock);
            const auto it = m_Entries.find(id);
            // A refused resource is not posted again until its version changes or the table is
            // cleared: with "10:0" refused, "10:0" is skipped but "11:0" is posted.
            if ((it != m_Entries.end() && it->second.version == version) || m_Refused.count(id + "@" + version))
                continue;
            // Only a node not yet in m_Entries counts: a later version of it is also answered with
            // 200, as a plain update, and must not set off the delete below.
            initial = r.type == "node" && it == m_Entries.end();
        }
        const nlohmann::json body = {{"type", r.type}, {"data", r.data}};
        Answer_t a = Request("POST", "resource", body.dump());
        if (a.status == 200 && initial) {
            // The registry still held the node from an earlier run: its
            // resources there are stale, so the node goes and comes again.
            m_Log.warn("registry already held node %s: unregistering it and registering again", id.c_str());
            const Answer_t gone = Request("DELETE", "resource/nodes/" + id, "");
            // A transient answer to the DELETE is handed on, so the branch below retries; the node
            // is still not in m_Entries then, and the whole exchange starts over.
            a = Transient(gone.status) ? gone : Request("POST", "resource", body.dump());
        }
        std::lock_guard<std::mutex> g(m_Lock);
        if (Ok(a.status)) {
            // An update keeps its first place in m_Order; a second entry would make the id be
            // deleted twice.
            if (!m_Entries.count(id))
                m_Order.push_back(id);
            m_Entries[id] = {r.type, version};
            if (r.type == "node" && m_NodeId != id) {
                m_NodeId = id;
                // The registration itself serves as the first sign of life, so the first heartbeat
                // is due one interval later. Updates of the node leave that schedule alone.
                m_NextHeartbeat = now + HEARTBEAT_MS;
            }
        } else if (Transient(a.status)) {
            m_Log.warn("registration of %s %s: %s", r.type.c_str(), id.c_str(), a.Outcome().c_str());
            m_Retry = true;
            Backoff(now);
            Failed();
            return false;
        } else {
            m_Log.error("registration of %s %s refused (%ld): %s", r.type.c_str(), id.c_str(), a.status,
                        a.body.substr(0, 300).c_str());
            m_Refused.insert(id + "@" + version);
        }
    }
    // Resources gone: the last registered first.
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Order.rbegin(); it != m_Order.rend(); ++it)
            if (!present.count(*it))
                gone.push_back(*it);
    }
    for (const auto& id : gone) {
        std::string type;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            type = m_Entries[id].type;
        }
        // The path takes the plural of the type: "flow" gives resource/flows/ and the id.
        const Answer_t a = Request("DELETE", "resource/" + type + "s/" + id, "");
        std::lock_guard<std::mutex> g(m_Lock);
        if (Transient(a.status)) {
            m_Retry = true;
            Backoff(now);
            Failed();
            return false;
        }
        // Reached on a refusal too: a 404 means that the registry no longer holds the resource.
        m_Entries.erase(id);
        m_Order.erase(std::remove(m_Order.begin(), m_Order.end(), id), m_Order.end());
        if (id == m_NodeId)
            m_NodeId.clear();
    }
    std::lock_guard<std::mutex> g(m_Lock);
    m_RetryMs = FIRST_RETRY_MS;
    return true;
}

bool RegistrationClient::Heartbeat(uint64_t now)
{
    std::string node;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_NodeId.empty() || now < m_NextHeartbeat)
            return true;
        node = m_NodeId;
    }
    const Answer_t a = Request("POST", "health/nodes/" + node, "");
    std::lock_guard<std::mutex> g(m_Lock);
    if (Ok(a.status)) {
        m_NextHeartbeat = now + HEARTBEAT_MS;
        m_RetryMs = FIRST_RETRY_MS;
        return true;
    }
    if (a.status == 404) {
        // The registry forgot the node: everything again.
        m_Log.warn("registry does not know node %s: registering again", node.c_str());
        m_Entries.clear();
        m_Order.clear();
        m_Refused.clear();
        m_NodeId.clear();
        // m_NextTry stays as it is, so Run's wait ends at once and the next pass posts the
        // snapshot anew; before that, Announce reports the node as not registered.
        m_Dirty = true;
        return false;
    }
    if (Transient(a.status)) {
        m_Log.warn("heartbeat of node %s: %s", node.c_str(), a.Outcome().c_str());
        // m_NextHeartbeat is not moved, so the heartbeat is still due when the backoff ends.
        Backoff(now);
        Failed();
        return false;
    }
    m_Log.error("heartbeat of node %s refused (%ld)", node.c_str(), a.status);
    m_NextHeartbeat = now + HEARTBEAT_MS;
    return false;
}

// Empties the tables before the first request, so IsRegistered is false at once. Each resource
// gets one try; a 5xx answer does not stop the rest, while no answer does, as the others would
// wait for the same silent registry.
void RegistrationClient::Unregister()
{
    std::vector<std::pair<std::string, std::string>> entries; // id, type; the last registered first
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Order.rbegin(); it != m_Order.rend(); ++it)
            entries.emplace_back(*it, m_Entries[*it].type);
        m_Entries.clear();
        m_Order.clear();
        m_NodeId.clear();
    }
    for (const auto& e : entries) {
        const Answer_t a = Request("DELETE", "resource/" + e.second + "s/" + e.first, "");
        if (a.status == 0) {
            m_Log.warn("unregistering: registry %s does not answer", m_Registry.c_str());
            return;
        }
    }
    if (!entries.empty())
        m_Log.info("unregistered from %s", m_Registry.c_str());
}

// Holds back registrations and heartbeats alike until m_NextTry. Failures in a row wait once,
// twice, then four times FIRST_RETRY_MS, up to LAST_RETRY_MS; a completed Synchronise or a good
// heartbeat starts over.
void RegistrationClient::Backoff(uint64_t now)
{
    m_NextTry = now + m_RetryMs;
    m_RetryMs = std::min(m_RetryMs * 2, LAST_RETRY_MS);
}

// Called with m_Lock held: the handler runs on this thread with it released.
void RegistrationClient::Failed()
{
    if (!m_OnFailed)
        return;
    // A copy, since the member may be replaced while the lock is released.
    const FailureHandler handler = m_OnFailed;
    const std::string registry = m_Registry;
    // Lets the handler call methods that take m_Lock. The caller's guard still unlocks the mutex
    // at its end, so the handler must return normally and the lock be taken again.
    m_Lock.unlock();
    handler(registry);
    m_Lock.lock();
}

// With m_Lock held: tells a change of the node's registration.
void RegistrationClient::Announce()
{
    const bool registered = !m_NodeId.empty() && m_Entries.count(m_NodeId);
    if (registered == m_Announced)
        return;
    m_Announced = registered;
    if (!m_OnRegistered)
        return;
    const RegisteredHandler handler = m_OnRegistered;
    m_Lock.unlock();
    handler(registered);
    m_Lock.lock();
}

// Takes m_Lock itself to copy the address, so it must be called without it: std::mutex is not
// recursive.
RegistrationClient::Answer_t RegistrationClient::Request(const char* method, const std::string& path,
                                                         const std::string& body) const
{
    std::string url;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        url = m_Registry + API + path;
    }
    const HttpAnswer_t a = HttpCall(method, url, body);
    return {a.status, a.body, a.error};
}

std::string RegistrationClient::Answer_t::Outcome() const
{
    return status ? "status " + std::to_string(status) : "no answer (" + error + ")";
}

} // namespace Nmos
