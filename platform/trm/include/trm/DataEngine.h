#pragma once
// The data engine: every setting and status value of the server is a variable
// addressed by (label, instance). Components create their groups and lists,
// read and write variables, follow changes and own the operations that
// clients make on their variables.
//
// Threads: every call may come from any thread. Callbacks into components
// (ExecuteOp, row handlers, validators, HandleTrmEvent, HandleEvent, the
// condition functors) run one at a time, in order, and never with the
// engine's lock held, so callbacks may read and write variables. They run on
// the engine's own thread "TRM-Engine", except those of a transaction run
// with ExecuteTransactionHere, which may run on the calling thread while it
// holds the engine's turn. GetVolatileVal runs on the reading thread.
//
// Reads are made as a user (the server's own reads use "trm.server"); a read
// of a variable without a value fails and callers take their default.

#include "trm/Handler.h"
#include "trm/Model.h"
#include "trm/Oid.h"
#include "trm/Param.h"
#include "trm/Ret.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TRM {

class CEngineCore;

class CDataEngine {
public:
    virtual ~CDataEngine();

    // One variable: value = the value text (a string CParam).
    CRet GetVar(const std::string& user, const std::string& label, const COid& inst, bool flag = true) const;
    // "label.<instance digits>", e.g. "unitDarkMode.0".
    CRet GetVarByPath(const std::string& user, const std::string& path) const;

    // Patterns: "label" (every instance), "label.0" (one instance), or text
    // with '%' matching any run of characters, matched against
    // "label" + instance text ("alarmState.%", "ipmxinputState.1.%",
    // "networkadapterIndex%", "unit%").
    // value = {label: {instance: value}}, instances in row order; null when
    // no instance matches.
    CRet GetVars(const std::string& user, const std::vector<std::string>& patterns) const;
    // As GetVars, keeping only instances whose value text equals value; the
    // value is null when none does.
    CRet QueryVars(const std::string& user, const std::vector<std::string>& patterns,
                   const std::string& value) const;
    // names: an array of object names (or one name): a list ("IpmxOutput": all
    // its rows), a group ("VideoEncode": all its instances) or a group or list
    // instance ("Serial.1"). value = {name: {instance: {label: value}}}; a name
    // that does not exist has no member. inst and flag are accepted for
    // callers that pass them; every row of a list is returned.
    CRet GetObjectVars(const std::string& user, const CParam& names, const COid& inst = COid(),
                       bool flag = true) const;

    // Following: pattern ".0" (exact instance), ".%" or "%" (every instance),
    // or an instance text with '%'. Following the same (label, sink, pattern)
    // twice keeps one entry; an empty label follows nothing. Unsubscribe waits
    // for a delivery to the sink in progress on another thread.
    bool Subscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern);
    bool Unsubscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern);
    // Removes every subscription of the sink.
    void UnsubscribeAll(IManagedEventSink* sink);

    // Plain threads that use the engine bracket that use with these.
    void AttachThread();
    void DetachThread();

    // System events raised with RaiseSysEvent, oldest first:
    // [{"name", "inst", "value", "time"}] (the last 256).
    CParam GetSysEvents() const;

    const CModel& GetModel() const;

protected:
    explicit CDataEngine(std::shared_ptr<CEngineCore> core);
    std::shared_ptr<CEngineCore> m_Core;
};

class CServerDataEngine : public CDataEngine {
public:
    // The model is copied; settings are loaded from and saved to saveDir (a
    // board path, "/var/config/save/" by default).
    explicit CServerDataEngine(const CModel& model, const std::string& saveDir = "/var/config/save/");
    ~CServerDataEngine() override;
    CServerDataEngine(const CServerDataEngine&) = delete;
    CServerDataEngine& operator=(const CServerDataEngine&) = delete;

    // Structure. The descriptions are accepted for callers that pass them;
    // the model gives the variables. Creating a group instance gives its
    // variables their stored (persisted) or default values. Creating a list
    // instance reads the settings stored for its rows and makes the
    // client-made rows of a "persistRows" list again. The handler owns the
    // operations on the group's variables at that instance.
    CRet CreateGroup(const std::string& group, const COid& inst, ITrmHandler* handler,
                     const CParam& d1 = CParam(), const CParam& d2 = CParam(), const CParam& d3 = CParam());
    CRet CreateList(const std::string& list, const COid& listInst, ITrmHandler* handler,
                    ITrmHandler* rowHandler = nullptr, const CParam& d1 = CParam(), const CParam& d2 = CParam());
    // Inserts (or replaces) a row: rowValues = {label: value text}, the
    // defaults filling the rest. When settings of the row are stored (a
    // client or UpdateVar wrote one, in this run or before a restart), the
    // stored persisted settings replace the given values: they are what was
    // last chosen. Removing a row deletes its stored settings.
    CRet InsertRow(const std::string& list, const COid& listInst, const COid& rowInst,
                   const CParam& rowValues = CParam(), const CParam& d1 = CParam(), const CParam& d2 = CParam());
    CRet RemoveRow(const std::string& list, const COid& listInst, const COid& rowInst, bool flag = false);
    CRet RemoveAllRows(const std::string& list, const COid& listInst);

    // Row handlers of a list instance (".0" covers every row of the list).
    // A record handler decides whether a client's row creation or destruction
    // happens (it marks the row recorded and inserts or removes it); execute
    // handlers are told afterwards. Without a record handler the engine
    // creates and removes rows itself.
    void RegRecordRowHandler(const std::string& list, const COid& listInst, ITrmHandler* handler);
    void RegRowCreateHandler(const std::string& list, const COid& listInst, ITrmHandler* handler);
    void RegRowDestroyHandler(const std::string& list, const COid& listInst, ITrmHandler* handler);
    // Op-dependency validators see the database image of a transaction
    // before anything of it is executed; a failed CRet refuses it. Without a
    // list the validator runs for every transaction; with a list only for
    // transactions with an operation on a variable of that list.
    void RegOpDependencyValidator(ITrmHandler* handler);
    void RegOpDependencyValidator(ITrmHandler* handler, const std::string& list);

    // Event handlers (event 7 after every transaction).
    void RegTrmEventHandler(ITrmHandler* handler);
    void UnregTrmEventHandler(ITrmHandler* handler);
    // Removes every registration of a handler (groups, lists, row handlers,
    // validators, event handler) and waits for a callback into it in progress
    // on another thread. Call it before the handler is destroyed.
    void UnregHandler(ITrmHandler* handler);

    // Writes a value. clientOp false: stored directly (no validator, no
    // ExecuteOp); clientOp true: handled as a one-operation transaction.
    // notify: followers are told when the text changed. A persisted setting is
    // stored (of a list row: with the row's other persisted settings). Fails
    // (quietly) for a label that is not in the model or whose group or list
    // does not exist.
    CRet UpdateVar(const std::string& label, const COid& inst, const std::string& text, bool clientOp = false,
                   const CParam& value = CParam(), bool notify = true);

    // Runs a client transaction: validators, owners' ExecuteOp, store,
    // followers, event 7. Refused as a whole (nothing stored) when an
    // operation is refused, when it holds more than CTxnS::MAX_OPS
    // operations or when it would fill a list past its row bound (the
    // model's "maxRows"); the result carries the message.
    CRet ExecuteTransaction(CTxnS& txn);
    // As ExecuteTransaction, for a thread that holds no lock of its own and
    // only waits for the answer (a client's session). When the engine has
    // nothing queued and nothing running, the transaction runs on the calling
    // thread, which holds the engine's turn meanwhile, instead of going to
    // the engine thread and back: the callbacks then run on the calling
    // thread, and what other threads queue meanwhile waits for the turn to
    // end, so commits, notifications and event 7 keep their order.
    CRet ExecuteTransactionHere(CTxnS& txn);
    // As ExecuteTransactionHere, for a thread that serves others while the
    // answer waits for the disk (the client listener's workers): returns
    // once the transaction ran. pending tells whether its persisted settings
    // are not on the disk yet; then durable is called once they are (on
    // another thread, maybe before this returns), and only then may the
    // transaction be answered.
    CRet ExecuteTransactionHere(CTxnS& txn, const std::function<void()>& durable, bool& pending);

    // Logs a system event and keeps it for clients.
    CRet RaiseSysEvent(const std::string& name, const COid& inst, const CParam& value);

    // Clears every persisted setting (the store and the values in memory go
    // back to their defaults at the next start).
    void ResetSettings();

    // Waits until every queued notification has been delivered and the
    // settings saved so far are in their files (tests, and orderly shutdown).
    void Flush();
    // Stops the engine thread; later writes are stored without notification.
    void Stop();
};

} // namespace TRM
