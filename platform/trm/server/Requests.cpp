#include "Requests.h"

#include "LikePattern.h"

#include "trm/DataEngine.h"
#include "trm/Versions.h"

#include <vector>

namespace TRM {
namespace Requests {

namespace {

// Values travel as text; a JSON number is taken as its decimal text.
bool ValueText(const CParam& value, std::string& text)
{
    const CParam::Type_e type = value.GetType();
    if (type != CParam::TYPE_STRING && type != CParam::TYPE_NUMBER && type != CParam::TYPE_REAL)
        return false;
    text = value.ToString("");
    return true;
}

} // namespace

CRet Parse(const std::string& line, CParam& request, CParam& id)
{
    // JSON nesting depth of a line stays small for every request.
    const size_t MAX_NESTING = 64;
    if (!request.Deserialize(line, MAX_NESTING)) {
        if (!CParam::NestingWithin(line, MAX_NESTING))
            return CRet::Fail("malformed request: nested too deeply");
        return CRet::Fail("malformed request: not JSON");
    }
    if (!request.IsObject())
        return CRet::Fail("malformed request: not a JSON object");
    if (!request.HasMember("id"))
        return CRet::Fail("malformed request: no 'id'");
    id = request["id"];
    if (!request["op"].IsString())
        return CRet::Fail("malformed request: no 'op'");
    return CRet::Ok();
}

bool IsKnownLabel(const CServerDataEngine& engine, const std::string& label)
{
    return engine.GetModel().FindVar(label) != nullptr;
}

CRet Get(CServerDataEngine& engine, const std::string& user, const CParam& request)
{
    const std::string path = request["path"].ToString("");
    const size_t dot = path.find('.');
    if (!request["path"].IsString() || dot == std::string::npos || dot == 0)
        return CRet::Fail("'path' must be label.instance, e.g. unitStatus.0");
    const std::string label = path.substr(0, dot);
    if (!IsKnownLabel(engine, label))
        return CRet::Fail("unknown label '%s'", label.c_str());
    if (COid(path.substr(dot)).IsEmpty())
        return CRet::Fail("invalid instance '%s'", path.substr(dot).c_str());
    CRet ret = engine.GetVarByPath(user, path);
    if (!ret) {
        // The engine's "No value for ..." would say it twice.
        const std::string& why = ret.GetMessage();
        if (why.empty() || why.rfind("No value", 0) == 0)
            return CRet::Fail("%s has no value", path.c_str());
        return CRet::Fail("%s has no value: %s", path.c_str(), why.c_str());
    }
    return CRet::Ok(CParam(ret.GetValue().ToString("")));
}

CRet List(CServerDataEngine& engine, const std::string& user, const CParam& request, const PatternLimits_t& limits)
{
    std::vector<std::string> patterns;
    const CRet read = CLikePattern::Read(request, limits, patterns);
    if (!read)
        return read;
    CRet ret = engine.GetVars(user, patterns);
    if (!ret)
        return ret;
    if (ret.GetValue().IsNull())
        ret.SetValue(CParam(CParam::TYPE_OBJECT));
    return ret;
}

CRet Txn(CServerDataEngine& engine, const std::string& user, const CParam& request)
{
    const CParam& ops = request["ops"];
    if (!ops.IsArray() || ops.Length() == 0)
        return CRet::Fail("'ops' must be a list of {label, inst, value}");
    CTxnS txn(user);
    for (size_t i = 0; i < ops.Length(); ++i) {
        const CParam& op = ops[i];
        const std::string label = op["label"].ToString("");
        const std::string instText = op["inst"].ToString("");
        std::string value;
        if (!op.IsObject() || label.empty())
            return CRet::Fail("operation %zu: 'label' is needed", i + 1);
        const COid inst(instText);
        if (inst.IsEmpty())
            return CRet::Fail("operation %zu: invalid instance '%s'", i + 1, instText.c_str());
        if (!ValueText(op["value"], value))
            return CRet::Fail("operation %zu: 'value' must be a text or a number", i + 1);
        const VarDef_t* def = engine.GetModel().FindVar(label);
        if (!def)
            return CRet::Fail("unknown label '%s'", label.c_str());
        if (def->kind == VAR_STATUS)
            return CRet::Fail("%s is a status variable: only the server writes it", label.c_str());
        txn.AddOp(COp(label, inst, value));
    }
    CRet ret = engine.ExecuteTransactionHere(txn);
    if (!ret && ret.GetMessage().empty())
        ret.SetFailure("transaction refused");
    if (ret)
        ret.SetValue(CParam());
    return ret;
}

CRet Versions(const CVersions& versions)
{
    return CRet::Ok(versions.GetVersions());
}

CRet SysEvents(CServerDataEngine& engine)
{
    CParam events = engine.GetSysEvents();
    if (events.IsNull())
        events = CParam(CParam::TYPE_ARRAY);
    return CRet::Ok(events);
}

} // namespace Requests
} // namespace TRM
