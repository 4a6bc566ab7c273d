#pragma once
// The IS-05 Connection API of the node's senders and receivers (single
// resources, RTP): constraints, staged and active parameters, transport
// type and a sender's transport file. A PATCH of the staged parameters is
// checked whole before anything changes; an activation (at once, or at an
// absolute or relative TAI time on the API's own timer thread, at most one
// pending per resource) moves the staged parameters to active and is
// reported as a ResourceStatus_t:
// id the resource's label, enabled its master_enable, peerId the peer's
// UUID in dotted form, the legs with "auto" resolved (none when it is
// switched off).

#include "nmos/ApiReply.h"
#include "nmos/NodeResources.h"
#include "nmos/Records.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Nmos {

class ConnectionApi {
public:
    // Called outside the API's lock, on the thread of the activation.
    using Report = std::function<void(const NmosBroadcaster::ResourceStatus_t&)>;

    explicit ConnectionApi(Report report);
    ~ConnectionApi();
    ConnectionApi(const ConnectionApi&) = delete;
    ConnectionApi& operator=(const ConnectionApi&) = delete;

    // A sender or receiver record was added, updated or removed; with
    // transport (or on add) its staged and active legs are taken from the
    // record again, otherwise the leg parameters that changed in the record
    // since (a destination the unit was given another way).
    void Refresh(const NodeDescription_t& description, const std::string& label, Update_e kind, bool transport);
    void Clear();

    // The active peer and master enable by label, for the IS-04 resources.
    std::map<std::string, NodeResources::Subscription_t> Subscriptions() const;

    // path: below "/x-nmos/connection/v1.1/", without the slashes around it.
    ApiReply_t Get(const std::string& path, const NodeResources& resources);
    ApiReply_t Patch(const std::string& path, const std::string& body, const NodeResources& resources);
    // A bulk request ("bulk/senders", "bulk/receivers"): the staged PATCH of
    // each resource it names, answered with each one's own result.
    ApiReply_t Post(const std::string& path, const std::string& body, const NodeResources& resources);

    // Scheduled activations waiting on the timer.
    size_t PendingActivations() const;

private:
    struct Endpoint_t {
        bool sender = true;
        nlohmann::json staged;
        nlohmann::json active;
        nlohmann::json record;   // the legs as the record gave them last
        nlohmann::json pending;  // the active parameters a scheduled activation sets
        uint64_t pendingSeq = 0; // the scheduled activation that may set them (0 none)
        ZQ::CSchedule::CEvent pendingEvent;
    };

    // The label and endpoint of a resource id, or null.
    Endpoint_t* Find(const std::string& kind, const std::string& id, const NodeResources& resources,
                     std::string& label);
    static void Unschedule(Endpoint_t& e);
    void Fire(const std::string& label, uint64_t seq);
    NmosBroadcaster::ResourceStatus_t Status(const std::string& label, const Endpoint_t& e) const;

    Report m_Report;
    mutable std::mutex m_Lock;
    std::map<std::string, Endpoint_t> m_Endpoints;
    uint64_t m_NextSeq = 1;
    ZQ::CSchedule m_Schedule;
    ZQ::CThread m_Timer;
};

} // namespace Nmos
