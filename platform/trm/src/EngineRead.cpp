// Reads: one variable, patterns, whole objects, volatile values.

#include "EngineCore.h"

#include <log4cpp/Category.hh>

#include <set>
#include <utility>

namespace TRM {

namespace {

// The text of a label followed by an instance (".1.2"), read one character at
// a time without being built.
class VarText {
public:
    // Only pointers to the arguments are kept, so the label and the instance must outlive this
    // object and its copies. Pointers also let one VarText be assigned to another, which the
    // back-tracking in WildcardMatch relies on.
    VarText(const std::string& label, const COid& inst) : m_Label(&label), m_Inst(&inst) {}

    // Both parts must be used up. An instance without digits adds nothing, so the text is then the
    // label alone.
    bool AtEnd() const { return m_Pos >= m_Label->size() && m_Digit >= m_Inst->GetDigitCount(); }
    // Call this only while AtEnd() is false: there is no bounds check on the digit. For digit 305,
    // m_Div 100 gives '3', 10 gives 30 % 10 = '0', and 1 gives '5'.
    char Get() const
    {
        if (m_Pos < m_Label->size())
            return (*m_Label)[m_Pos];
        if (m_Div == 0)
            return '.';
        return static_cast<char>('0' + m_Inst->begin()[m_Digit] / m_Div % 10);
    }
    // Steps over one character, also only while AtEnd() is false. When a label ends, m_Div is
    // still 0, which puts the reader on the first digit's dot.
    void Next()
    {
        if (m_Pos < m_Label->size()) {
            ++m_Pos;
        } else if (m_Div == 0) {
            // From the dot to the digit's first decimal place.
            m_Div = 1;
            // The quotient is tested, so m_Div stops at the highest place: 305 gives 100, and 0
            // gives 1, so that a zero still has its one character.
            while (m_Inst->begin()[m_Digit] / m_Div >= 10)
                m_Div *= 10;
        } else if ((m_Div /= 10) == 0) {
            ++m_Digit; // at the next digit's dot
        }
    }

private:
    const std::string* m_Label;
    const COid* m_Inst;
    size_t m_Pos = 0;   // in the label
    size_t m_Digit = 0; // then the instance's digit
    uint32_t m_Div = 0; // the decimal place within it; 0 at the dot before it
};

} // namespace

// '%' stands for any run of characters, none and dots included. "ab%.2" matches "abc.1.2": the
// first try after the '%' fails at 'c', the next takes ".1" for ".2" and fails, and the one at the
// second dot reaches the end.
bool WildcardMatch(const std::string& pattern, const std::string& label, const COid& inst)
{
    // Greedy match with one back-tracking point: the last '%' seen.
    VarText t(label, inst);
    VarText resume = t;
    size_t p = 0;
    size_t star = std::string::npos;
    while (!t.AtEnd()) {
        if (p < pattern.size() && pattern[p] == '%') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == t.Get()) {
            ++p;
            t.Next();
        } else if (star != std::string::npos) {
            // Let the last '%' take one more character and try the rest of the pattern again.
            // Earlier ones need no second try, as taking more there would only leave less text for
            // the last.
            p = star + 1;
            resume.Next();
            t = resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern must be '%' signs that match nothing.
    while (p < pattern.size() && pattern[p] == '%')
        ++p;
    return p == pattern.size();
}

// Takes the same three pattern forms as CollectLocked: with '%', a bare label for its instances,
// and a label with one instance. Only the bare label is looked up in the model here.
bool MatchVarPattern(const CModel& model, const std::string& pattern, const std::string& label, const COid& inst)
{
    if (pattern.find('%') != std::string::npos)
        return WildcardMatch(pattern, label, inst);
    if (pattern == label)
        return model.FindVar(label) != nullptr;
    const size_t dot = pattern.find('.');
    // Without a dot in the pattern, dot is npos, which no label size equals, so the pattern is
    // refused before substr(dot) could throw.
    if (dot != label.size() || pattern.compare(0, dot, label) != 0)
        return false;
    COid wanted;
    return wanted.Parse(pattern.substr(dot)) && wanted == inst;
}

void CEngineCore::CollectInstanceLocked(const VarDef_t& def, const COid& inst, size_t group,
                                        std::vector<ReadItem_t>& items, const std::string* value) const
{
    // A volatile variable has no stored text to compare with value, so its item goes in unfiltered
    // and with has false. ResolveVolatile fills it once the lock is released.
    if (def.isVolatile) {
        items.push_back(ReadItem_t{&def, inst, false, std::string(), group});
        return;
    }
    // The text is copied into the item because the pointer leads into the store and holds only
    // under the lock.
    const std::string* text = FindValueLocked(def, inst);
    if (text && (!value || *text == *value))
        items.push_back(ReadItem_t{&def, inst, true, *text, group});
}

void CEngineCore::CollectLocked(const std::string& pattern, const std::string* value,
                                std::vector<ReadItem_t>& items) const
{
    const size_t wild = pattern.find('%');
    if (wild != std::string::npos) {
        // The labels the text before the first '%' leaves open: with a dot
        // in it, the one label before the dot; else those it starts.
        const std::string prefix = pattern.substr(0, wild);
        // "Ab.1%" has its dot at 2 and leaves only the label "Ab"; "Ab%" has none and leaves the
        // labels that start with "Ab".
        const size_t dot = prefix.find('.');
        std::vector<const VarDef_t*> defs;
        if (dot == std::string::npos)
            defs = m_Model.FindVarsByPrefix(prefix);
        else if (const VarDef_t* def = m_Model.FindVar(prefix.substr(0, dot)))
            defs.push_back(def);
        for (const VarDef_t* def : defs) {
            const std::vector<COid>* insts = InstancesLocked(*def);
            if (!insts)
                continue;
            // "label.%", the usual pattern, is every instance of the label.
            const bool every = pattern.size() == def->label.size() + 2 &&
                               pattern.compare(def->label.size(), 2, ".%") == 0 &&
                               pattern.compare(0, def->label.size(), def->label) == 0;
            for (const auto& inst : *insts)
                if (every || WildcardMatch(pattern, def->label, inst))
                    CollectInstanceLocked(*def, inst, 0, items, value);
        }
        return;
    }
    if (const VarDef_t* def = m_Model.FindVar(pattern)) {
        if (const std::vector<COid>* insts = InstancesLocked(*def))
            for (const auto& inst : *insts)
                CollectInstanceLocked(*def, inst, 0, items, value);
        return;
    }
    const size_t dot = pattern.find('.');
    if (dot == std::string::npos)
        return;
    const VarDef_t* def = m_Model.FindVar(pattern.substr(0, dot));
    COid inst;
    // The existence test is needed here: CollectInstanceLocked would add a volatile item for an
    // instance nobody created.
    if (def && inst.Parse(pattern.substr(dot)) && InstanceExistsLocked(*def, inst))
        CollectInstanceLocked(*def, inst, 0, items, value);
}

// Takes m_Lock itself, so the caller must not hold it. The handler is called after the lock is
// released and may therefore take its time without blocking the store.
bool CEngineCore::ReadVolatile(const VarDef_t& def, const COid& inst, std::string& text)
{
    ITrmHandler* owner = nullptr;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!InstanceExistsLocked(def, inst))
            return false;
        owner = OwnerLocked(def, inst);
        if (!owner)
            return false;
        // Begun under the same lock that found the owner, so UnregHandler cannot slip in between
        // the lookup and the start of the call.
        BeginCallLocked(owner);
    }
    CallScope scope(*this, owner);
    const CParam value = owner->GetVolatileVal(def.label, inst, *m_Engine);
    text = value.ToString();
    // An empty text counts as no value here, unlike a stored variable, whose empty text is still
    // returned.
    return !text.empty();
}

void CEngineCore::ResolveVolatile(std::vector<ReadItem_t>& items)
{
    // An instance removed since it was collected is no error: ReadVolatile checks it again and has
    // becomes false.
    for (auto& item : items)
        if (item.def->isVolatile)
            item.has = ReadVolatile(*item.def, item.inst, item.text);
}

CRet CEngineCore::GetVar(const std::string& label, const COid& inst)
{
    const VarDef_t* def = m_Model.FindVar(label);
    if (!def)
        return CRet::Fail("Unknown variable %s", label.c_str());
    std::string text;
    // This branch comes before the lock is taken, because ReadVolatile locks the same mutex.
    if (def->isVolatile) {
        if (!ReadVolatile(*def, inst, text))
            return CRet::Fail("No value for %s%s", label.c_str(), inst.OidStr().c_str());
        return CRet(CParam(text));
    }
    std::lock_guard<std::mutex> g(m_Lock);
    const std::string* value = FindValueLocked(*def, inst);
    if (!value)
        return CRet::Fail("No value for %s%s", label.c_str(), inst.OidStr().c_str());
    return CRet(CParam(*value));
}

// Gives {label: {instance: text}}; a null value means no filter. Patterns that match nothing are
// no failure.
CRet CEngineCore::GetVars(const std::vector<std::string>& patterns, const std::string* value)
{
    // Merged as collected: an instance that several patterns match is read once.
    std::vector<ReadItem_t> items;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::set<std::pair<const VarDef_t*, COid>> seen;
        std::vector<ReadItem_t> batch;
        for (const auto& pattern : patterns) {
            batch.clear();
            CollectLocked(pattern, value, batch);
            for (auto& item : batch)
                if (seen.emplace(item.def, item.inst).second)
                    items.push_back(std::move(item));
        }
    }
    ResolveVolatile(items);
    CParam found;
    // The filter is applied again for the volatile items, whose text was not known when they were
    // collected.
    for (const auto& item : items)
        if (item.has && (!value || item.text == *value))
            found[item.def->label][item.inst.OidStr()] = CParam(item.text);
    return CRet(found);
}

// Takes an array of names or a single one; null gives an empty object. Names that are not found
// are left out of the result without an error.
CRet CEngineCore::GetObjectVars(const CParam& names)
{
    std::vector<std::string> wanted;
    if (names.IsArray()) {
        for (size_t i = 0; i < names.Length(); ++i)
            wanted.push_back(names[i].ToString());
    } else if (!names.IsNull()) {
        wanted.push_back(names.ToString());
    }

    std::vector<bool> exists(wanted.size(), false);
    std::vector<std::pair<size_t, COid>> instances; // (object, instance), in order
    std::vector<ReadItem_t> items;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (size_t k = 0; k < wanted.size(); ++k) {
            std::string container = wanted[k];
            const ContainerDef_t* def = m_Model.FindContainer(container);
            COid only;
            bool one = false;
            if (!def) {
                // "Group.1" or "List.1": one instance or row.
                const size_t dot = container.find('.');
                if (dot == std::string::npos || !only.Parse(container.substr(dot)))
                    continue;
                // "Ab.1.2" becomes the container "Ab" and the instance .1.2. The result still uses
                // the name as it was asked for, through wanted[k].
                container = container.substr(0, dot);
                def = m_Model.FindContainer(container);
                one = true;
                if (!def)
                    continue;
            }
            std::vector<COid> insts;
            if (def->isList) {
                // A list without rows still exists and shows as an empty object; a group without
                // instances is left out.
                if (!ListExistsLocked(container))
                    continue;
                const List_t& list = m_Lists.at(container);
                if (!one)
                    insts = list.rowOrder;
                else if (list.rows.count(only))
                    insts.push_back(only);
                else
                    continue;
            } else {
                auto group = m_Groups.find(container);
                if (group == m_Groups.end() || group->second.order.empty())
                    continue;
                if (!one)
                    insts = group->second.order;
                else if (group->second.insts.count(only))
                    insts.push_back(only);
                else
                    continue;
            }
            exists[k] = true;
            for (const auto& inst : insts) {
                // Recorded apart from the values, so that an instance with no value to show still
                // appears.
                instances.emplace_back(k, inst);
                for (const auto& label : def->labels) {
                    const VarDef_t* var = m_Model.FindVar(label);
                    if (var && var->container == container)
                        CollectInstanceLocked(*var, inst, k, items);
                }
            }
        }
    }
    ResolveVolatile(items);

    CParam result(CParam::TYPE_OBJECT);
    for (size_t k = 0; k < wanted.size(); ++k)
        if (exists[k])
            result[wanted[k]] = CParam(CParam::TYPE_OBJECT);
    // Empty objects are set before the values: the other way round they would wipe what was
    // already filled in, also when a name is asked for twice.
    for (const auto& entry : instances)
        result[wanted[entry.first]][entry.second.OidStr()] = CParam(CParam::TYPE_OBJECT);
    for (const auto& item : items)
        if (item.has)
            result[wanted[item.group]][item.inst.OidStr()][item.def->label] = CParam(item.text);
    return CRet(result);
}

} // namespace TRM
