#include "Requests.h"

#include "LikePattern.h"

#include "trm/DataEngine.h"
#include "trm/Versions.h"
#include "zq/ServiceBounds.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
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

// Reads a request line of the common form into a Common_t from the JSON
// parser's events; any other member, type or shape stops the parse (the
// general reader then takes the line).
class CCommonReader {
public:
    // escapes: the line has "\\u" escapes, which may stand for a lone
    // surrogate.
    CCommonReader(Common_t& request, bool escapes) : m_Request(request), m_Escapes(escapes) {}

    bool Null() { return Scalar(CParam()); }
    bool Bool(bool value) { return Scalar(CParam(value)); }
    bool Int(int value) { return Scalar(CParam(static_cast<int64_t>(value))); }
    bool Uint(unsigned value) { return Scalar(CParam(static_cast<int64_t>(value))); }
    bool Int64(int64_t value) { return Scalar(CParam(value)); }
    bool Uint64(uint64_t value)
    {
        return value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
               Scalar(CParam(static_cast<int64_t>(value)));
    }
    bool Double(double) { return false; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* text, rapidjson::SizeType size, bool)
    {
        // A lone surrogate escape ("\udc00") is no character: the general
        // reader refuses it.
        for (const char* p = text; m_Escapes && (p = static_cast<const char*>(std::memchr(p, '\xED', text + size - p)));)
            if (++p < text + size && static_cast<unsigned char>(*p) >= 0xA0)
                return false;
        std::string value(text, size);
        const Slot_e slot = Take();
        switch (slot) {
        case ID:
            m_Request.id = CParam(std::move(value));
            return true;
        case OP:
            if (value != "get" && value != "txn")
                return false;
            m_Request.txn = value == "txn";
            return true;
        case USER:
            m_Request.user = std::move(value);
            return true;
        case PATH:
            m_Request.path = std::move(value);
            return true;
        case LABEL:
            m_Request.ops.back().label = std::move(value);
            return true;
        case INST:
            m_Request.ops.back().inst = std::move(value);
            return true;
        case VALUE:
            m_Request.ops.back().value = CParam(std::move(value));
            return true;
        default:
            return false;
        }
    }
    bool StartObject()
    {
        if (m_Depth == 0 && m_Slot == NONE) {
            m_Depth = 1;
            return true;
        }
        // An operation of "ops".
        if (m_Depth != 2)
            return false;
        m_Request.ops.emplace_back();
        m_Seen &= ~OP_MEMBERS;
        m_Depth = 3;
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType size, bool)
    {
        const std::string_view name(text, size);
        static const struct {
            std::string_view name;
            Slot_e slot;
            int depth;
        } members[] = {{"id", ID, 1},       {"op", OP, 1},       {"user", USER, 1},   {"path", PATH, 1},
                       {"ops", OPS, 1},     {"label", LABEL, 3}, {"inst", INST, 3},   {"value", VALUE, 3}};
        for (const auto& m : members) {
            if (m.depth != m_Depth || name != m.name)
                continue;
            // A member given twice is left to the general reader.
            if (m_Seen & (1u << m.slot))
                return false;
            m_Seen |= 1u << m.slot;
            m_Slot = m.slot;
            m_Request.hasUser = m_Request.hasUser || m.slot == USER;
            return true;
        }
        return false;
    }
    bool EndObject(rapidjson::SizeType)
    {
        m_Depth = m_Depth == 3 ? 2 : 0;
        return true;
    }
    bool StartArray()
    {
        if (Take() != OPS)
            return false;
        m_Depth = 2;
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        m_Depth = 1;
        return true;
    }

    // The members the request of its op needs, and none it does not take.
    bool Complete() const
    {
        const unsigned wanted = (1u << ID) | (1u << OP) | (1u << (m_Request.txn ? OPS : PATH));
        const unsigned taken = wanted | (1u << USER);
        return (m_Seen & TOP_MEMBERS & wanted) == wanted && (m_Seen & TOP_MEMBERS & ~taken) == 0;
    }

private:
    enum Slot_e { NONE, ID, OP, USER, PATH, OPS, LABEL, INST, VALUE };
    static const unsigned TOP_MEMBERS = (1u << ID) | (1u << OP) | (1u << USER) | (1u << PATH) | (1u << OPS);
    static const unsigned OP_MEMBERS = (1u << LABEL) | (1u << INST) | (1u << VALUE);

    // The member the next value is for.
    Slot_e Take()
    {
        const Slot_e slot = m_Slot;
        m_Slot = NONE;
        return slot;
    }
    bool Scalar(CParam&& value)
    {
        switch (Take()) {
        case ID:
            m_Request.id = std::move(value);
            return true;
        case VALUE:
            // A whole number is a value; other scalars are left to the general reader.
            if (value.GetType() != CParam::TYPE_NUMBER)
                return false;
            m_Request.ops.back().value = std::move(value);
            return true;
        default:
            return false;
        }
    }

    Common_t& m_Request;
    const bool m_Escapes;
    int m_Depth = 0; // 1: the request, 2: its "ops", 3: an operation
    Slot_e m_Slot = NONE;
    unsigned m_Seen = 0; // the members read, a bit per slot
};

} // namespace

bool ReadCommon(const std::string& line, Common_t& request)
{
    request.id = CParam();
    request.txn = false;
    request.hasUser = false;
    request.user.clear();
    request.path.clear();
    request.ops.clear();
    // A line of other than ASCII is left to the general reader (which
    // checks its encoding), and so is one with a NUL (the parser takes it
    // for the end of its input); the common lines are read in a copy, where
    // the parser leaves their texts in place.
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c != '\0' && (c & 0x80) == 0; }))
        return false;
    std::string copy(line);
    CCommonReader reader(request, line.find("\\u") != std::string::npos);
    rapidjson::InsituStringStream input(&copy[0]);
    rapidjson::Reader parser;
    return !parser.Parse<rapidjson::kParseInsituFlag>(input, reader).IsError() && reader.Complete();
}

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

std::string InstanceRefusal(const std::string& text)
{
    const size_t shown = 64;
    return "invalid instance '" + (text.size() <= shown ? text : text.substr(0, shown) + "...") +
           "' (a dotted number path of at most " + std::to_string(ZQ::ServiceBounds::INSTANCE_LEVELS) +
           " numbers and " + std::to_string(ZQ::ServiceBounds::INSTANCE_CHARACTERS) + " characters)";
}

bool IsKnownLabel(const CServerDataEngine& engine, const std::string& label)
{
    return engine.GetModel().FindVar(label) != nullptr;
}

CRet Get(CServerDataEngine& engine, const std::string& user, const std::string* path)
{
    const size_t dot = path ? path->find('.') : std::string::npos;
    if (dot == std::string::npos || dot == 0)
        return CRet::Fail("'path' must be label.instance, e.g. unitStatus.0");
    const std::string label = path->substr(0, dot);
    if (!IsKnownLabel(engine, label))
        return CRet::Fail("unknown label '%s'", label.c_str());
    if (COid(path->substr(dot)).IsEmpty())
        return CRet::Fail("%s", InstanceRefusal(path->substr(dot)).c_str());
    CRet ret = engine.GetVarByPath(user, *path);
    if (!ret) {
        // The engine's "No value for ..." would say it twice.
        const std::string& why = ret.GetMessage();
        if (why.empty() || why.rfind("No value", 0) == 0)
            return CRet::Fail("%s has no value", path->c_str());
        return CRet::Fail("%s has no value: %s", path->c_str(), why.c_str());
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

bool TxnOps(const CParam& request, std::vector<TxnOp_t>& ops)
{
    const CParam& given = request["ops"];
    if (!given.IsArray())
        return false;
    ops.resize(given.Length());
    for (size_t i = 0; i < given.Length(); ++i) {
        const CParam& op = given[i];
        ops[i].object = op.IsObject();
        ops[i].label = op["label"].ToString("");
        ops[i].inst = op["inst"].ToString("");
        ops[i].value = op["value"];
    }
    return true;
}

CRet Txn(CServerDataEngine& engine, const std::string& user, const std::vector<TxnOp_t>* ops,
         const std::function<void()>* durable, bool* pending)
{
    if (pending)
        *pending = false;
    if (!ops || ops->empty())
        return CRet::Fail("'ops' must be a list of {label, inst, value}");
    CTxnS txn(user);
    txn.ReserveOps(std::min(ops->size(), CTxnS::MAX_OPS));
    const VarDef_t* def = nullptr;
    const std::string* defLabel = nullptr;
    for (size_t i = 0; i < ops->size(); ++i) {
        const TxnOp_t& op = (*ops)[i];
        std::string value;
        if (!op.object || op.label.empty())
            return CRet::Fail("operation %zu: 'label' is needed", i + 1);
        const COid inst(op.inst);
        if (inst.IsEmpty())
            return CRet::Fail("operation %zu: %s", i + 1, InstanceRefusal(op.inst).c_str());
        if (!ValueText(op.value, value))
            return CRet::Fail("operation %zu: 'value' must be a text or a number", i + 1);
        // Operations mostly write one variable after another: looked up
        // when the label changes.
        if (!defLabel || *defLabel != op.label) {
            def = engine.GetModel().FindVar(op.label);
            defLabel = &op.label;
        }
        if (!def)
            return CRet::Fail("unknown label '%s'", op.label.c_str());
        if (def->kind == VAR_STATUS)
            return CRet::Fail("%s is a status variable: only the server writes it", op.label.c_str());
        txn.AddOp(COp(op.label, inst, std::move(value)));
    }
    CRet ret = durable ? engine.ExecuteTransactionHere(txn, *durable, *pending) : engine.ExecuteTransactionHere(txn);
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
