#pragma once
// The stateless requests of the client protocol (see README "Client
// protocol"): reads, transactions, version and system-event lists.

#include "trm/Param.h"
#include "trm/Ret.h"

#include <string>

namespace TRM {

class CServerDataEngine;
class CVersions;
struct PatternLimits_t;

namespace Requests {

// One request line: the request object with its id and op, or the refusal
// (id stays null when the line has none).
CRet Parse(const std::string& line, CParam& request, CParam& id);
// "label.inst" -> value text.
CRet Get(CServerDataEngine& engine, const std::string& user, const CParam& request);
// "pattern" or "patterns" -> {label: {inst: value}}; at most limits.maxPerList
// patterns, each once.
CRet List(CServerDataEngine& engine, const std::string& user, const CParam& request, const PatternLimits_t& limits);
// "ops": [{"label", "inst", "value"}] -> null, or the refusal.
CRet Txn(CServerDataEngine& engine, const std::string& user, const CParam& request);
CRet Versions(const CVersions& versions);
CRet SysEvents(CServerDataEngine& engine);

// The label exists in the model (a list's row-status label included).
bool IsKnownLabel(const CServerDataEngine& engine, const std::string& label);

// The refusal of an instance text that is no instance path: "invalid
// instance 'TEXT' (...)", the text cut to its first 64 characters.
std::string InstanceRefusal(const std::string& text);

} // namespace Requests
} // namespace TRM
