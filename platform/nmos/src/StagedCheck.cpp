/*
 * Walks a staged PATCH body field by field and stops at the first broken rule, an empty string
 * meaning valid all the way through. CheckStaged picks the rule by top-level key; CheckActivation
 * takes the activation object, and CheckLeg looks up a leg's parameters in the sender or receiver
 * table, whose rows CheckParam applies by kind. Unknown keys are errors, apart from extension
 * parameters in a leg. Nothing is compared with the parameters already staged, so a field left out
 * is accepted, and an empty object passes.
 */
#include "StagedCheck.h"

#include "nmos/NodeIds.h"
#include "zq/ServiceBounds.h"

#include <arpa/inet.h>

#include <vector>

namespace Nmos {

using nlohmann::json;

namespace {

// PORT differs from INTEGER in that it also takes the text "auto".
enum Kind_e { IP_OR_AUTO, IP_OR_NULL, PORT, BOOLEAN, CHOICE, INTEGER };

// One table row. min and max, both inclusive, count for PORT and INTEGER only, and choices for
// CHOICE only; the other kinds ignore them.
struct Param_t {
    const char* name;
    Kind_e kind;
    long min = 0;
    long max = 0;
    std::vector<std::string> choices = {};
};

// Built once, at the first call. Source ports may be 0, while destination ports start at 1.
const std::vector<Param_t>& SenderParams()
{
    static const std::vector<Param_t> params = {
        {"source_ip", IP_OR_AUTO},
        {"destination_ip", IP_OR_AUTO},
        {"source_port", PORT, 0, 65535},
        {"destination_port", PORT, 1, 65535},
        {"fec_enabled", BOOLEAN},
        {"fec_destination_ip", IP_OR_AUTO},
        {"fec_type", CHOICE, 0, 0, {"XOR", "Reed-Solomon"}},
        {"fec_mode", CHOICE, 0, 0, {"1D", "2D"}},
        {"fec_block_width", INTEGER, 4, 200},
        {"fec_block_height", INTEGER, 4, 200},
        {"fec1D_destination_port", PORT, 1, 65535},
        {"fec2D_destination_port", PORT, 1, 65535},
        {"fec1D_source_port", PORT, 0, 65535},
        {"fec2D_source_port", PORT, 0, 65535},
        {"rtcp_enabled", BOOLEAN},
        {"rtcp_destination_ip", IP_OR_AUTO},
        {"rtcp_destination_port", PORT, 1, 65535},
        {"rtcp_source_port", PORT, 0, 65535},
        {"rtp_enabled", BOOLEAN},
    };
    return params;
}

// Not a copy of the sender's rows: here source_ip may be null but not "auto", and fec_mode also
// takes "auto".
const std::vector<Param_t>& ReceiverParams()
{
    static const std::vector<Param_t> params = {
        {"source_ip", IP_OR_NULL},
        {"multicast_ip", IP_OR_NULL},
        {"interface_ip", IP_OR_AUTO},
        {"destination_port", PORT, 1, 65535},
        {"fec_enabled", BOOLEAN},
        {"fec_destination_ip", IP_OR_AUTO},
        {"fec_mode", CHOICE, 0, 0, {"auto", "1D", "2D"}},
        {"fec1D_destination_port", PORT, 1, 65535},
        {"fec2D_destination_port", PORT, 1, 65535},
        {"rtcp_destination_ip", IP_OR_AUTO},
        {"rtcp_enabled", BOOLEAN},
        {"rtcp_destination_port", PORT, 1, 65535},
        {"rtp_enabled", BOOLEAN},
    };
    return params;
}

bool IsIp(const std::string& text)
{
    // 16 bytes hold an IPv6 address, the larger of the two forms; only the success of the
    // conversion matters.
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// An extension parameter's name: "ext_" and at least one of [a-zA-Z0-9_].
bool IsExtensionName(const std::string& name)
{
    if (name.size() <= 4 || name.compare(0, 4, "ext_") != 0)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool InRange(const json& v, long min, long max)
{
    // A number written 5004.0 is a float and fails the first test, which also keeps get from
    // throwing on a text. An unsigned value too large for long long turns negative, so
    // 18446744073709551615 becomes -1 and falls below the tables' minimums.
    return v.is_number_integer() && v.get<long long>() >= min && v.get<long long>() <= max;
}

// "" or what is wrong with value as the parameter.
std::string CheckParam(const Param_t& p, const json& v)
{
    const std::string name = p.name;
    switch (p.kind) {
    case IP_OR_AUTO:
        // The type is tested first because get would throw on a value that is not a string.
        if (v.is_string() && (v == "auto" || IsIp(v.get<std::string>())))
            return "";
        return name + " must be an IP address or \"auto\"";
    case IP_OR_NULL:
        if (v.is_null() || (v.is_string() && IsIp(v.get<std::string>())))
            return "";
        return name + " must be an IP address or null";
    case PORT:
        // A port given as text, such as "5004", is refused; "auto" is the one text taken.
        if ((v.is_string() && v == "auto") || InRange(v, p.min, p.max))
            return "";
        return name + " must be a port from " + std::to_string(p.min) + " to " + std::to_string(p.max) +
               " or \"auto\"";
    case BOOLEAN:
        return v.is_boolean() ? "" : name + " must be true or false";
    case CHOICE:
        for (const auto& c : p.choices)
            if (v.is_string() && v == c)
                return "";
        return name + " has a value not allowed";
    case INTEGER:
        return InRange(v, p.min, p.max) ? "" : name + " is out of range";
    }
    // A new kind needs its own case above: without one its values would end here and pass as
    // valid.
    return "";
}

std::string CheckLeg(const json& leg, const std::vector<Param_t>& params)
{
    if (!leg.is_object())
        return "a transport leg must be an object";
    for (const auto& item : leg.items()) {
        // Tested before the lookups, so an overlong name is neither scanned nor copied into a
        // message.
        if (item.key().size() > ZQ::ServiceBounds::NMOS_PARAMETER_NAME_BYTES)
            return "a transport parameter name above " + std::to_string(ZQ::ServiceBounds::NMOS_PARAMETER_NAME_BYTES) +
                   " characters";
        const Param_t* found = nullptr;
        for (const auto& p : params)
            if (item.key() == p.name)
                found = &p;
        // The table comes first, so the looser rule for extensions applies only to names it does
        // not hold.
        if (found) {
            const std::string error = CheckParam(*found, item.value());
            if (!error.empty())
                return error;
        } else if (IsExtensionName(item.key())) {
            const json& v = item.value();
            // Arrays and objects are refused: an extension value must be a single plain value.
            if (!(v.is_string() || v.is_boolean() || v.is_null() || v.is_number()))
                return item.key() + " must be a text, number, boolean or null";
        } else {
            return "unknown transport parameter " + item.key();
        }
    }
    return "";
}

std::string CheckActivation(const json& a)
{
    if (!a.is_object())
        return "activation must be an object";
    // The mode must be there but may be null, which the loop below accepts.
    if (!a.contains("mode"))
        return "activation needs a mode";
    for (const auto& item : a.items()) {
        const json& v = item.value();
        if (item.key() == "mode") {
            if (!v.is_null() && !(v.is_string() && (v == "activate_immediate" || v == "activate_scheduled_absolute" ||
                                                    v == "activate_scheduled_relative")))
                return "unknown activation mode";
        } else if (item.key() == "requested_time") {
            long double seconds = 0;
            // Only the form is checked here; the parsed seconds are dropped.
            if (!v.is_null() && !(v.is_string() && ParseTai(v.get<std::string>(), seconds)))
                return "requested_time must be \"<seconds>:<nanoseconds>\" (at most " +
                       std::to_string(ZQ::ServiceBounds::NMOS_TAI_TEXT_BYTES) + " characters) or null";
        } else {
            return "unknown activation field " + item.key();
        }
    }
    return "";
}

} // namespace

bool IsUuid(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens of the 8-4-4-4-12 grouping.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The first comparison catches both a hyphen out of place and another character where a
        // hyphen belongs.
        if (dash != (c == '-') || (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))))
            return false;
    }
    // Position 14 opens the third group and holds the version, position 19 opens the fourth and
    // holds the variant: xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx passes with '4' and 'a'.
    const char variant = text[19];
    return text[14] >= '1' && text[14] <= '5' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string CheckStaged(const json& body, bool sender, size_t legs)
{
    if (!body.is_object())
        return "the staged parameters must be an object";
    // A sender names its receiver and a receiver its sender; the other key ends up as an unknown
    // field.
    const std::string peer = sender ? "receiver_id" : "sender_id";
    for (const auto& item : body.items()) {
        const std::string& key = item.key();
        const json& v = item.value();
        std::string error;
        if (key == peer) {
            if (!v.is_null() && !(v.is_string() && IsUuid(v.get<std::string>())))
                error = key + " must be a UUID or null";
        } else if (key == "master_enable") {
            if (!v.is_boolean())
                error = "master_enable must be true or false";
        } else if (key == "activation") {
            error = CheckActivation(v);
        } else if (key == "transport_file" && !sender) {
            // The size test shuts out further keys. On a sender this branch is not taken, so
            // transport_file is unknown there.
            if (!v.is_object() || !v.contains("data") || !v.contains("type") || v.size() != 2)
                error = "transport_file must hold data and type";
            else if (!(v["data"].is_string() || v["data"].is_null()) || !(v["type"].is_string() || v["type"].is_null()))
                error = "transport_file data and type must be texts or null";
        } else if (key == "transport_params") {
            // The array must cover each leg, even when only one is to change: with legs = 2, an
            // array of one is refused.
            if (!v.is_array())
                error = "transport_params must be an array";
            else if (v.size() != legs)
                error = "transport_params must have " + std::to_string(legs) + " legs";
            else
                for (const auto& leg : v)
                    if (error.empty())
                        error = CheckLeg(leg, sender ? SenderParams() : ReceiverParams());
        } else {
            error = "unknown field " + key;
        }
        if (!error.empty())
            return error;
    }
    // A scheduled activation needs its time.
    if (body.contains("activation")) {
        // The loop has already passed the activation, so it is an object with a mode; operator[]
        // on a const object needs the key to exist.
        const json& a = body["activation"];
        // Stops what CheckActivation alone lets through, such as "activate_scheduled_relative"
        // with requested_time null. A null mode needs no time.
        if (a["mode"].is_string() && a["mode"] != "activate_immediate" &&
            !(a.contains("requested_time") && a["requested_time"].is_string()))
            return "a scheduled activation needs requested_time";
    }
    return "";
}

} // namespace Nmos
