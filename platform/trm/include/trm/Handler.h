#pragma once
// The interfaces through which the data engine calls components.

#include "trm/Op.h"
#include "trm/Ret.h"

#include <string>
#include <vector>

namespace TRM {

class CDataEngine;
class CServerDataEngine;

// A value-change listener (followed variables).
class IManagedEventSink {
public:
    virtual ~IManagedEventSink() = default;
    virtual void HandleEvent(const std::string& label, const COid& inst, const std::string& oldVal,
                             const std::string& newVal, const CParam& value) = 0;
};

enum ValidateCondition_e { VALIDATE_TRANSACTION = 0 };
enum ActionOnInvalid_e { ACTION_REFUSE = 0 };

// The database as a transaction would leave it: stored values with the
// transaction's pending values laid over them. Handed to op-dependency
// validators.
class CDBImage {
public:
    CDBImage(const CDataEngine& engine, const CTxnS& txn) : m_Engine(engine), m_Txn(txn) {}

    // Values of every instance matching the label patterns (as
    // CDataEngine::GetVars): found = {label: {instance: value}}, null when no
    // instance matches. Fails only when the query cannot run.
    CRet Query(const std::string& user, const std::vector<std::string>& patterns, CParam& found) const;
    const CTxnS& GetTxn() const { return m_Txn; }

private:
    const CDataEngine& m_Engine;
    const CTxnS& m_Txn;
};

// The handler interface of every owning component. Defaults: nothing happens,
// validation succeeds, volatile values are empty.
class ITrmHandler {
public:
    enum TrmEvent_e {
        TRM_EVENT_NONE = 0,
        // Raised to every registered handler after a transaction's operations
        // went to their owners and were stored.
        TRM_EVENT_TXN_COMMITTED = 7,
    };

    virtual ~ITrmHandler() = default;
    virtual void HandleTrmEvent(TrmEvent_e event);
    virtual CRet ValidateOpDependency(CDBImage& image, ValidateCondition_e condition, ActionOnInvalid_e action);
    virtual void RecordRowDestroy(COpS& op, CTxnS& txn, CServerDataEngine& engine);
    virtual void RecordRowCreate(CRowS& row, CTxnS& txn, CServerDataEngine& engine);
    virtual void ExecuteRowDestroy(COpS& op, CTxnS& txn, CServerDataEngine& engine);
    virtual void ExecuteRowCreate(CRowS& row, CTxnS& txn, CServerDataEngine& engine);
    virtual void ExecuteTxn(CTxnS& txn, CServerDataEngine& engine);
    virtual void CommitTxn(CTxnS& txn, CServerDataEngine& engine);
    virtual void ExecuteOp(COpS& op, CTxnS& txn, CServerDataEngine& engine);
    virtual CParam GetVolatileVal(const std::string& label, const COid& inst, CDataEngine& engine);
    virtual void AddSysCondition(const std::string& label, const COid& inst, const CParam& value);
    virtual void RemoveSysCondition(const std::string& label, const COid& inst);
    virtual void AddSysEvent(const std::string& name, const COid& inst, const CParam& value);
    virtual void InitRow(const std::string& list, const COid& rowInst, CParam& rowData);
    virtual void ProcessSavedVars(const std::string& group, const COid& inst, CParam& saved);
    virtual void MigrateSavedVars(const std::string& group, const COid& inst, CParam& saved);
};

} // namespace TRM
