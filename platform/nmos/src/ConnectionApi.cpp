/*
 * Serves the IS-05 connection resources of the unit's senders and receivers and carries out the
 * activations asked of them. An endpoint per stream label holds its staged, active and scheduled
 * parameters as JSON; Refresh makes it from the node description, so a label must be refreshed
 * before Get or Patch can find it. Patch checks a body, merges it into the staged parameters, then
 * activates at once, schedules Fire or drops a pending activation; Post runs Patch item by item.
 * m_Lock guards the endpoints, and an activation is reported after the lock is released.
 */
#include "nmos/ConnectionApi.h"

#include "nmos/NodeIds.h"

#include "StagedCheck.h"
#include "TransportFile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace Nmos {

using nlohmann::json;

namespace {

const char* const TRANSPORT_TYPE = "urn:x-nmos:transport:rtp";
// Stands in for a port of 0 in a record, and in Status for an active port that is not a number.
const uint16_t DEFAULT_PORT = 5004;

// Get and Supported choose between this table and the receivers' with a conditional expression
// that must yield an array, so both need the same number of entries; with different lengths the
// code would not compile.
const char* const SENDER_PARAMS[] = {"source_ip", "destination_ip", "source_port", "destination_port", "rtp_enabled"};
const char* const RECEIVER_PARAMS[] = {"source_ip", "multicast_ip", "interface_ip", "destination_port",
                                       "rtp_enabled"};

// The unit's streams are IPv4 only: the address parameters it takes, and
// the pattern its constraints publish for them ("auto" where the schema
// allows it).
const char* const ADDRESS_PARAMS[] = {"source_ip", "destination_ip", "multicast_ip", "interface_ip"};
// The alternatives of an octet cover 250-255, 200-249, 100-199 and 0-99, so 256 matches none of
// them, nor does a number with a leading zero such as 01.
const char* const IPV4_PATTERN = "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
                                 "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$";
const char* const IPV4_OR_AUTO_PATTERN = "^(auto|((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
                                         "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]))$";

bool IsAddressParam(const std::string& name)
{
    return std::find_if(std::begin(ADDRESS_PARAMS), std::end(ADDRESS_PARAMS),
                        [&](const char* n) { return name == n; }) != std::end(ADDRESS_PARAMS);
}

// An address parameter takes "auto" (except a receiver's source and group).
bool TakesAuto(bool sender, const std::string& name)
{
    return sender || name == "interface_ip";
}

// The first address of the legs outside the unit's constraints (a valid
// address the unit cannot use, such as IPv6), or "".
std::string OutsideConstraints(const json& legs)
{
    // Stops at the first offending parameter, whose name and value make up the error text. Nulls,
    // other non-strings and "auto" pass, as they name no address.
    for (const auto& leg : legs)
        for (const auto& item : leg.items()) {
            const json& v = item.value();
            if (!IsAddressParam(item.key()) || !v.is_string() || v == "auto")
                continue;
            in_addr address{};
            if (inet_pton(AF_INET, v.get<std::string>().c_str(), &address) != 1)
                return item.key() + " " + v.get<std::string>() + " is not an IPv4 address (the unit takes IPv4 only)";
        }
    return "";
}

// The activation object of an endpoint with nothing scheduled: the three keys are present with
// null values.
json NoActivation()
{
    return {{"mode", nullptr}, {"requested_time", nullptr}, {"activation_time", nullptr}};
}

// The key names the other end of the connection: a sender stores the receiver it feeds, a receiver
// the sender it takes.
const char* PeerKey(bool sender)
{
    return sender ? "receiver_id" : "sender_id";
}

bool Supported(bool sender, const std::string& name)
{
    const auto& names = sender ? SENDER_PARAMS : RECEIVER_PARAMS;
    return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; }) !=
           std::end(names);
}

json Port(uint16_t port)
{
    return port ? port : DEFAULT_PORT;
}

// The parameters of one leg of a record.
json LegParams(bool sender, const ConnectionConfig_t& c, const std::string& nicAddress)
{
    // An interface without a known address still gives a string here, so source_ip and
    // interface_ip are not null in a record's parameters.
    const std::string local = nicAddress.empty() ? "0.0.0.0" : nicAddress;
    if (sender)
        return {{"source_ip", local}, {"destination_ip", c.address.GetIp()}, {"source_port", c.sourcePort},
                {"destination_port", Port(c.port)}, {"rtp_enabled", c.enable}};
    // A record has no source filter for a receiver, hence the null source_ip. A unicast address in
    // the record gives a null multicast_ip, and Status then falls back to interface_ip.
    return {{"source_ip", nullptr},
            {"multicast_ip", c.address.IsMulticast() ? json(c.address.GetIp()) : json(nullptr)},
            {"interface_ip", local},
            {"destination_port", Port(c.port)},
            {"rtp_enabled", c.enable}};
}

// The staged legs with every "auto" replaced by what the record and its
// interfaces give.
json Resolve(bool sender, const json& legs, const StreamView_t& view, const NodeResources& resources)
{
    json out = legs;
    // The view has two legs, which bounds the index whatever the size of the staged array.
    for (size_t i = 0; i < out.size() && i < 2; ++i) {
        // The "auto" values come from the unit's own record, not from the parameters active
        // before. A sender's "auto" source_ip becomes its interface's address, and an "auto"
        // destination_port the record's port, or 5004 when that is 0.
        const json record = LegParams(sender, view.connection[i], resources.InterfaceAddress(view.interfaceName[i]));
        for (auto& item : out[i].items())
            if (item.value() == "auto")
                item.value() = record.contains(item.key()) ? record[item.key()] : json(nullptr);
    }
    return out;
}

// The pointer goes into the vector given, so the caller must keep that vector in a variable for as
// long as it uses the view.
const StreamView_t* View(const std::vector<StreamView_t>& views, const std::string& label)
{
    for (const auto& v : views)
        if (v.label == label)
            return &v;
    return nullptr;
}

// Milliseconds from now to a TAI time, 0 when it passed.
uint32_t DelayMs(long double taiSeconds)
{
    long double now = 0;
    ParseTai(TaiNow(), now);
    const long double ms = (taiSeconds - now) * 1000.0L;
    // Rounded up so that the timer does not fire before the time asked for: 1.2 ms left gives 2.
    // The cap keeps the value within what uint32_t can hold.
    return ms <= 0 ? 0 : uint32_t(std::min<long double>(std::ceil(ms), 0xffffffffu));
}

std::string TaiText(long double seconds)
{
    const long long whole = (long long)seconds;
    const long long nanos = (long long)std::llround((seconds - whole) * 1e9L);
    // Rounding to the nearest nanosecond can reach a full second, which is carried over: 12.25
    // gives "12:250000000", while 12.9999999999 gives "13:0" and not "12:1000000000".
    return nanos >= 1000000000 ? std::to_string(whole + 1) + ":0"
                               : std::to_string(whole) + ":" + std::to_string(nanos);
}

std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // An empty path gives no parts at all. A slash at the end gives a last, empty part: "a/b/"
    // becomes "a", "b" and "".
    while (at <= path.size() && !path.empty()) {
        const size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return parts;
}

} // namespace

ConnectionApi::ConnectionApi(Report report)
    : m_Report(std::move(report)),
      m_Timer("NMOS-ACTIVATE", m_Schedule)
{
    // Started in the body, when the members are constructed, because the tasks it runs reach them
    // through Fire.
    m_Timer.Run();
}

ConnectionApi::~ConnectionApi()
{
    // The scheduled tasks hold a plain pointer to this object, so the timer is cancelled first and
    // the events still waiting are dropped after it.
    m_Timer.Cancel();
    m_Schedule.CancelAll();
}

void ConnectionApi::Refresh(const NodeDescription_t& description, const std::string& label, Update_e kind,
                            bool transport)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (kind == UPDATE_REMOVE) {
        const auto it = m_Endpoints.find(label);
        if (it != m_Endpoints.end()) {
            // Done before the erase, since it works on the endpoint's own event.
            Unschedule(it->second);
            m_Endpoints.erase(it);
        }
        return;
    }
    const NodeResources resources(description, {});
    const auto senders = NodeResources::Senders(description);
    const auto receivers = NodeResources::Receivers(description);
    // Senders are searched first, so a label found there is taken as a sender. A label in neither
    // list leaves the endpoints as they were.
    const StreamView_t* view = View(senders, label);
    const bool sender = view != nullptr;
    if (!view)
        view = View(receivers, label);
    if (!view)
        return;
    const bool known = m_Endpoints.count(label) != 0;
    json legs = json::array();
    for (int i = 0; i < 2; ++i)
        legs.push_back(LegParams(sender, view->connection[i], resources.InterfaceAddress(view->interfaceName[i])));
    Endpoint_t& e = m_Endpoints[label];
    // Only a new endpoint takes master_enable from the record, from its first leg. Later refreshes
    // leave it, the peer id and the activation as the API set them.
    if (!known) {
        e.sender = sender;
        json initial = {{PeerKey(sender), nullptr},
                        {"master_enable", view->connection[0].enable},
                        {"activation", NoActivation()}};
        if (!sender)
            initial["transport_file"] = {{"data", nullptr}, {"type", nullptr}};
        e.staged = e.active = initial;
    }
    // A new endpoint, an added record or a transport change replaces the leg parameters as a
    // whole, dropping what was staged or activated for them through the API.
    if (!known || transport || kind == UPDATE_ADD) {
        e.staged["transport_params"] = legs;
        e.active["transport_params"] = legs;
    } else {
        // A leg changed by the unit itself (not through this API): what
        // changed in the record reaches the staged and active parameters,
        // whatever an activation set beside it stays.
        for (size_t i = 0; i < legs.size(); ++i)
            for (const auto& item : legs[i].items())
                if (!e.record.is_array() || i >= e.record.size() || e.record[i].value(item.key(), json()) != item.value()) {
                    // Compared with the last record, not with the active value. With a record port
                    // of 5004 and 6000 activated through the API, a refresh still giving 5004
                    // keeps 6000; one giving 5010 puts 5010 in both sets.
                    e.staged["transport_params"][i][item.key()] = item.value();
                    e.active["transport_params"][i][item.key()] = item.value();
                }
    }
    // Kept as the base the next refresh compares with, so it has to be stored after the comparison
    // above.
    e.record = legs;
}

void ConnectionApi::Clear()
{
    std::lock_guard<std::mutex> g(m_Lock);
    for (auto& e : m_Endpoints)
        Unschedule(e.second);
    m_Endpoints.clear();
}

size_t ConnectionApi::PendingActivations() const
{
    return m_Schedule.Pending();
}

// With the lock held: the scheduled activation will not run (a run already
// under way finds its sequence number gone).
void ConnectionApi::Unschedule(Endpoint_t& e)
{
    // Waiting here for a running Fire would deadlock: Fire takes m_Lock, which the caller holds.
    e.pendingEvent.CancelNoWait();
    e.pendingEvent.Release();
    // Zero means that nothing is pending; Patch tests for it before it accepts a change.
    e.pendingSeq = 0;
}

std::map<std::string, NodeResources::Subscription_t> ConnectionApi::Subscriptions() const
{
    std::map<std::string, NodeResources::Subscription_t> out;
    std::lock_guard<std::mutex> g(m_Lock);
    for (const auto& e : m_Endpoints) {
        // Indexing a const json needs the key to exist; Refresh puts both keys read here into
        // every new endpoint.
        const json& peer = e.second.active[PeerKey(e.second.sender)];
        out[e.first] = {peer.is_string() ? peer.get<std::string>() : "", e.second.active["master_enable"] == true};
    }
    return out;
}

// To be called with m_Lock held, and the pointer used no longer than that, as Refresh and Clear
// erase endpoints. Ids are not stored: they are worked out from the labels of the description
// until one matches. A stream in the description without an endpoint of the same direction gives
// null, which the callers answer with 404.
ConnectionApi::Endpoint_t* ConnectionApi::Find(const std::string& kind, const std::string& id,
                                               const NodeResources& resources, std::string& label)
{
    const bool sender = kind == "senders";
    for (const auto& v : sender ? NodeResources::Senders(resources.Description())
                                : NodeResources::Receivers(resources.Description())) {
        if ((sender ? resources.SenderId(v.label) : resources.ReceiverId(v.label)) != id)
            continue;
        const auto it = m_Endpoints.find(v.label);
        if (it == m_Endpoints.end() || it->second.sender != sender)
            return nullptr;
        label = v.label;
        return &it->second;
    }
    return nullptr;
}

ApiReply_t ConnectionApi::Get(const std::string& path, const NodeResources& resources)
{
    const std::vector<std::string> parts = Split(path);
    if (parts.empty())
        return JsonReply({"bulk/", "single/"});
    if (parts[0] == "bulk" && parts.size() == 1)
        return JsonReply({"senders/", "receivers/"});
    if (parts[0] == "bulk" && parts.size() == 2 && (parts[1] == "senders" || parts[1] == "receivers"))
        return ErrorReply(405, "bulk " + parts[1] + " take POST requests only");
    if (parts[0] != "single" || parts.size() > 4)
        return ErrorReply(404, "no such resource");
    if (parts.size() == 1)
        return JsonReply({"senders/", "receivers/"});
    const std::string& kind = parts[1];
    if (kind != "senders" && kind != "receivers")
        return ErrorReply(404, "no such resource");
    const bool sender = kind == "senders";
    if (parts.size() == 2) {
        // The list comes from the description, not from the endpoints, so it needs no lock; an id
        // listed here is still answered with 404 until its label has been refreshed.
        json ids = json::array();
        for (const auto& v : sender ? NodeResources::Senders(resources.Description())
                                    : NodeResources::Receivers(resources.Description()))
            ids.push_back((sender ? resources.SenderId(v.label) : resources.ReceiverId(v.label)) + "/");
        return JsonReply(ids);
    }
    // Held to the end of the request, since the replies below are made from the endpoint itself.
    std::lock_guard<std::mutex> g(m_Lock);
    std::string label;
    const Endpoint_t* e = Find(kind, parts[2], resources, label);
    if (!e)
        return ErrorReply(404, "no " + std::string(sender ? "sender" : "receiver") + " " + parts[2]);
    if (parts.size() == 3) {
        json list = {"constraints/", "staged/", "active/", "transporttype/"};
        if (sender)
            list.push_back("transportfile/");
        return JsonReply(list);
    }
    const std::string& what = parts[3];
    if (what == "constraints") {
        // An empty object publishes a parameter as supported but unconstrained. Both legs share
        // the same constraints.
        json leg = json::object();
        for (const char* name : sender ? SENDER_PARAMS : RECEIVER_PARAMS)
            leg[name] = IsAddressParam(name) ? json{{"pattern", TakesAuto(sender, name) ? IPV4_OR_AUTO_PATTERN : IPV4_PATTERN}}
                                             : json::object();
        return JsonReply(json::array({leg, leg}));
    }
    if (what == "staged")
        return JsonReply(e->staged);
    if (what == "active")
        return JsonReply(e->active);
    if (what == "transporttype")
        return JsonReply(TRANSPORT_TYPE);
    if (what == "transportfile" && sender) {
        const auto views = NodeResources::Senders(resources.Description());
        ApiReply_t reply;
        // The file describes the active parameters, not the staged ones. View finds the label
        // because Find took it from the senders of this same description.
        reply.body = SenderTransportFile(resources.Description(), *View(views, label), parts[2], e->active);
        reply.type = "application/sdp";
        return reply;
    }
    return ErrorReply(404, "no such resource");
}

ApiReply_t ConnectionApi::Patch(const std::string& path, const std::string& text, const NodeResources& resources)
{
    const std::vector<std::string> parts = Split(path);
    if (parts.size() != 4 || parts[0] != "single" || (parts[1] != "senders" && parts[1] != "receivers"))
        return ErrorReply(405, "only the staged parameters take PATCH requests");
    const bool sender = parts[1] == "senders";
    // Filled in under the lock and delivered after it.
    NmosBroadcaster::ResourceStatus_t status;
    bool report = false;
    ApiReply_t reply;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string label;
        Endpoint_t* e = Find(parts[1], parts[2], resources, label);
        if (!e)
            return ErrorReply(404, "no " + std::string(sender ? "sender" : "receiver") + " " + parts[2]);
        if (parts[3] != "staged")
            return ErrorReply(405, "only the staged parameters take PATCH requests");
        const json body = json::parse(text, nullptr, false);
        if (body.is_discarded())
            return ErrorReply(400, "the body is not JSON");
        // The general check comes first, as the code below relies on it for the shape of the body:
        // leg objects it can iterate, an activation with a "mode", and a requested_time string for
        // a scheduled mode.
        std::string error = CheckStaged(body, sender, 2);
        if (error.empty() && body.contains("transport_params"))
            for (const auto& leg : body["transport_params"])
                for (const auto& item : leg.items())
                    if (error.empty() && !Supported(sender, item.key()))
                        error = "transport parameter " + item.key() + " is not supported";
        if (error.empty() && body.contains("transport_params"))
            error = OutsideConstraints(body["transport_params"]);
        if (!error.empty())
            return ErrorReply(400, error);
        const json* activation = body.contains("activation") ? &body["activation"] : nullptr;
        const json mode = activation ? (*activation)["mode"] : json(nullptr);
        // While an activation is scheduled, only a body whose activation has a null mode gets
        // through, which cancels it. Other parameters in that body are staged as well.
        if (e->pendingSeq && !(activation && mode.is_null()))
            return ErrorReply(423, "a scheduled activation is pending");

        // Valid: the staged parameters take the body.
        json staged = e->staged;
        // Merged into a copy that is stored at the end. Leg parameters are taken key by key, so
        // [{"destination_port": 5006}, {}] leaves the rest of both legs alone, while other keys
        // such as master_enable or transport_file are replaced whole.
        for (const auto& item : body.items()) {
            if (item.key() == "transport_params") {
                for (size_t i = 0; i < item.value().size(); ++i)
                    for (const auto& p : item.value()[i].items())
                        staged["transport_params"][i][p.key()] = p.value();
            } else if (item.key() != "activation") {
                staged[item.key()] = item.value();
            }
        }
        const StreamView_t* view = nullptr;
        const auto views = sender ? NodeResources::Senders(resources.Description())
                                  : NodeResources::Receivers(resources.Description());
        // Not null: Find took the label from the same list of the same description.
        view = View(views, label);
        reply = JsonReply(staged);
        if (activation && mode.is_null()) {
            Unschedule(*e);
            staged["activation"] = NoActivation();
            reply = JsonReply(staged);
        } else if (activation) {
            json active = staged;
            // The staged parameters keep their "auto"; the active ones get real values. For a
            // scheduled activation this happens now, not when it fires, so later changes to the
            // interfaces do not alter what it resolved to.
            active["transport_params"] = Resolve(sender, staged["transport_params"], *view, resources);
            const json requested = activation->contains("requested_time") ? (*activation)["requested_time"] : json(nullptr);
            if (mode == "activate_immediate") {
                active["activation"] = {{"mode", mode}, {"requested_time", nullptr}, {"activation_time", TaiNow()}};
                e->active = active;
                // The reply shows the activation just made, with its mode and time. After it is
                // built the staged activation goes back to nulls, so a later GET of the staged
                // parameters finds none.
                staged["activation"] = active["activation"];
                reply = JsonReply(staged);
                staged["activation"] = NoActivation();
                // Status reads the active parameters, so it must come after they are set.
                status = Status(label, *e);
                report = true;
            } else {
                long double at = 0, now = 0;
                ParseTai(requested.get<std::string>(), at);
                ParseTai(TaiNow(), now);
                // A relative time is an offset from now: "2:500000000" requested at 100 s gives an
                // activation_time of "102:500000000" and a delay of about 2500 ms. An absolute
                // time already passed gives a delay of 0.
                if (mode == "activate_scheduled_relative")
                    at += now;
                const json scheduled = {{"mode", mode}, {"requested_time", requested}, {"activation_time", TaiText(at)}};
                active["activation"] = scheduled;
                staged["activation"] = scheduled;
                e->pending = active;
                e->pendingSeq = m_NextSeq++;
                const uint64_t seq = e->pendingSeq;
                // Captures the label and the sequence number, not the endpoint, which may be
                // erased before the task runs.
                const ZQ::CSchedule::Task fire([this, label, seq] { Fire(label, seq); });
                // Even with a delay of 0, Fire has to wait for m_Lock, so it finds the event and
                // the staged parameters stored.
                e->pendingEvent = m_Schedule.AddEvent(fire, DelayMs(at), false);
                reply = JsonReply(staged, 202);
            }
        }
        e->staged = staged;
    }
    // Called without the lock, so the handler can call back into this object, for instance
    // Refresh, without blocking on m_Lock.
    if (report && m_Report)
        m_Report(status);
    return reply;
}

ApiReply_t ConnectionApi::Post(const std::string& path, const std::string& text, const NodeResources& resources)
{
    const std::vector<std::string> parts = Split(path);
    if (parts.size() != 2 || parts[0] != "bulk" || (parts[1] != "senders" && parts[1] != "receivers"))
        return ErrorReply(405, "only bulk/senders and bulk/receivers take POST requests");
    const json body = json::parse(text, nullptr, false);
    if (body.is_discarded())
        return ErrorReply(400, "the body is not JSON");
    if (!body.is_array())
        return ErrorReply(400, "a bulk request is an array of {\"id\", \"params\"}");
    // The whole array is checked before the first item is applied, so a malformed item refuses the
    // request with nothing changed.
    for (const auto& item : body)
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !IsUuid(item["id"]) ||
            !item.contains("params") || !item["params"].is_object())
            return ErrorReply(400, "every item of a bulk request needs a UUID \"id\" and an object \"params\"");
    json results = json::array();
    for (const auto& item : body) {
        const std::string id = item["id"];
        // Each item takes the lock on its own and succeeds or fails on its own: a refused one
        // neither stops the following items nor undoes those before it.
        const ApiReply_t reply = Patch("single/" + parts[1] + "/" + id + "/staged", item["params"].dump(), resources);
        json result = {{"id", id}, {"code", reply.status}};
        // A scheduled activation's 202 counts as success; a refusal such as 423 carries its error
        // text into the result.
        if (reply.status >= 300) {
            const json error = json::parse(reply.body, nullptr, false);
            result["error"] = error.is_object() && error.contains("error") ? error["error"] : json("refused");
            result["debug"] = error.is_object() && error.contains("debug") ? error["debug"] : json(nullptr);
        }
        results.push_back(result);
    }
    return JsonReply(results);
}

void ConnectionApi::Fire(const std::string& label, uint64_t seq)
{
    NmosBroadcaster::ResourceStatus_t status;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        const auto it = m_Endpoints.find(label);
        // A late task must not apply another activation: if 7 was cancelled and 8 scheduled since,
        // the run for 7 finds 8 here and leaves. A cancelled or removed endpoint ends it the same
        // way.
        if (it == m_Endpoints.end() || it->second.pendingSeq != seq)
            return;
        Endpoint_t& e = it->second;
        // The parameters resolved when the request came in replace the active ones as a whole; of
        // the staged ones only the activation is reset.
        e.active = e.pending;
        e.pendingSeq = 0;
        e.pendingEvent.Release();
        e.staged["activation"] = NoActivation();
        status = Status(label, e);
    }
    if (m_Report)
        m_Report(status);
}

NmosBroadcaster::ResourceStatus_t ConnectionApi::Status(const std::string& label, const Endpoint_t& e) const
{
    NmosBroadcaster::ResourceStatus_t status;
    status.id = label;
    // Compared with true instead of converted, so a value that is not a boolean counts as
    // disabled.
    status.enabled = e.active["master_enable"] == true;
    const json& peer = e.active[PeerKey(e.sender)];
    status.peerId = peer.is_string() ? DottedId(peer.get<std::string>()) : "";
    // A switched-off resource carries no legs: the node then points its
    // stream nowhere instead of back at the legs' addresses.
    if (!status.enabled)
        return status;
    // The legs start from LegParams and Patch adds or replaces keys but removes none, so the const
    // lookups below find theirs.
    for (const auto& leg : e.active["transport_params"]) {
        NmosBroadcaster::Leg_t out;
        const json& port = leg["destination_port"];
        out.port = port.is_number() ? uint16_t(port.get<unsigned>()) : DEFAULT_PORT;
        // A leg counts as enabled unless rtp_enabled is exactly false.
        out.enabled = !leg.contains("rtp_enabled") || leg["rtp_enabled"] != false;
        if (e.sender) {
            out.address = leg["destination_ip"].is_string() ? leg["destination_ip"].get<std::string>() : "";
            status.senderLegs.push_back(out);
        } else {
            // Without a multicast group the stream is unicast to this unit, so the leg's address
            // is that of the receiving interface.
            const json& address = leg["multicast_ip"].is_string() ? leg["multicast_ip"] : leg["interface_ip"];
            out.address = address.is_string() ? address.get<std::string>() : "";
            status.receiverLegs.push_back(out);
        }
    }
    return status;
}

} // namespace Nmos
