// Persisted settings: one file per group instance ({label: text}) and one per
// list instance ({row: {label: text}}), changed through the journal. A list instance's file holds the rows
// whose settings were written, whoever made them, and the client-made rows of
// a list whose rows persist; rows that are not in the list (yet) keep their
// entries.

#include "EngineCore.h"

#include "Journal.h"

#include "zq/Directory.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace TRM {

std::string CEngineCore::SavePath(const std::string& fileName) const
{
    std::string dir = m_SaveDir;
    if (dir.back() != '/')
        dir += '/';
    return dir + fileName;
}

CParam CEngineCore::LoadSaved(const std::string& fileName) const
{
    const std::string path = SavePath(fileName);
    if (!ZQ::CFs::FsNodeExists(path))
        return CParam();
    CParam saved;
    if (saved.DeserializeFile(path) && saved.IsObject())
        return saved;
    // Kept aside for inspection; the defaults apply.
    if (ZQ::CFs::MoveFile(path, path + ".bad"))
        EngineLog().error("saved settings %s are damaged; moved to %s.bad, defaults used", path.c_str(),
                          fileName.c_str());
    else
        EngineLog().error("saved settings %s are damaged and cannot be moved aside; defaults used", path.c_str());
    return CParam();
}

CEngineCore::Values_t CEngineCore::PersistedOf(const std::string& container, const Values_t& values) const
{
    Values_t persisted;
    for (const auto& v : values) {
        const VarDef_t* var = m_Model.FindVar(v.first);
        if (var && var->container == container && var->persist && var->allowed.Allows(v.second))
            persisted.insert(v);
    }
    return persisted;
}

bool CEngineCore::IsSavedRowLocked(const std::string& list, const Row_t& row) const
{
    if (row.stored)
        return true;
    const ContainerDef_t* def = m_Model.FindContainer(list);
    return row.clientMade && def && def->persistRows;
}

CEngineCore::PersistTarget_t CEngineCore::RowPersistTargetLocked(const std::string& list, const COid& rowInst) const
{
    PersistTarget_t target;
    auto l = m_Lists.find(list);
    if (l == m_Lists.end())
        return target;
    auto row = l->second.rows.find(rowInst);
    if (row == l->second.rows.end())
        return target;
    return RowPersistTargetLocked(list, l->second, row->second);
}

CEngineCore::PersistTarget_t CEngineCore::RowPersistTargetLocked(const std::string& listName, const List_t& list,
                                                                const Row_t& row) const
{
    PersistTarget_t target;
    // Only the files of list instances that exist were read: another one
    // would lose the entries it holds.
    if (!IsSavedRowLocked(listName, row) || !list.insts.count(row.listInst))
        return target;
    target.kind = PersistTarget_t::LIST;
    target.container = listName;
    target.inst = row.listInst;
    return target;
}

CEngineCore::PersistTarget_t CEngineCore::DropSavedRowLocked(const std::string& list, const COid& rowInst)
{
    PersistTarget_t target;
    auto l = m_Lists.find(list);
    if (l == m_Lists.end())
        return target;
    auto saved = l->second.saved.find(rowInst);
    if (saved == l->second.saved.end())
        return target;
    target.kind = PersistTarget_t::LIST;
    target.container = list;
    target.inst = saved->second.listInst;
    l->second.saved.erase(saved);
    return target;
}

bool CEngineCore::SnapshotLocked(const PersistTarget_t& target, CParam& content) const
{
    const ContainerDef_t* def = m_Model.FindContainer(target.container);
    if (!def)
        return false;
    // Persisted settings in model order.
    auto write = [&](const Values_t& values, CParam& saved) {
        saved = CParam(CParam::TYPE_OBJECT);
        const Values_t persisted = PersistedOf(target.container, values);
        for (const auto& label : def->labels) {
            auto v = persisted.find(label);
            if (v != persisted.end())
                saved[label] = v->second;
        }
    };
    content = CParam(CParam::TYPE_OBJECT);
    if (target.kind == PersistTarget_t::GROUP) {
        auto group = m_Groups.find(target.container);
        if (group == m_Groups.end() || !group->second.insts.count(target.inst))
            return false;
        write(group->second.insts.at(target.inst).values, content);
        return true;
    }
    auto list = m_Lists.find(target.container);
    if (list == m_Lists.end())
        return false;
    for (const auto& rowInst : list->second.rowOrder) {
        const Row_t& row = list->second.rows.at(rowInst);
        if (row.listInst == target.inst && IsSavedRowLocked(target.container, row))
            write(row.values, content[rowInst.OidStr()]);
    }
    for (const auto& saved : list->second.saved)
        if (saved.second.listInst == target.inst)
            write(saved.second.values, content[saved.first.OidStr()]);
    return true;
}

bool CEngineCore::SnapshotTextLocked(const PersistTarget_t& target, std::string& text) const
{
    const ContainerDef_t* def = m_Model.FindContainer(target.container);
    if (!def)
        return false;
    // The labels a file holds, in model order, looked up once for all its
    // rows; a value is kept when its variable allows it (as PersistedOf).
    // Each label is written as its text once, for all the rows.
    struct Label_t {
        const VarDef_t* var;
        std::string text;
    };
    std::vector<Label_t> labels;
    for (const auto& label : def->labels) {
        const VarDef_t* var = m_Model.FindVar(label);
        if (var && var->container == target.container && var->persist &&
            std::find_if(labels.begin(), labels.end(), [var](const Label_t& l) { return l.var == var; }) ==
                labels.end()) {
            labels.push_back(Label_t{var, std::string()});
            CParam::SerializeString(var->label, labels.back().text);
        }
    }
    // The text CParam::Serialize(true) gives for {key: {label: text}} or
    // {label: text}, written as it goes instead of building the tree.
    auto writeValues = [&](const Values_t& values, size_t indent) {
        bool first = true;
        for (const Label_t& label : labels) {
            auto v = values.find(label.var->label);
            if (v == values.end() || !label.var->allowed.Allows(v->second))
                continue;
            text += first ? "{\n" : ",\n";
            first = false;
            text.append(indent + 4, ' ');
            text += label.text;
            text += ": ";
            CParam::SerializeString(v->second, text);
        }
        if (first) {
            text += "{}";
            return;
        }
        text += '\n';
        text.append(indent, ' ');
        text += '}';
    };
    text.clear();
    if (target.kind == PersistTarget_t::GROUP) {
        auto group = m_Groups.find(target.container);
        if (group == m_Groups.end())
            return false;
        auto inst = group->second.insts.find(target.inst);
        if (inst == group->second.insts.end())
            return false;
        writeValues(inst->second.values, 0);
        return true;
    }
    auto list = m_Lists.find(target.container);
    if (list == m_Lists.end())
        return false;
    const List_t& l = list->second;
    auto saved = [&](const Row_t& row) {
        return row.listInst == target.inst && IsSavedRowLocked(target.container, row);
    };
    for (const auto& entry : l.saved) {
        // A row both in the list and kept aside would be one member of the
        // tree: the tree decides.
        auto row = l.rows.find(entry.first);
        if (entry.second.listInst == target.inst && row != l.rows.end() && saved(row->second)) {
            CParam content;
            SnapshotLocked(target, content);
            text = content.Serialize(true);
            return true;
        }
    }
    bool first = true;
    auto member = [&](const COid& rowInst, const Values_t& values) {
        text += first ? "{\n    " : ",\n    ";
        first = false;
        // An instance's text needs no escape.
        text += '"';
        rowInst.AppendOidStr(text);
        text += "\": ";
        writeValues(values, 4);
    };
    text.reserve(64 * (l.rowOrder.size() + l.saved.size()));
    for (const auto& rowInst : l.rowOrder) {
        const Row_t& row = l.rows.at(rowInst);
        if (saved(row))
            member(rowInst, row.values);
    }
    for (const auto& entry : l.saved)
        if (entry.second.listInst == target.inst)
            member(entry.first, entry.second.values);
    text += first ? "{}" : "\n}";
    return true;
}

void CEngineCore::Persist(const PersistTarget_t& target)
{
    if (target.kind == PersistTarget_t::NONE)
        return;
    if (IsEngineThread() && m_TxnTargets) {
        // The operations of a transaction mostly change one file after
        // another: it is named once for each run of them.
        const PersistTarget_t* last = m_TxnTargets->empty() ? nullptr : &m_TxnTargets->back();
        if (!last || last->kind != target.kind || last->inst != target.inst || last->container != target.container)
            m_TxnTargets->push_back(target);
        return;
    }
    const uint64_t record = Record({target});
    // The engine thread goes on; the writer flushes the record soon.
    if (IsEngineThread())
        m_Journal->FlushLater(record);
    else
        m_Journal->WaitDurable(record);
}

uint64_t CEngineCore::Record(const std::vector<PersistTarget_t>& targets)
{
    if (targets.empty())
        return 0;
    // Snapshot and append under one lock: the last record of a file holds
    // its latest settings.
    std::lock_guard<std::mutex> p(m_PersistLock);
    if (m_PersistOff)
        return 0;
    CJournal::Files_t files;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (const auto& target : targets) {
            // A file that many changes of the transaction name is taken once.
            std::string name = target.container + target.inst.OidStr();
            std::string content;
            if (target.kind != PersistTarget_t::NONE && !files.count(name) && SnapshotTextLocked(target, content))
                files.emplace(std::move(name), std::move(content += '\n'));
        }
    }
    return m_Journal->Append(std::move(files));
}

void CEngineCore::RestoreRowsLocked(const std::string& list, const COid& listInst, const CParam& saved)
{
    const ContainerDef_t* def = m_Model.FindContainer(list);
    List_t& l = m_Lists[list];
    for (const auto& key : saved.GetMemberNames()) {
        COid rowInst;
        const CParam& rowSaved = saved[key];
        if (!rowInst.Parse(key) || rowInst.IsEmpty() || !(rowSaved.IsObject() || rowSaved.IsNull())) {
            EngineLog().warn("saved rows of %s%s: entry %s ignored", list.c_str(), listInst.OidStr().c_str(),
                             key.c_str());
            continue;
        }
        Values_t values;
        for (const auto& label : rowSaved.GetMemberNames())
            values[label] = rowSaved[label].ToString();
        values = PersistedOf(list, values);
        // Client-made rows of a list whose rows persist are made again; the
        // settings of other rows wait for the row to be inserted.
        auto row = l.rows.find(rowInst);
        if (def && def->persistRows) {
            InsertRowLocked(list, listInst, rowInst, values, true);
        } else if (row != l.rows.end() && row->second.listInst == listInst) {
            for (const auto& v : values)
                row->second.values[v.first] = v.second;
            row->second.stored = true;
        } else {
            l.saved[rowInst] = SavedRow_t{listInst, std::move(values)};
        }
    }
}

void CEngineCore::ResetSettings()
{
    std::lock_guard<std::mutex> p(m_PersistLock);
    // Nothing is saved any more: the next start begins from the defaults.
    m_PersistOff = true;
    m_Journal->Disable();
    size_t removed = 0;
    ZQ::CDirectory dir;
    if (dir.Open(m_SaveDir))
        for (std::string name = dir.GetNextFile(); !name.empty(); name = dir.GetNextFile())
            if (ZQ::CFs::DelFile(SavePath(name)))
                ++removed;
    EngineLog().notice("settings reset: %zu saved files deleted; defaults apply at the next start", removed);
}

} // namespace TRM
