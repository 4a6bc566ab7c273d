// The client protocol's request parsing on any line: the request object
// (and the same request when the line is read straight), its patterns,
// upload chunk data and names, paths and instances.

#include "Base64.h"
#include "FuzzRoot.h"
#include "LikePattern.h"
#include "Requests.h"
#include "UploadReceiver.h"
#include "trm/Oid.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Setup();
    const std::string line(reinterpret_cast<const char*>(data), size);
    TRM::CParam request, id;
    const bool parsed = TRM::Requests::Parse(line, request, id).IsSuccess();
    // A line read straight is the request the general reader reads.
    TRM::Requests::Common_t common;
    if (TRM::Requests::ReadCommon(line, common)) {
        std::vector<TRM::Requests::TxnOp_t> ops;
        if (!parsed || common.id != id || request["op"].ToString("") != (common.txn ? "txn" : "get") ||
            common.user != request["user"].ToString("") ||
            (common.txn ? !TRM::Requests::TxnOps(request, ops) || ops.size() != common.ops.size()
                        : common.path != request["path"].ToString("")))
            __builtin_trap();
        for (size_t i = 0; i < ops.size(); ++i)
            if (ops[i].label != common.ops[i].label || ops[i].inst != common.ops[i].inst ||
                ops[i].value != common.ops[i].value)
                __builtin_trap();
    }
    if (!parsed)
        return 0;
    std::vector<std::string> patterns;
    const TRM::PatternLimits_t limits;
    if (TRM::CLikePattern::Read(request, limits, patterns)) {
        if (patterns.size() > limits.maxPerList)
            __builtin_trap();
        for (const auto& text : patterns) {
            const TRM::CLikePattern pattern(text);
            if (pattern.Text().find("%%") != std::string::npos || text.size() > limits.maxBytes)
                __builtin_trap(); // collapsed and bounded
            (void)pattern.MayMatchLabel("ipmxinputState");
            (void)pattern.MatchesEveryInstance("unitMode");
            (void)pattern.Matches("ipmxinputState", TRM::COid(".1.2.1.1"));
        }
    }
    std::string bytes;
    const std::string chunk = request["data"].ToString("");
    // Every decoded byte was sent: each '=' stands for one byte fewer.
    const size_t pads = static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '='));
    if (TRM::Base64::Decode(chunk, bytes) && bytes.size() + pads != chunk.size() / 4 * 3)
        __builtin_trap();
    (void)TRM::CUploadReceiver::IsPlainName(request["name"].ToString(""));
    (void)TRM::COid(request["path"].ToString(""));
    const TRM::CParam& ops = request["ops"];
    for (size_t i = 0; ops.IsArray() && i < ops.Length() && i < 64; ++i)
        (void)TRM::COid(ops[i]["inst"].ToString(""));
    return 0;
}
