// Persisted settings: one file per group instance ({label: text}) and one per
// list instance of a list whose client-made rows persist ({row: {label: text}}).

#include "EngineCore.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <filesystem>

namespace TRM {

namespace fs = std::filesystem;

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
    const std::string host = Sys::Path(path);
    std::error_code ec;
    if (!fs::exists(host, ec))
        return CParam();
    CParam saved;
    if (saved.DeserializeFile(path) && saved.IsObject())
        return saved;
    // Kept aside for inspection; the defaults apply.
    fs::rename(host, host + ".bad", ec);
    EngineLog().error("saved settings %s are damaged; moved to %s.bad, defaults used%s%s", path.c_str(),
                      fileName.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
    return CParam();
}

CEngineCore::PersistTarget_t CEngineCore::RowPersistTargetLocked(const std::string& list, const COid& rowInst) const
{
    PersistTarget_t target;
    const ContainerDef_t* def = m_Model.FindContainer(list);
    auto l = m_Lists.find(list);
    if (!def || !def->persistRows || l == m_Lists.end())
        return target;
    auto row = l->second.rows.find(rowInst);
    if (row == l->second.rows.end())
        return target;
    target.kind = PersistTarget_t::LIST;
    target.container = list;
    target.inst = row->second.listInst;
    return target;
}

bool CEngineCore::SnapshotLocked(const PersistTarget_t& target, CParam& content) const
{
    const ContainerDef_t* def = m_Model.FindContainer(target.container);
    if (!def)
        return false;
    auto persisted = [&](const std::string& label) {
        const VarDef_t* var = m_Model.FindVar(label);
        return var && var->container == target.container && var->persist;
    };
    content = CParam(CParam::TYPE_OBJECT);
    if (target.kind == PersistTarget_t::GROUP) {
        auto group = m_Groups.find(target.container);
        if (group == m_Groups.end() || !group->second.insts.count(target.inst))
            return false;
        const Values_t& values = group->second.insts.at(target.inst).values;
        for (const auto& label : def->labels) {
            auto v = values.find(label);
            if (v != values.end() && persisted(label))
                content[label] = v->second;
        }
        return true;
    }
    auto list = m_Lists.find(target.container);
    if (list == m_Lists.end())
        return false;
    for (const auto& rowInst : list->second.rowOrder) {
        const Row_t& row = list->second.rows.at(rowInst);
        if (!row.clientMade || row.listInst != target.inst)
            continue;
        CParam& saved = content[rowInst.OidStr()];
        saved = CParam(CParam::TYPE_OBJECT);
        for (const auto& label : def->labels) {
            auto v = row.values.find(label);
            if (v != row.values.end() && persisted(label))
                saved[label] = v->second;
        }
    }
    return true;
}

void CEngineCore::Persist(const PersistTarget_t& target)
{
    if (target.kind == PersistTarget_t::NONE)
        return;
    // Snapshot and write under one lock: the last file written holds the
    // latest values.
    std::lock_guard<std::mutex> p(m_PersistLock);
    if (m_PersistOff)
        return;
    CParam content;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!SnapshotLocked(target, content))
            return;
    }
    std::error_code ec;
    fs::create_directories(Sys::Path(m_SaveDir), ec);
    const std::string name = target.container + target.inst.OidStr();
    if (!content.SerializeToFile(SavePath(name)))
        EngineLog().error("cannot save the settings of %s", name.c_str());
}

void CEngineCore::RestoreRowsLocked(const std::string& list, const COid& listInst, const CParam& saved)
{
    for (const auto& key : saved.GetMemberNames()) {
        COid rowInst;
        const CParam& rowSaved = saved[key];
        if (!rowInst.Parse(key) || rowInst.IsEmpty() || !(rowSaved.IsObject() || rowSaved.IsNull())) {
            EngineLog().warn("saved rows of %s%s: entry %s ignored", list.c_str(), listInst.OidStr().c_str(),
                             key.c_str());
            continue;
        }
        Values_t values;
        for (const auto& label : rowSaved.GetMemberNames()) {
            const VarDef_t* var = m_Model.FindVar(label);
            if (var && var->container == list && var->persist)
                values[label] = rowSaved[label].ToString();
        }
        InsertRowLocked(list, listInst, rowInst, values, true);
    }
}

void CEngineCore::ResetSettings()
{
    std::lock_guard<std::mutex> p(m_PersistLock);
    // Nothing is saved any more: the next start begins from the defaults.
    m_PersistOff = true;
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(Sys::Path(m_SaveDir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_regular_file(fileEc) && fs::remove(it->path(), fileEc))
            ++removed;
    }
    EngineLog().notice("settings reset: %zu saved files deleted; defaults apply at the next start", removed);
}

} // namespace TRM
