#pragma once
// The stateless requests of the client protocol (see README "Client
// protocol"): reads, transactions, version and system-event lists.

#include "trm/Param.h"
#include "trm/Ret.h"

#include <functional>
#include <string>
#include <vector>

namespace TRM {

class CServerDataEngine;
class CVersions;
struct PatternLimits_t;

namespace Requests {

// One operation of a "txn" request as it was sent.
struct TxnOp_t {
    bool object = true;       // false: the operation is no object
    std::string label, inst;  // "" when missing
    CParam value;             // null when missing
};

// The requests most lines carry, read straight from the text: an object of
// "id" (a number, text, true, false or null), "op" "get" with "path", or
// "op" "txn" with "ops" (a list of objects whose "label" and "inst" are
// texts and whose "value" is a text or a whole number), and optionally
// "user" (a text).
struct Common_t {
    CParam id;
    bool txn = false;         // "txn", else "get"
    bool hasUser = false;
    std::string user;
    std::string path;         // of a "get"
    std::vector<TxnOp_t> ops; // of a "txn"
};
// True when the line is such a request; any other line (a malformed one
// among them) is read by Parse, which answers it the same way.
bool ReadCommon(const std::string& line, Common_t& request);

// One request line: the request object with its id and op, or the refusal
// (id stays null when the line has none).
CRet Parse(const std::string& line, CParam& request, CParam& id);
// "label.inst" (path null: the request has no text "path") -> value text.
CRet Get(CServerDataEngine& engine, const std::string& user, const std::string* path);
// "pattern" or "patterns" -> {label: {inst: value}}; at most limits.maxPerList
// patterns, each once.
CRet List(CServerDataEngine& engine, const std::string& user, const CParam& request, const PatternLimits_t& limits);
// The operations of "ops" (ops null: "ops" is no list) -> null, or the refusal.
// durable: the caller does not wait for the disk; see
// CServerDataEngine::ExecuteTransactionHere (*pending is false for a refusal).
CRet Txn(CServerDataEngine& engine, const std::string& user, const std::vector<TxnOp_t>* ops,
         const std::function<void()>* durable = nullptr, bool* pending = nullptr);
// A parsed request's "ops" as operations; false when it is no list.
bool TxnOps(const CParam& request, std::vector<TxnOp_t>& ops);
CRet Versions(const CVersions& versions);
CRet SysEvents(CServerDataEngine& engine);

// The label exists in the model (a list's row-status label included).
bool IsKnownLabel(const CServerDataEngine& engine, const std::string& label);

// The refusal of an instance text that is no instance path: "invalid
// instance 'TEXT' (...)", the text cut to its first 64 characters.
std::string InstanceRefusal(const std::string& text);

} // namespace Requests
} // namespace TRM
