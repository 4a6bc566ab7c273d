#pragma once
// Keeps the node's resources registered with a registry (IS-04 v1.3
// Registration API) from its own thread: POSTs the node, its device,
// sources, flows, senders and receivers in that order, a heartbeat every
// 5 s (a POST without a body), everything again after a 404 heartbeat, the
// node unregistered and registered again when its first POST finds it
// already there (200 instead of 201), a resource again when its
// version changes, and DELETEs for resources gone and on Stop. 5xx answers
// and time-outs are retried after a delay that doubles up to 30 s; a 4xx
// answer to a POST is logged and that version is not sent again. Periods
// run on the clock given.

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
#include <vector>

namespace log4cpp { class Category; }

namespace Nmos {

// One resource as registered: its type ("node", "device", "source",
// "flow", "sender", "receiver") and its IS-04 object.
struct RegistryResource_t {
    std::string type;
    nlohmann::json data;
};

class RegistrationClient {
public:
    // The resources to keep registered, the node first.
    using Snapshot = std::function<std::vector<RegistryResource_t>()>;

    static constexpr uint64_t HEARTBEAT_MS = 5000;
    static constexpr uint64_t FIRST_RETRY_MS = 1000;
    static constexpr uint64_t LAST_RETRY_MS = 30000;

    RegistrationClient(Snapshot snapshot, log4cpp::Category& log,
                       const ZQ::IClock& clock = ZQ::CSteadyClock::Instance());
    ~RegistrationClient();
    RegistrationClient(const RegistrationClient&) = delete;
    RegistrationClient& operator=(const RegistrationClient&) = delete;

    // Told, on the client's thread, the registry (as given to Start) each
    // time it gave no answer or a 5xx; the client keeps retrying it until
    // started with another one. The handler must not call Start or Stop
    // itself (it runs on the thread they join): it hands the choice on.
    using FailureHandler = std::function<void(const std::string& registry)>;
    void OnRegistryFailed(FailureHandler handler);

    // Told, on the client's thread (or Stop's), each time the node becomes
    // registered or stops being so; the same rule as for the failure
    // handler applies.
    using RegisteredHandler = std::function<void(bool registered)>;
    void OnRegisteredChanged(RegisteredHandler handler);

    // Registers with the registry at base URL "http://host:port" (a
    // running client first unregisters from its old registry).
    void Start(const std::string& registry);
    // Unregisters everything registered and stops the thread.
    void Stop();
    // The resources changed: the snapshot is read again.
    void Changed();

    bool IsRegistered() const;
    // Ids registered, with their versions.
    std::map<std::string, std::string> Registered() const;

private:
    struct Answer_t {
        long status = 0; // 0: no answer (refused, time-out, past a bound)
        std::string body;
        std::string error; // why there is no answer
        // "status N", or "no answer" and why.
        std::string Outcome() const;
    };
    void Run();
    bool Synchronise(uint64_t now);
    bool Heartbeat(uint64_t now);
    void Unregister();
    void Backoff(uint64_t now);
    void Failed();
    void Announce();
    Answer_t Request(const char* method, const std::string& path, const std::string& body) const;

    Snapshot m_Snapshot;
    log4cpp::Category& m_Log;
    const ZQ::IClock& m_Clock;

    mutable std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::thread m_Thread;
    bool m_Stopping = false;
    bool m_Dirty = true;  // resources changed
    bool m_Retry = false; // a synchronisation failed: again after the delay
    std::string m_Registry;
    FailureHandler m_OnFailed;
    RegisteredHandler m_OnRegistered;
    bool m_Announced = false; // registered, as last told

    // Owned by the thread (read under m_Lock by Registered).
    struct Entry_t {
        std::string type;
        std::string version;
    };
    std::map<std::string, Entry_t> m_Entries; // by id
    std::vector<std::string> m_Order;         // ids in registration order
    std::set<std::string> m_Refused;          // "id@version" refused with a 4xx
    std::string m_NodeId;
    uint64_t m_NextHeartbeat = 0;
    uint64_t m_NextTry = 0;
    uint64_t m_RetryMs = FIRST_RETRY_MS;
};

} // namespace Nmos
