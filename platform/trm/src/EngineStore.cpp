// The store: groups, lists and rows, direct writes and registrations.

#include "EngineCore.h"

#include <log4cpp/Category.hh>

#include <algorithm>

namespace TRM {

namespace {

// An instance is a prefix of itself: .1 starts .1 and .1.5, but .1.2 does not start .1. The length
// is tested first because std::equal would read past the end of a shorter oid.
bool IsPrefixOf(const COid& prefix, const COid& oid)
{
    return prefix.GetDigitCount() <= oid.GetDigitCount() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

// Removes all equal elements and keeps the order of the others. The value must not be a reference
// into items, since std::remove moves elements while it still compares with it.
template <typename T>
void EraseValue(std::vector<T>& items, const T& value)
{
    items.erase(std::remove(items.begin(), items.end(), value), items.end());
}

} // namespace

// ---- helpers (m_Lock held) ----

CEngineCore::Values_t CEngineCore::DefaultsOf(const std::string& container) const
{
    auto it = m_Defaults.find(container);
    return it == m_Defaults.end() ? Values_t() : it->second;
}

// An entry in m_Lists is not enough: RegRowHandler makes one before the list is created. The list
// exists once it has a list instance.
bool CEngineCore::ListExistsLocked(const std::string& list) const
{
    auto it = m_Lists.find(list);
    return it != m_Lists.end() && !it->second.instOrder.empty();
}

// For a list variable the instance is that of a row, not of a list instance.
bool CEngineCore::InstanceExistsLocked(const VarDef_t& def, const COid& inst) const
{
    if (def.inList) {
        auto it = m_Lists.find(def.container);
        return it != m_Lists.end() && it->second.rows.count(inst) != 0;
    }
    auto it = m_Groups.find(def.container);
    return it != m_Groups.end() && it->second.insts.count(inst) != 0;
}

// The pointer leads into the store, so use or copy it before m_Lock is released. Null means that
// the instance or the value is missing; an empty text is a value.
const std::string* CEngineCore::FindValueLocked(const VarDef_t& def, const COid& inst) const
{
    const Values_t* values = nullptr;
    if (def.inList) {
        auto list = m_Lists.find(def.container);
        if (list == m_Lists.end())
            return nullptr;
        auto row = list->second.rows.find(inst);
        if (row == list->second.rows.end())
            return nullptr;
        values = &row->second.values;
    } else {
        auto group = m_Groups.find(def.container);
        if (group == m_Groups.end())
            return nullptr;
        auto gi = group->second.insts.find(inst);
        if (gi == group->second.insts.end())
            return nullptr;
        values = &gi->second.values;
    }
    auto it = values->find(def.label);
    return it == values->end() ? nullptr : &it->second;
}

// The instances come in the order they were added, not sorted. Null means the container has no
// entry at all; an empty vector is possible too. As with FindValueLocked, the result holds only
// under m_Lock.
const std::vector<COid>* CEngineCore::InstancesLocked(const VarDef_t& def) const
{
    if (def.inList) {
        auto it = m_Lists.find(def.container);
        return it == m_Lists.end() ? nullptr : &it->second.rowOrder;
    }
    auto it = m_Groups.find(def.container);
    return it == m_Groups.end() ? nullptr : &it->second.order;
}

COid CEngineCore::ListInstForLocked(const List_t& list, const COid& rowInst) const
{
    // The longest list instance that starts the row's instance, else ".0",
    // else the first list instance.
    const COid* best = nullptr;
    // With list instances .0, .1 and .1.2, row .1.2.5 goes to .1.2, row .1.7 to .1 and row .9 to
    // .0.
    for (const auto& li : list.instOrder)
        if (IsPrefixOf(li, rowInst) && (!best || li.GetDigitCount() > best->GetDigitCount()))
            best = &li;
    if (best)
        return *best;
    if (list.insts.count(COid(0)))
        return COid(0);
    return list.instOrder.empty() ? COid(0) : list.instOrder.front();
}

// Finds the handler to ask for a variable: that of the instance itself, else the first one found
// in creation order among the other instances of the container. Null when none has a handler, as
// can happen after UnregHandler.
ITrmHandler* CEngineCore::OwnerLocked(const VarDef_t& def, const COid& inst) const
{
    if (def.inList) {
        auto it = m_Lists.find(def.container);
        if (it == m_Lists.end())
            return nullptr;
        const List_t& list = it->second;
        auto row = list.rows.find(inst);
        // A row that is not in the list is treated as if it were to be inserted now, with the same
        // choice of list instance as StoreLocked makes.
        const COid listInst = row != list.rows.end() ? row->second.listInst : ListInstForLocked(list, inst);
        auto li = list.insts.find(listInst);
        if (li != list.insts.end() && li->second)
            return li->second;
        // at() does not throw here: instOrder and insts are filled together, and UnregHandler sets
        // a handler to null but keeps the entry.
        for (const auto& other : list.instOrder)
            if (ITrmHandler* h = list.insts.at(other))
                return h;
        return nullptr;
    }
    auto it = m_Groups.find(def.container);
    if (it == m_Groups.end())
        return nullptr;
    const Group_t& group = it->second;
    auto gi = group.insts.find(inst);
    if (gi != group.insts.end() && gi->second.handler)
        return gi->second.handler;
    for (const auto& other : group.order)
        if (ITrmHandler* h = group.insts.at(other).handler)
            return h;
    return nullptr;
}

// Changes the store only. The caller passes the result to QueueChangeLocked under the same lock
// and to Persist after releasing it. A missing row is made on the way, but a missing group
// instance is not: stored then stays false.
CEngineCore::StoreResult_t CEngineCore::StoreLocked(const VarDef_t& def, const COid& inst, const std::string& given)
{
    // A secret never stays in the store.
    const std::string text = def.secret ? std::string() : given;
    StoreResult_t result;
    Values_t* values = nullptr;
    Row_t* row = nullptr;
    List_t* list = nullptr;
    if (def.inList) {
        auto l = m_Lists.find(def.container);
        if (l == m_Lists.end() || l->second.instOrder.empty())
            return result;
        list = &l->second;
        auto found = list->rows.find(inst);
        if (found != list->rows.end())
            row = &found->second;
        else
            InsertRowLocked(def.container, ListInstForLocked(*list, inst), inst, Values_t(), false, &row);
        // A row made just now already holds its defaults and any settings kept aside for it, so
        // the write below is compared with those.
        values = &row->values;
    } else {
        auto group = m_Groups.find(def.container);
        if (group == m_Groups.end())
            return result;
        auto gi = group->second.insts.find(inst);
        if (gi == group->second.insts.end())
            return result;
        values = &gi->second.values;
    }
    result.stored = true;
    auto it = values->find(def.label);
    // A label without a value counts as changed even when the new text is empty; old then stays
    // empty.
    if (it == values->end()) {
        values->emplace(def.label, text);
        result.changed = true;
    } else {
        result.old = it->second;
        result.changed = it->second != text;
        it->second = text;
    }
    // A group is saved only on a change. A row is also saved on its first write without one: with
    // default "5", writing "5" leaves changed false but still puts the row in the file.
    if (def.persist && !def.inList && result.changed) {
        result.persist.kind = PersistTarget_t::GROUP;
        result.persist.container = def.container;
        result.persist.inst = inst;
    } else if (def.persist && row && (result.changed || !IsSavedRowLocked(def.container, *row))) {
        // A row's settings are saved once one is written, whoever made the row.
        row->stored = true;
        // stored must be set before this call, since the target stays NONE for a row that does not
        // count as saved.
        result.persist = RowPersistTargetLocked(def.container, *list, *row);
    }
    return result;
}

// Values are laid over each other: defaults, then the given ones, then saved settings. With
// default 1, given 2 and saved 3 the row gets 3. Inserting an existing row resets its other values
// in the same way. The result is true only when the row's file no longer matches and must be
// written.
bool CEngineCore::InsertRowLocked(const std::string& list, const COid& listInst, const COid& rowInst,
                                  const Values_t& values, bool clientMade, Row_t** made)
{
    List_t& l = m_Lists[list];
    Values_t rowValues = DefaultsOf(list);
    for (const auto& v : values)
        rowValues[v.first] = v.second;
    // One search finds the row or the place of a new one (rows mostly come
    // in order: a new one goes last).
    auto it = l.rows.lower_bound(rowInst);
    // lower_bound gives the first key that is not less than rowInst, so it is the row itself
    // unless rowInst is less than it.
    const bool exists = it != l.rows.end() && !(rowInst < it->first);
    // Saved settings are what was last chosen: they replace the given values.
    auto saved = l.saved.find(rowInst);
    bool stored = false;
    Values_t before;
    // The row's current settings are taken before its values are replaced further down. Otherwise
    // a second insert would bring back the defaults.
    if (exists && IsSavedRowLocked(list, it->second)) {
        stored = true;
        before = PersistedOf(list, it->second.values);
    } else if (!exists && saved != l.saved.end() && saved->second.listInst == listInst) {
        stored = true;
        before = std::move(saved->second.values);
        l.saved.erase(saved);
    }
    for (const auto& v : before)
        rowValues[v.first] = v.second;
    // Must be worked out before rowValues is moved away. It is true when the insert adds a
    // persisted value the file lacks: saved {A} and a default for B give {A, B}. A row that is not
    // saved gives false.
    const bool changed = stored && PersistedOf(list, rowValues) != before;
    if (!exists) {
        l.rowOrder.push_back(rowInst);
        // Each new row goes into both rows and rowOrder; readers use at() on rows with what
        // rowOrder lists. The hint is still valid, as only l.saved was changed since the search.
        it = l.rows.emplace_hint(it, rowInst, Row_t{listInst, clientMade, std::move(rowValues), stored});
    } else {
        it->second.listInst = listInst;
        // Once made by a client, a row stays client-made when a handler inserts it again;
        // IsSavedRowLocked depends on this. The stored flag of an existing row is left alone too.
        it->second.clientMade = it->second.clientMade || clientMade;
        it->second.values = std::move(rowValues);
    }
    // Points at the row in the map, so it holds until the row is erased.
    if (made)
        *made = &it->second;
    return changed;
}

// Sets persist only when the row was in a file and leaves it untouched otherwise. The file is
// written later by the caller, from a store that no longer has the row.
bool CEngineCore::RemoveRowLocked(const std::string& list, const COid& rowInst, PersistTarget_t& persist)
{
    auto it = m_Lists.find(list);
    if (it == m_Lists.end())
        return false;
    List_t& l = it->second;
    auto row = l.rows.find(rowInst);
    if (row == l.rows.end())
        return false;
    // The row's saved settings go with it.
    const PersistTarget_t target = RowPersistTargetLocked(list, rowInst);
    if (target.kind != PersistTarget_t::NONE)
        persist = target;
    l.rows.erase(row);
    EraseValue(l.rowOrder, rowInst);
    return true;
}

// Gives the handlers of one role in the order they were registered, each once. It also works for a
// row that is not in the list, where only the registered instance can decide.
std::vector<ITrmHandler*> CEngineCore::RowHandlersLocked(RowRole_e role, const std::string& list,
                                                        const COid& rowInst) const
{
    std::vector<ITrmHandler*> handlers;
    auto it = m_Lists.find(list);
    if (it == m_Lists.end())
        return handlers;
    const List_t& l = it->second;
    auto row = l.rows.find(rowInst);
    for (const auto& rh : l.rowHandlers) {
        if (rh.role != role)
            continue;
        // A registration for .0 covers all rows. One for .1 covers row .1.4 by its prefix, and one
        // for .2 covers row .7 if that row was inserted under .2.
        const bool covers = rh.listInst == COid(0) || IsPrefixOf(rh.listInst, rowInst) ||
                            (row != l.rows.end() && row->second.listInst == rh.listInst);
        if (covers && std::find(handlers.begin(), handlers.end(), rh.handler) == handlers.end())
            handlers.push_back(rh.handler);
    }
    return handlers;
}

// The list instance does not matter here: one registration in the role anywhere in the list is
// enough.
bool CEngineCore::IsRowHandlerLocked(RowRole_e role, const std::string& list, ITrmHandler* handler) const
{
    auto it = m_Lists.find(list);
    if (it == m_Lists.end())
        return false;
    for (const auto& rh : it->second.rowHandlers)
        if (rh.role == role && rh.handler == handler)
            return true;
    return false;
}

void CEngineCore::QueueChangeLocked(const VarDef_t& def, const COid& inst, const StoreResult_t& result,
                                    const std::string& text, const CParam& value, bool notify)
{
    // Queued under the store lock, so that followers see the changes of a
    // variable in the order they were stored.
    if (!result.changed)
        return;
    Event_t event;
    // notify only silences the followers. A label used in a condition is still posted, so that
    // conditions see the change.
    event.followers = notify && HasFollowersLocked(def.label);
    event.condition = IsConditionLabel(def.label);
    if (!event.followers && !event.condition)
        return;
    event.label = def.label;
    event.inst = inst;
    event.oldText = result.old;
    // A secret is passed on as "", as it is stored.
    event.newText = def.secret ? std::string() : text;
    // The typed value is passed on when there is one; otherwise the event carries the new text as
    // its value.
    event.value = def.secret || value.IsNull() ? CParam(event.newText) : value;
    Post(std::move(event));
}

// ---- structure ----

CRet CEngineCore::CreateGroup(const std::string& group, const COid& inst, ITrmHandler* handler)
{
    // Creating an instance that exists succeeds and keeps its values; a handler that is not null
    // replaces the old one.
    const ContainerDef_t* def = m_Model.FindContainer(group);
    if (!def || def->isList) {
        EngineLog().error("CreateGroup: %s is not a group of the model", group.c_str());
        return CRet::Fail("Unknown group %s", group.c_str());
    }
    {
        // The lock is released at the end of this block so that the file is not read while other
        // threads wait for the store.
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Groups.find(group);
        if (it != m_Groups.end()) {
            auto gi = it->second.insts.find(inst);
            if (gi != it->second.insts.end()) {
                if (handler)
                    gi->second.handler = handler;
                return CRet::Ok();
            }
        }
    }
    // The file is read before the instance exists, so nobody writes it meanwhile.
    const CParam saved = LoadSaved(group + inst.OidStr());
    // Saved values go over the defaults one by one, so a value that is refused costs only itself
    // and its default stays. The file name, group plus instance, is the one Record writes.
    Values_t values = DefaultsOf(group);
    for (const auto& label : saved.GetMemberNames()) {
        const VarDef_t* var = m_Model.FindVar(label);
        if (var && var->container == group && var->persist && !var->allowed.Allows(saved[label].ToString()))
            EngineLog().warn("%s%s: saved value of %s is not one it takes (%s); not used", group.c_str(),
                             inst.OidStr().c_str(), label.c_str(), var->allowed.Describe().c_str());
        else if (var && var->container == group && var->persist)
            values[label] = saved[label].ToString();
        else
            EngineLog().debug("%s%s: saved value of %s ignored (not a persisted setting)", group.c_str(),
                              inst.OidStr().c_str(), label.c_str());
    }
    std::lock_guard<std::mutex> g(m_Lock);
    Group_t& gr = m_Groups[group];
    // Checked again because another thread may have created the instance while the file was read.
    // Its values then stay, and those prepared here are dropped.
    if (!gr.insts.count(inst)) {
        gr.order.push_back(inst);
        gr.insts.emplace(inst, GroupInst_t{handler, std::move(values)});
    } else if (handler) {
        gr.insts[inst].handler = handler;
    }
    return CRet::Ok();
}

CRet CEngineCore::CreateList(const std::string& list, const COid& listInst, ITrmHandler* handler,
                             ITrmHandler* rowHandler)
{
    const ContainerDef_t* def = m_Model.FindContainer(list);
    if (!def || !def->isList) {
        EngineLog().error("CreateList: %s is not a list of the model", list.c_str());
        return CRet::Fail("Unknown list %s", list.c_str());
    }
    const CParam saved = LoadSaved(list + listInst.OidStr());
    std::lock_guard<std::mutex> g(m_Lock);
    List_t& l = m_Lists[list];
    if (!l.insts.count(listInst)) {
        l.instOrder.push_back(listInst);
        l.insts[listInst] = handler;
        // Done only when the list instance is new. Later the store may be ahead of the file, and
        // restoring it again would bring back old settings.
        RestoreRowsLocked(list, listInst, saved);
    } else if (handler) {
        l.insts[listInst] = handler;
    }
    // Not tested for a duplicate, unlike RegRowHandler; RowHandlersLocked still lists the handler
    // once, and UnregHandler removes all its entries.
    if (rowHandler)
        l.rowHandlers.push_back(RowHandler_t{ROLE_RECORD, listInst, rowHandler});
    return CRet::Ok();
}

CRet CEngineCore::InsertRow(const std::string& list, const COid& listInst, const COid& rowInst,
                            const CParam& rowValues)
{
    const ContainerDef_t* def = m_Model.FindContainer(list);
    if (!def || !def->isList)
        return CRet::Fail("Unknown list %s", list.c_str());
    Values_t values;
    for (const auto& label : rowValues.GetMemberNames()) {
        // Labels of other containers are left out and do not make the insert fail.
        const VarDef_t* var = m_Model.FindVar(label);
        if (var && var->container == list)
            values[label] = rowValues[label].ToString();
        else
            EngineLog().debug("InsertRow %s%s: %s is not a variable of the list", list.c_str(),
                              rowInst.OidStr().c_str(), label.c_str());
    }
    PersistTarget_t persist;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Tested first because InsertRowLocked would make an entry for an unknown list. The list
        // instance itself is not tested; without it the row is not written to a file.
        if (!ListExistsLocked(list))
            return CRet::Fail("List %s does not exist", list.c_str());
        if (InsertRowLocked(list, listInst, rowInst, values, false))
            persist = RowPersistTargetLocked(list, rowInst);
    }
    // Called after m_Lock is released: Persist may reach Record, which takes m_PersistLock and
    // then m_Lock, so calling it under the lock would deadlock.
    Persist(persist);
    return CRet::Ok();
}

CRet CEngineCore::RemoveRow(const std::string& list, const COid& rowInst)
{
    PersistTarget_t persist;
    bool removed;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        removed = RemoveRowLocked(list, rowInst, persist);
    }
    if (!removed)
        return CRet::Fail("Row %s of %s does not exist", rowInst.OidStr().c_str(), list.c_str());
    // For a row that was not saved the target is still NONE, and Persist returns at once.
    Persist(persist);
    return CRet::Ok();
}

CRet CEngineCore::RemoveAllRows(const std::string& list, const COid& listInst)
{
    // The rows of one list instance share one file.
    PersistTarget_t persist;
    {
        // A list instance without rows is no error; only an unknown list fails. Settings kept
        // aside for rows that are not in the list are not touched and stay in the file.
        std::lock_guard<std::mutex> g(m_Lock);
        auto it = m_Lists.find(list);
        if (it == m_Lists.end())
            return CRet::Fail("List %s does not exist", list.c_str());
        // One pass over the rows: removing them one by one would search the
        // order for each.
        List_t& l = it->second;
        std::vector<COid> kept;
        kept.reserve(l.rowOrder.size());
        for (auto& rowInst : l.rowOrder) {
            auto row = l.rows.find(rowInst);
            if (row == l.rows.end())
                continue;
            if (row->second.listInst != listInst) {
                // Moving leaves an empty shell in rowOrder, which is fine because the whole vector
                // is replaced below. The row was looked up and compared before the move.
                kept.push_back(std::move(rowInst));
                continue;
            }
            // Taken before the erase, since it reads the row. This overload uses the list and row
            // already found.
            const PersistTarget_t target = RowPersistTargetLocked(list, l, row->second);
            if (target.kind != PersistTarget_t::NONE)
                persist = target;
            l.rows.erase(row);
        }
        l.rowOrder = std::move(kept);
    }
    Persist(persist);
    return CRet::Ok();
}

// ---- direct writes ----

CRet CEngineCore::UpdateVar(const std::string& label, const COid& inst, const std::string& text,
                            const CParam& value, bool notify)
{
    NoteThreadUse("UpdateVar");
    const VarDef_t* def = m_Model.FindVar(label);
    if (!def) {
        EngineLog().debug("UpdateVar: %s is not in the model", label.c_str());
        return CRet::Fail("Unknown variable %s", label.c_str());
    }
    // The text is what gets stored; value only travels with the event. A failed store returns
    // before anything is queued or saved.
    StoreResult_t result;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        result = StoreLocked(*def, inst, text);
        if (!result.stored) {
            EngineLog().debug("UpdateVar: %s%s has no group or list", label.c_str(), inst.OidStr().c_str());
            return CRet::Fail("%s%s does not exist", label.c_str(), inst.OidStr().c_str());
        }
        QueueChangeLocked(*def, inst, result, text, value, notify);
    }
    // Outside m_Lock, as in InsertRow. On a thread other than the engine's this can wait until the
    // journal record is durable.
    Persist(result.persist);
    return CRet::Ok();
}

// ---- registrations ----

void CEngineCore::RegRowHandler(RowRole_e role, const std::string& list, const COid& listInst,
                                ITrmHandler* handler)
{
    if (!handler)
        return;
    std::lock_guard<std::mutex> g(m_Lock);
    // Makes the entry when the list is not created yet, so handlers can register first. CreateList
    // later finds the entry and keeps them.
    List_t& l = m_Lists[list];
    for (const auto& rh : l.rowHandlers)
        if (rh.role == role && rh.listInst == listInst && rh.handler == handler)
            return;
    l.rowHandlers.push_back(RowHandler_t{role, listInst, handler});
}

void CEngineCore::RegOpDependencyValidator(ITrmHandler* handler, const std::string& list)
{
    if (!handler)
        return;
    std::lock_guard<std::mutex> g(m_Lock);
    // The pair counts: one handler can be registered for several lists, but once for each.
    for (const auto& v : m_OpDepValidators)
        if (v.handler == handler && v.list == list)
            return;
    m_OpDepValidators.push_back(OpDepValidator_t{handler, list});
}

void CEngineCore::RegTrmEventHandler(ITrmHandler* handler)
{
    // A null or already registered handler is ignored; the order of registration is kept.
    std::lock_guard<std::mutex> g(m_Lock);
    if (handler && std::find(m_EventHandlers.begin(), m_EventHandlers.end(), handler) == m_EventHandlers.end())
        m_EventHandlers.push_back(handler);
}

void CEngineCore::UnregTrmEventHandler(ITrmHandler* handler)
{
    // A unique_lock because WaitForCallsLocked takes the lock object. The handler is removed
    // first, so its entry is gone before the wait begins. Its other registrations stay.
    std::unique_lock<std::mutex> g(m_Lock);
    EraseValue(m_EventHandlers, handler);
    WaitForCallsLocked(g, handler);
}

// Removes the handler everywhere but keeps the groups, lists, rows and their values. Instances it
// owned get a null handler, and OwnerLocked then falls back to another handler of the same
// container.
void CEngineCore::UnregHandler(ITrmHandler* handler)
{
    if (!handler)
        return;
    std::unique_lock<std::mutex> g(m_Lock);
    for (auto& group : m_Groups)
        for (auto& gi : group.second.insts)
            if (gi.second.handler == handler)
                gi.second.handler = nullptr;
    for (auto& list : m_Lists) {
        for (auto& li : list.second.insts)
            if (li.second == handler)
                li.second = nullptr;
        auto& rh = list.second.rowHandlers;
        rh.erase(std::remove_if(rh.begin(), rh.end(), [&](const RowHandler_t& r) { return r.handler == handler; }),
                 rh.end());
    }
    m_OpDepValidators.erase(std::remove_if(m_OpDepValidators.begin(), m_OpDepValidators.end(),
                                           [&](const OpDepValidator_t& v) { return v.handler == handler; }),
                            m_OpDepValidators.end());
    EraseValue(m_EventHandlers, handler);
    // Comes last: with all registrations gone under this lock, a new lookup no longer finds the
    // handler. Waiting earlier would leave it open to further calls.
    WaitForCallsLocked(g, handler);
}

} // namespace TRM
