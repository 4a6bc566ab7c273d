/*
 * Loads the JSON description of a data model and answers lookups on it. LoadDir feeds the .json
 * files of a directory to LoadText in path order; LoadText checks each definition and merges it
 * into what earlier texts left, so a group or list may be spread over several of them. Variables
 * live in m_Vars and their order within a container in that container's labels, while m_VarIndex
 * holds pointers into m_Vars and must be rebuilt whenever that map is copied. ValueSet_t decides
 * whether a text is a permitted value and words the rule for messages.
 */
#include "trm/Model.h"

#include "trm/Convert.h"
#include "trm/Param.h"
#include "zq/IpAddress.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace TRM {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.model");
}

// An unknown or empty text answers false and leaves kind as it was, so callers must test the
// result before using it.
bool ParseKind(const std::string& text, VarKind_e& kind)
{
    if (text == "setting")
        kind = VAR_SETTING;
    else if (text == "status")
        kind = VAR_STATUS;
    else if (text == "command")
        kind = VAR_COMMAND;
    else
        return false;
    return true;
}

// A list's row bound: the definition that names one sets it, else the
// default holds.
bool ParseMaxRows(const CParam& def, size_t& maxRows)
{
    // Zero means no bound has been set yet. A later definition of the same list that names no
    // maxRows therefore keeps the bound an earlier one set, instead of falling back to the
    // default.
    if (maxRows == 0)
        maxRows = CModel::DEFAULT_MAX_ROWS;
    if (!def.HasMember("maxRows"))
        return true;
    const CParam& bound = def["maxRows"];
    // Just integers count here: 10.0 is a TYPE_REAL and "10" a string, so both are refused, as are
    // 0 and negative numbers. After a refusal maxRows still holds the default or the earlier
    // bound.
    if (bound.GetType() != CParam::TYPE_NUMBER || bound.ToInt64(0) <= 0)
        return false;
    maxRows = static_cast<size_t>(bound.ToInt64(0));
    return true;
}

const char* const FORMAT_IPV4 = "ipv4";
const char* const FORMAT_BOOL = "bool";

// The "values", "range" and "format" of a variable's definition.
bool ParseValueSet(const CParam& def, ValueSet_t& set)
{
    // A const lookup of a missing member yields the null value, so an absent member and an
    // explicit null both mean that nothing is declared.
    const CParam& values = def["values"];
    if (!values.IsNull()) {
        // An empty array is refused rather than read as "no restriction". Entries stored before a
        // bad one stay in set, so the caller has to drop the variable when this function fails.
        if (!values.IsArray() || values.Length() == 0)
            return false;
        for (size_t i = 0; i < values.Length(); ++i) {
            if (!values[i].IsString())
                return false;
            set.values.push_back(values[i].ToString());
        }
    }
    const CParam& range = def["range"];
    if (!range.IsNull()) {
        if (!range.IsArray() || range.Length() != 2 || range[0].GetType() != CParam::TYPE_NUMBER ||
            range[1].GetType() != CParam::TYPE_NUMBER)
            return false;
        set.hasRange = true;
        set.min = range[0].ToInt64(0);
        set.max = range[1].ToInt64(0);
        // Both ends are inclusive and may be equal: [5, 5] permits the single number 5, while [6,
        // 5] is refused.
        if (set.min > set.max)
            return false;
    }
    const CParam& format = def["format"];
    if (!format.IsNull()) {
        // ToString turns a number into its digits and an array or object into empty text. None of
        // these matches a known format, so wrong types are refused here without a check of their
        // own.
        set.format = format.ToString();
        if (set.format != FORMAT_IPV4 && set.format != FORMAT_BOOL)
            return false;
    }
    return true;
}

} // namespace

// The declared parts are alternatives: a text passes if it is one of the listed values, or lies in
// the range, or fits the format. A set that declares nothing lets any text through.
bool ValueSet_t::Allows(const std::string& text) const
{
    if (!IsDeclared() || std::find(values.begin(), values.end(), text) != values.end())
        return true;
    if (hasRange) {
        const int64_t number = TextToNumber<int64_t>(text, 0);
        // Converting the number back must give the same text, so only the canonical spelling
        // passes. With a range of 0 to 10, "7" is accepted but "007" is not, and empty text, which
        // reads as 0, fails because "0" differs from it.
        if (NumberToText(number) == text && number >= min && number <= max)
            return true;
    }
    if (format == FORMAT_BOOL) {
        // Booleans are compared without regard to case, so "TRUE" passes; the listed values above
        // are compared exactly.
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return lower == "1" || lower == "0" || lower == "true" || lower == "false";
    }
    ZQ::CIpAddress address;
    return format == FORMAT_IPV4 && address.Parse(text);
}

// Joins the alternatives that Allows tests into one phrase. The value "auto" with a range of 1 to
// 10 gives "auto or a whole number from 1 to 10"; with nothing declared the text is empty. An
// empty listed value is shown as a pair of quotes so that it can be seen.
std::string ValueSet_t::Describe() const
{
    std::vector<std::string> parts;
    if (!values.empty()) {
        std::string list;
        for (const auto& v : values)
            list += (list.empty() ? "" : ", ") + (v.empty() ? std::string("\"\"") : v);
        parts.push_back(list);
    }
    if (hasRange)
        parts.push_back("a whole number from " + NumberToText(min) + " to " + NumberToText(max));
    if (format == FORMAT_IPV4)
        parts.push_back("an IPv4 address");
    if (format == FORMAT_BOOL)
        parts.push_back("a boolean (1, 0, true or false)");
    std::string text;
    for (const auto& p : parts)
        text += (text.empty() ? "" : " or ") + p;
    return text;
}

// Lowercases the list name but not the suffix: "PortMap" gives "portmapRowStatus". LoadText
// registers the row-status variable under exactly this label, so lookups have to build it here
// too.
std::string CModel::RowStatusLabel(const std::string& list)
{
    std::string label = list;
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return label + "RowStatus";
}

bool CModel::LoadDir(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> files;
    // Errors are collected in ec instead of being thrown. The loop stops at the first one, and the
    // check below then tells a failed listing from a finished one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json" && it->is_regular_file())
            files.push_back(it->path());
    if (ec) {
        Log().error("cannot read the model directory %s: %s", dir.c_str(), ec.message().c_str());
        return false;
    }
    // Directory order is unspecified, and LoadText keeps the first definition of a variable.
    // Sorting makes the winner the same on each run.
    std::sort(files.begin(), files.end());
    bool ok = true;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A file that can't be opened or parsed makes the result false but doesn't stop the rest,
        // so definitions from the other files are still loaded.
        if (!in || !LoadText(text.str(), file.string()))
            ok = false;
    }
    return ok;
}

// Adds to the model as it goes and doesn't roll back: when the result is false, the valid
// definitions of the text are still in place.
bool CModel::LoadText(const std::string& text, const std::string& source)
{
    CParam doc;
    if (!doc.Deserialize(text) || !doc.IsObject()) {
        Log().error("%s: not a model (JSON object expected)", source.c_str());
        return false;
    }
    bool ok = true;
    // Groups come first, so a name that one text uses in both sections becomes a group, and its
    // list definition is reported as conflicting.
    for (const bool isList : {false, true}) {
        const char* section = isList ? "lists" : "groups";
        const CParam& containers = doc[section];
        if (containers.IsNull())
            continue;
        if (!containers.IsObject()) {
            Log().error("%s: \"%s\" is not an object", source.c_str(), section);
            ok = false;
            continue;
        }
        for (const auto& name : containers.GetMemberNames()) {
            const CParam& def = containers[name];
            auto found = m_Containers.find(name);
            if (name.empty() || !def.IsObject() || (found != m_Containers.end() && found->second.isList != isList)) {
                Log().error("%s: bad or conflicting definition of %s", source.c_str(), name.c_str());
                ok = false;
                continue;
            }
            // Finds the container left by an earlier text or creates it. What follows must
            // therefore extend the existing entry, not reset it.
            ContainerDef_t& container = m_Containers[name];
            container.name = name;
            container.isList = isList;
            if (isList) {
                // Once any definition has switched one of these flags on, a later one that omits
                // it or says false can't switch it off.
                container.rowStatus = container.rowStatus || def["rowStatus"].ToBool(false);
                container.persistRows = container.persistRows || def["persistRows"].ToBool(false);
                if (!ParseMaxRows(def, container.maxRows)) {
                    Log().error("%s: \"maxRows\" of %s is not a positive row count", source.c_str(), name.c_str());
                    ok = false;
                }
            }
            const CParam& vars = def["variables"];
            if (!vars.IsNull() && !vars.IsObject()) {
                Log().error("%s: \"variables\" of %s is not an object", source.c_str(), name.c_str());
                ok = false;
            }
            // Member names of a value that isn't an object are an empty list, so after the error
            // above this loop simply does nothing.
            for (const auto& label : vars.GetMemberNames()) {
                const CParam& v = vars[label];
                VarDef_t var;
                var.label = label;
                var.container = name;
                var.inList = isList;
                if (!v.IsObject() || !ParseKind(v["kind"].ToString(), var.kind)) {
                    Log().error("%s: variable %s of %s has no valid kind", source.c_str(), label.c_str(),
                                name.c_str());
                    ok = false;
                    continue;
                }
                // A repeated label is a warning and leaves the result alone, unlike the errors
                // around it. The check spans all containers, because labels are the keys of one
                // shared map.
                if (m_Vars.count(label)) {
                    Log().warn("%s: variable %s defined again; the first definition stays", source.c_str(),
                               label.c_str());
                    continue;
                }
                // An empty string counts as a default, while null counts as none; hasDefault is
                // needed because defaultValue is empty text in both cases.
                var.hasDefault = v.HasMember("default") && !v["default"].IsNull();
                var.defaultValue = v["default"].ToString();
                // Settings persist unless the definition says otherwise; a status or command
                // doesn't, even if it asks to.
                var.persist = var.kind == VAR_SETTING && v["persist"].ToBool(true);
                var.isVolatile = v["volatile"].ToBool(false);
                var.secret = v["secret"].ToBool(false);
                var.validator = v["validator"].ToString();
                if (!ParseValueSet(v, var.allowed)) {
                    Log().error("%s: variable %s of %s: bad \"values\", \"range\" or \"format\"", source.c_str(),
                                label.c_str(), name.c_str());
                    ok = false;
                    continue;
                }
                // The index points at the element inside m_Vars, not at the local var, so it
                // relies on map elements staying where they are as more are inserted.
                m_VarIndex.emplace(label, &m_Vars.emplace(label, var).first->second);
                container.labels.push_back(label);
            }
            // Clients create and destroy rows through the row-status variable.
            const std::string rowStatus = RowStatusLabel(name);
            // Runs after the list's own variables, so an explicit definition of this label takes
            // precedence. The check also keeps a list spread over several texts from getting the
            // variable twice.
            if (container.rowStatus && !m_Vars.count(rowStatus)) {
                VarDef_t var;
                var.label = rowStatus;
                var.container = name;
                var.inList = true;
                var.kind = VAR_COMMAND;
                m_VarIndex.emplace(rowStatus, &m_Vars.emplace(rowStatus, var).first->second);
                container.labels.push_back(rowStatus);
            }
        }
    }
    return ok;
}

// The index is deliberately not copied: its pointers would lead into the other model's map and
// dangle once that model is gone.
CModel::CModel(const CModel& other) : m_Vars(other.m_Vars), m_Containers(other.m_Containers)
{
    IndexVars();
}

CModel& CModel::operator=(const CModel& other)
{
    if (this != &other) {
        m_Vars = other.m_Vars;
        m_Containers = other.m_Containers;
        // Replacing m_Vars leaves the old index pointing at elements that no longer exist, so it
        // must be rebuilt before the next FindVar.
        IndexVars();
    }
    return *this;
}

void CModel::IndexVars()
{
    m_VarIndex.clear();
    for (const auto& var : m_Vars)
        m_VarIndex.emplace(var.first, &var.second);
}

// Returns null for an unknown label. The pointer leads into this model, so it must not outlive the
// model or an assignment to it.
const VarDef_t* CModel::FindVar(const std::string& label) const
{
    auto it = m_VarIndex.find(label);
    return it == m_VarIndex.end() ? nullptr : it->second;
}

const ContainerDef_t* CModel::FindContainer(const std::string& name) const
{
    auto it = m_Containers.find(name);
    return it == m_Containers.end() ? nullptr : &it->second;
}

// Labels that share a prefix are neighbours in the sorted map, so the scan starts at the first
// label not below the prefix and stops at the first that doesn't begin with it. An empty prefix
// returns all variables.
std::vector<const VarDef_t*> CModel::FindVarsByPrefix(const std::string& prefix) const
{
    std::vector<const VarDef_t*> found;
    for (auto it = m_Vars.lower_bound(prefix); it != m_Vars.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        found.push_back(&it->second);
    // The place of a label in its container's definition order, found by linear search. The
    // container is known to exist, since LoadText creates it before adding its variables.
    const auto position = [this](const VarDef_t* var) {
        const auto& labels = m_Containers.at(var->container).labels;
        return std::find(labels.begin(), labels.end(), var->label) - labels.begin();
    };
    // Map order is alphabetical by label; this regroups the result by container name and, inside a
    // container, by definition order.
    std::sort(found.begin(), found.end(), [&](const VarDef_t* a, const VarDef_t* b) {
        if (a->container != b->container)
            return a->container < b->container;
        return position(a) < position(b);
    });
    return found;
}

} // namespace TRM
