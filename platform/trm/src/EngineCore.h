#pragma once
// The data engine's core, shared by CDataEngine and CServerDataEngine: the
// store of variables with the structure of groups and lists, the handlers and
// followers, the engine thread with its queue, and the persisted settings.
//
// Locks, always taken in this order: m_PersistLock (snapshots reach the
// journal in the order they were taken), m_Lock (the store, registrations,
// callbacks in progress), m_QLock (the engine queue). No callback into a
// component runs with any of them held.
//
// Persisted settings go to the journal (Journal.h): a transaction's changes
// as one record, after its last step; the client's thread, never the engine
// thread, waits until the record is on the disk.

#include "trm/DataEngine.h"
#include "trm/Wildcard.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log4cpp {
class Category;
}
namespace ZQ {
class CThread;
}

namespace TRM {

class CJournal;

log4cpp::Category& EngineLog();

// A read pattern (see CDataEngine::GetVars) against one variable instance.
bool MatchVarPattern(const CModel& model, const std::string& pattern, const std::string& label, const COid& inst);

// A condition variable: its label ends in "Cond"; its changes are logged
// through the functor "quorlin.logmsg.<label>".
bool IsConditionLabel(const std::string& label);

// The row-status variable of a list: clients create and destroy its rows
// through it.
bool IsRowStatusVar(const VarDef_t& def);

class CEngineCore {
public:
    enum RowRole_e { ROLE_RECORD, ROLE_CREATE, ROLE_DESTROY };

    CEngineCore(const CModel& model, const std::string& saveDir);
    ~CEngineCore();
    CEngineCore(const CEngineCore&) = delete;
    CEngineCore& operator=(const CEngineCore&) = delete;

    // Lifecycle (EngineCore.cpp).
    void Start(CServerDataEngine& engine);
    void Stop();
    void Flush();
    void AttachThread();
    void DetachThread();
    const CModel& Model() const { return m_Model; }

    // Reads (EngineRead.cpp).
    CRet GetVar(const std::string& label, const COid& inst);
    CRet GetVars(const std::vector<std::string>& patterns, const std::string* value = nullptr);
    CRet GetObjectVars(const CParam& names);

    // Structure and direct writes (EngineStore.cpp).
    CRet CreateGroup(const std::string& group, const COid& inst, ITrmHandler* handler);
    CRet CreateList(const std::string& list, const COid& listInst, ITrmHandler* handler, ITrmHandler* rowHandler);
    CRet InsertRow(const std::string& list, const COid& listInst, const COid& rowInst, const CParam& rowValues);
    CRet RemoveRow(const std::string& list, const COid& rowInst);
    CRet RemoveAllRows(const std::string& list, const COid& listInst);
    CRet UpdateVar(const std::string& label, const COid& inst, const std::string& text, const CParam& value,
                   bool notify);

    // Registrations (EngineStore.cpp).
    void RegRowHandler(RowRole_e role, const std::string& list, const COid& listInst, ITrmHandler* handler);
    // list: the validator runs only for transactions that touch a variable
    // of that list; empty: for every transaction.
    void RegOpDependencyValidator(ITrmHandler* handler, const std::string& list);
    void RegTrmEventHandler(ITrmHandler* handler);
    void UnregTrmEventHandler(ITrmHandler* handler);
    void UnregHandler(ITrmHandler* handler);

    // Transactions (EngineTxn.cpp). here: the calling thread may run it in
    // the engine's turn (CServerDataEngine::ExecuteTransactionHere).
    // durable: the caller does not wait for the disk (see
    // CServerDataEngine::ExecuteTransactionHere); *pending tells it whether
    // (*durable)() is to come.
    CRet ExecuteTransaction(CTxnS& txn, bool here, const std::function<void()>* durable = nullptr,
                            bool* pending = nullptr);

    // Following and events (EngineDispatch.cpp).
    bool Subscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern);
    bool Unsubscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern);
    void UnsubscribeAll(IManagedEventSink* sink);
    CRet RaiseSysEvent(const std::string& name, const COid& inst, const CParam& value);
    CParam GetSysEvents() const;

    // Persistence (EnginePersist.cpp).
    void ResetSettings();

private:
    using Values_t = std::map<std::string, std::string>; // label -> value text

    struct GroupInst_t {
        ITrmHandler* handler = nullptr;
        Values_t values;
    };
    struct Group_t {
        std::vector<COid> order; // instances in creation order
        std::map<COid, GroupInst_t> insts;
    };
    struct Row_t {
        COid listInst;           // the list instance the row belongs to
        bool clientMade = false; // created by a client's transaction
        Values_t values;
        bool stored = false;     // its persisted settings are saved (one was written)
    };
    // The saved settings of a row that is not in the list (yet).
    struct SavedRow_t {
        COid listInst;
        Values_t values;
    };
    struct RowHandler_t {
        RowRole_e role;
        COid listInst;
        ITrmHandler* handler;
    };
    struct List_t {
        std::vector<COid> instOrder;
        std::map<COid, ITrmHandler*> insts; // list instance -> owner
        std::vector<COid> rowOrder;         // rows in insertion order
        std::map<COid, Row_t> rows;
        std::map<COid, SavedRow_t> saved; // row -> saved settings, rows not in the list
        std::vector<RowHandler_t> rowHandlers;
    };
    struct OpDepValidator_t {
        ITrmHandler* handler;
        std::string list; // "" for every transaction
    };
    struct Sub_t {
        uint64_t id;
        IManagedEventSink* sink;
        std::string pattern;
    };
    struct Call_t {
        const void* object;
        std::thread::id thread;
    };
    // The file a stored value goes to.
    struct PersistTarget_t {
        enum Kind_e { NONE, GROUP, LIST } kind = NONE;
        std::string container;
        COid inst; // group instance or list instance
    };
    struct StoreResult_t {
        bool stored = false;
        bool changed = false; // no value before, or a different text
        std::string old;      // "" when there was no value
        PersistTarget_t persist;
    };
    // Work for the engine thread: a value change to deliver, or a task.
    struct Event_t {
        std::string label;
        COid inst;
        std::string oldText;
        std::string newText;
        CParam value;
        bool followers = false;
        bool condition = false;
        std::function<void()> task;
    };
    // An operation of a transaction that was carried out, for its followers.
    struct Done_t {
        size_t index;
        std::string old;
        bool changed;
    };
    // Marks a callback into an object in progress on this thread until destroyed.
    class CallScope {
    public:
        CallScope(CEngineCore& core, const void* object) : m_Core(core), m_Object(object) {}
        ~CallScope() { m_Core.EndCall(m_Object); }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        CEngineCore& m_Core;
        const void* m_Object;
    };

    // Callbacks in progress (EngineCore.cpp).
    void BeginCallLocked(const void* object);
    void EndCall(const void* object);
    void WaitForCallsLocked(std::unique_lock<std::mutex>& lock, const void* object);
    // Begins a callback into the object when registered() (called with m_Lock
    // held) says it is still registered.
    template <typename Pred>
    bool EnterIf(const void* object, Pred registered)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!registered())
            return false;
        BeginCallLocked(object);
        return true;
    }
    bool IsEngineThread() const;
    void NoteThreadUse(const char* what) const;

    // The engine queue (EngineCore.cpp).
    bool Post(Event_t&& event);
    bool EngineBody();
    // The engine's turn for the calling thread, when nothing is queued or
    // running; the thread counts as the engine thread until EndTurn.
    bool TakeTurn();
    void EndTurn();

    // Store helpers, m_Lock held (EngineStore.cpp).
    Values_t DefaultsOf(const std::string& container) const;
    const std::string* FindValueLocked(const VarDef_t& def, const COid& inst) const;
    bool InstanceExistsLocked(const VarDef_t& def, const COid& inst) const;
    bool ListExistsLocked(const std::string& list) const;
    const std::vector<COid>* InstancesLocked(const VarDef_t& def) const;
    COid ListInstForLocked(const List_t& list, const COid& rowInst) const;
    ITrmHandler* OwnerLocked(const VarDef_t& def, const COid& inst) const;
    StoreResult_t StoreLocked(const VarDef_t& def, const COid& inst, const std::string& text);
    // True when the row's saved settings changed; *made (when given) is the row.
    bool InsertRowLocked(const std::string& list, const COid& listInst, const COid& rowInst, const Values_t& values,
                         bool clientMade, Row_t** made = nullptr);
    bool RemoveRowLocked(const std::string& list, const COid& rowInst, PersistTarget_t& persist);
    std::vector<ITrmHandler*> RowHandlersLocked(RowRole_e role, const std::string& list, const COid& rowInst) const;
    bool IsRowHandlerLocked(RowRole_e role, const std::string& list, ITrmHandler* handler) const;
    void QueueChangeLocked(const VarDef_t& def, const COid& inst, const StoreResult_t& result,
                           const std::string& text, const CParam& value, bool notify);

    // Reads (EngineRead.cpp).
    struct ReadItem_t {
        const VarDef_t* def;
        COid inst;
        bool has;
        std::string text;
        size_t group; // the object of GetObjectVars the item belongs to
    };
    // value: only instances with this value text (volatile ones are checked later).
    void CollectLocked(const std::string& pattern, const std::string* value, std::vector<ReadItem_t>& items) const;
    void CollectInstanceLocked(const VarDef_t& def, const COid& inst, size_t group, std::vector<ReadItem_t>& items,
                               const std::string* value = nullptr) const;
    void ResolveVolatile(std::vector<ReadItem_t>& items);
    bool ReadVolatile(const VarDef_t& def, const COid& inst, std::string& text);

    // Transactions (EngineTxn.cpp). RunTxn gives the number of the journal
    // record that holds its persisted changes (0: none); GuardedTxn turns an
    // exception of a callback into a failure.
    CRet RunTxn(CTxnS& txn, uint64_t& record);
    CRet GuardedTxn(CTxnS& txn, uint64_t& record);
    // The caller of a transaction whose record this is waits until it is
    // durable, or, with durable, is told whether it is to wait for the call.
    void AwaitRecord(uint64_t record, const std::function<void()>* durable, bool* pending);
    CRet RunTxnSteps(CTxnS& txn);
    // The rows the transaction's row-status operations create, (list, row),
    // each with the indices of its data: the other operations on the row.
    // defs: the operations' variables, looked up by the caller.
    using NewRows_t = std::map<std::pair<std::string, COid>, std::vector<size_t>>;
    NewRows_t RowsCreatedBy(const CTxnS& txn, const std::vector<const VarDef_t*>& defs) const;
    // The instances of list variables that the operations write and that
    // are no rows yet, per list (an instance as often as it is written; the
    // operations' own).
    using NewInsts_t = std::map<std::string, std::vector<const COid*>>;
    // Checks the operation on def (its variable, found) and notes a new row's instance in added.
    CRet CheckOpLocked(const CTxnS& txn, size_t index, const VarDef_t* def, const NewRows_t& created,
                       NewInsts_t& added) const;
    CRet CheckRowBoundsLocked(NewInsts_t& added) const;
    // defs: the variables of the operations the transaction came with.
    CRet RunValidators(CTxnS& txn, const std::vector<const VarDef_t*>& defs);
    bool TxnTouchesList(const CTxnS& txn, const std::vector<const VarDef_t*>& defs, const std::string& list) const;
    void ExecuteOwner(const VarDef_t& def, COpS& op, CTxnS& txn);
    CRet CreateRow(CTxnS& txn, size_t index, const std::vector<size_t>& dataOps, std::vector<Done_t>& done);
    CRet DestroyRow(CTxnS& txn, size_t index);

    // Deliveries (EngineDispatch.cpp).
    void Deliver(const std::string& label, const COid& inst, const std::string& oldText, const std::string& newText,
                 const CParam& value);
    void RunCondition(const std::string& label, const COid& inst, const std::string& text);
    void RaiseTrmEvent(ITrmHandler::TrmEvent_e event);
    bool HasFollowersLocked(const std::string& label) const;

    // Persistence (EnginePersist.cpp).
    std::string SavePath(const std::string& fileName) const;
    CParam LoadSaved(const std::string& fileName) const;
    // Saves the target's settings: collected for the transaction on the
    // engine thread, else one record, waited for off the engine thread.
    void Persist(const PersistTarget_t& target);
    // One journal record with the targets' settings; its number (0: none).
    uint64_t Record(const std::vector<PersistTarget_t>& targets);
    bool SnapshotLocked(const PersistTarget_t& target, CParam& content) const;
    // The file's text, as SnapshotLocked's content serialized indented,
    // written without building the content.
    bool SnapshotTextLocked(const PersistTarget_t& target, std::string& text) const;
    Values_t PersistedOf(const std::string& container, const Values_t& values) const;
    bool IsSavedRowLocked(const std::string& list, const Row_t& row) const;
    void RestoreRowsLocked(const std::string& list, const COid& listInst, const CParam& saved);
    PersistTarget_t RowPersistTargetLocked(const std::string& list, const COid& rowInst) const;
    PersistTarget_t RowPersistTargetLocked(const std::string& listName, const List_t& list, const Row_t& row) const;
    PersistTarget_t DropSavedRowLocked(const std::string& list, const COid& rowInst);

    const CModel m_Model;
    std::map<std::string, Values_t> m_Defaults; // container -> the defaults of its variables (set once)
    const std::string m_SaveDir;
    CServerDataEngine* m_Engine = nullptr;

    // The store, registrations and callbacks in progress.
    mutable std::mutex m_Lock;
    std::map<std::string, Group_t> m_Groups;
    std::map<std::string, List_t> m_Lists;
    std::map<std::string, std::vector<Sub_t>> m_Subs; // label -> followers
    uint64_t m_NextSubId = 1;
    std::vector<OpDepValidator_t> m_OpDepValidators;
    std::vector<ITrmHandler*> m_EventHandlers;
    std::vector<Call_t> m_Calls;
    std::condition_variable m_CallEnded;

    // The engine thread and its queue.
    std::unique_ptr<ZQ::CThread> m_Thread;
    mutable std::mutex m_QLock;
    std::condition_variable m_QChanged;
    std::deque<Event_t> m_Queue;
    bool m_Accepting = false; // the engine thread takes new work
    bool m_Busy = false;      // the engine thread works on an event, or a thread holds the turn
    int m_IdleWaiters = 0;    // threads in Flush or Stop

    // Persisted settings.
    std::mutex m_PersistLock;
    bool m_PersistOff = false; // after ResetSettings, until restart
    std::unique_ptr<CJournal> m_Journal;
    // The files the running transaction changes (engine thread only).
    std::vector<PersistTarget_t>* m_TxnTargets = nullptr;
    // The last record of the transactions the engine thread ran in its pass
    // for threads that sleep for them (engine thread only).
    uint64_t m_PassRecord = 0;

    // System events.
    mutable std::mutex m_EventsLock;
    std::deque<CParam> m_SysEvents;

    // Attached threads.
    std::mutex m_AttachLock;
    int m_Attached = 0;
};

} // namespace TRM
