// Client transactions: checks, validators, owners, rows, store, followers,
// and the committed event.

#include "EngineCore.h"

#include "Journal.h"

#include "trm/Validator.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

namespace TRM {

namespace {

// Takes the text as it stands, where CRet::Fail takes a printf format: a message made by a
// validator or handler may hold a '%' that must not be read as a conversion.
CRet Refusal(const std::string& message)
{
    CRet ret;
    ret.SetFailure(message);
    return ret;
}

// A refused value as it appears in the refusal: at most 64 characters, control
// characters (a NUL included) as '?'.
std::string Printable(const std::string& text)
{
    // The cut counts bytes, so it can fall inside a multi-byte character.
    std::string shown = text.substr(0, 64);
    for (auto& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    // A text of 70 characters comes out as its first 64 and "...", one of exactly 64 comes out
    // without the dots.
    return text.size() > shown.size() ? shown + "..." : shown;
}

} // namespace

// Runs the transaction on the engine thread, on this thread when it gets the turn, or as a posted
// task. Without durable the call returns once the record is on the disk. With durable it can
// return earlier: *pending then tells whether the callback is still to come. A caller that gives
// durable must give pending too, as AwaitRecord writes through it unchecked. On the engine thread
// neither is used, and *pending stays false.
CRet CEngineCore::ExecuteTransaction(CTxnS& txn, bool here, const std::function<void()>* durable, bool* pending)
{
    NoteThreadUse("ExecuteTransaction");
    uint64_t record = 0;
    if (pending)
        *pending = false;
    // RunTxn is called without the guard here, so an exception reaches the callback that started
    // the transaction. A nested transaction leaves record at 0, which FlushLater ignores.
    if (IsEngineThread()) {
        // The writer flushes its record; the engine thread goes on.
        CRet ret = RunTxn(txn, record);
        m_Journal->FlushLater(record);
        return ret;
    }
    // Answered once its settings are on the disk; the transactions of the
    // other clients that came meanwhile share the flush.
    if (here && TakeTurn()) {
        // Nothing queued or running: this thread runs it, as the engine thread would.
        CRet ret = GuardedTxn(txn, record);
        // The turn ends before the wait for the disk, so that other transactions can run meanwhile
        // and share the flush. GuardedTxn turns exceptions into failures, so this line is reached
        // after a failed transaction too.
        EndTurn();
        AwaitRecord(record, durable, pending);
        return ret;
    }
    // The engine thread runs it with the others that wait, in one pass, and
    // goes on; this thread sleeps until the flush that covers the record
    // wakes it (with the others it covers), or the engine thread does when
    // no flush will. A thread that does not wait for the disk sleeps only
    // until the transaction ran.
    CRet ret;
    std::atomic<bool> ran{false};
    const uint32_t bit = ZQ::CWakeWord::ThreadBit();
    const bool untilRun = durable != nullptr;
    Event_t event;
    // bit and untilRun are copied because they are read after ran is set, when this frame may be
    // gone; ret, record and ran are references and must not be touched after that point.
    event.task = [&, bit, untilRun] {
        ret = GuardedTxn(txn, record);
        const uint64_t made = record; // taken first: once ran is set, the poster's locals may be gone
        ran = true;
        const bool written = m_Journal->IsDurable(made);
        // The largest record number is enough, since a flush that covers it covers the smaller
        // ones as well.
        if (!written)
            m_PassRecord = std::max(m_PassRecord, made); // handed to the writer after the pass
        if (written || untilRun)
            m_Journal->Wake(bit);
    };
    // The task refers to locals of this frame, so returning here relies on a refused event never
    // being run.
    if (!Post(std::move(event)))
        return CRet::Fail("Data engine stopped");
    const uint64_t none = 0;
    // Record 0 counts as durable from the start, so a thread that passes none stops sleeping as
    // soon as ran is set; the others sleep on until the flush that covers their record.
    m_Journal->SleepUntilRun(bit, ran, untilRun ? none : record);
    if (untilRun)
        AwaitRecord(record, durable, pending);
    return ret;
}

// Waits for the record, or leaves durable with the journal. *pending is true when the callback was
// kept and the thread that completes the flush will call it. It is false when the record is on the
// disk already; the callback is then not called, and the caller answers by itself.
void CEngineCore::AwaitRecord(uint64_t record, const std::function<void()>* durable, bool* pending)
{
    if (!durable)
        m_Journal->WaitDurable(record);
    else
        *pending = !m_Journal->DurableOrLater(record, *durable);
}

// Turns an exception into a failed result, so that it reaches neither the engine's loop nor the
// waiting client. record is still valid then, as RunTxn sets it before it throws on: what was
// saved before the exception is waited for like any other record.
CRet CEngineCore::GuardedTxn(CTxnS& txn, uint64_t& record)
{
    try {
        return RunTxn(txn, record);
    } catch (const std::exception& e) {
        EngineLog().error("transaction of %s failed: %s", txn.GetUser().c_str(), e.what());
        return CRet::Fail("Transaction failed: %s", e.what());
    } catch (...) {
        EngineLog().error("transaction of %s failed", txn.GetUser().c_str());
        return CRet::Fail("Transaction failed");
    }
}

// True for the variable that creates and destroys the rows of its list. Its label is the
// container's name in lower case with the suffix: for container "LAN" (n = 3) the label is
// "lanRowStatus", 3 + 9 characters. "LANRowStatus" does not match.
bool IsRowStatusVar(const VarDef_t& def)
{
    // def.label == CModel::RowStatusLabel(def.container), without making the label.
    static const char kSuffix[] = "RowStatus";
    const size_t n = def.container.size();
    // The size is compared first, so that the suffix compare and the loop below stay within the
    // label.
    if (!def.inList || def.label.size() != n + sizeof(kSuffix) - 1 ||
        def.label.compare(n, std::string::npos, kSuffix) != 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (def.label[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(def.container[i]))))
            return false;
    return true;
}

// Maps each row the transaction creates to the indexes of its data operations, in operation order.
// defs must have an entry for every operation. With data for row 5 at 0 and 2 and its create at 1,
// the entry of row 5 is [0, 2].
CEngineCore::NewRows_t CEngineCore::RowsCreatedBy(const CTxnS& txn, const std::vector<const VarDef_t*>& defs) const
{
    NewRows_t rows;
    const auto& ops = txn.GetOps();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!defs[i] || !IsRowStatusVar(*defs[i]))
            continue;
        const int32_t status = ops[i].GetValue().ToInt32(0);
        // Makes an empty entry, so that a row created without data is found too.
        if (status == ROW_CREATE_AND_GO || status == ROW_CREATE_AND_WAIT)
            rows[{defs[i]->container, ops[i].GetInst()}];
    }
    if (rows.empty())
        return rows;
    // A second pass, because data may stand before the row status that creates its row.
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!defs[i] || !defs[i]->inList || IsRowStatusVar(*defs[i]))
            continue;
        auto row = rows.find({defs[i]->container, ops[i].GetInst()});
        if (row != rows.end())
            row->second.push_back(i);
    }
    return rows;
}

// Tells whether an operation writes to the list, its row status included. A validator or handler
// may have added operations since defs was made; those past its end are looked up in the model.
bool CEngineCore::TxnTouchesList(const CTxnS& txn, const std::vector<const VarDef_t*>& defs,
                                 const std::string& list) const
{
    const auto& ops = txn.GetOps();
    for (size_t i = 0; i < ops.size(); ++i) {
        const VarDef_t* def = i < defs.size() ? defs[i] : m_Model.FindVar(ops[i].GetLabel());
        if (def && def->inList && def->container == list)
            return true;
    }
    return false;
}

// Checks one operation against the model and the store; the caller holds m_Lock. Nothing is
// changed except added, which collects the instances that are not there yet for
// CheckRowBoundsLocked.
CRet CEngineCore::CheckOpLocked(const CTxnS& txn, size_t index, const VarDef_t* def, const NewRows_t& created,
                                NewInsts_t& added) const
{
    const COpS& op = txn.GetOps()[index];
    const std::string& label = op.GetLabel();
    const COid& inst = op.GetInst();
    if (!def)
        return CRet::Fail("Unknown variable %s", label.c_str());
    if (def->kind == VAR_STATUS)
        return CRet::Fail("%s is read-only", label.c_str());
    if (!def->allowed.Allows(op.GetValueText()))
        return CRet::Fail("%s: '%s' is not allowed; allowed values: %s", label.c_str(),
                          Printable(op.GetValueText()).c_str(), def->allowed.Describe().c_str());
    if (!def->inList) {
        if (!InstanceExistsLocked(*def, inst))
            return CRet::Fail("%s%s does not exist", label.c_str(), inst.OidStr().c_str());
        return CRet::Ok();
    }
    if (!ListExistsLocked(def->container))
        return CRet::Fail("%s%s does not exist", label.c_str(), inst.OidStr().c_str());
    const bool rowExists = InstanceExistsLocked(*def, inst);
    // Points into the transaction's operations, so added must not outlive them. Several operations
    // on one new row add it several times; CheckRowBoundsLocked drops the duplicates.
    if (!rowExists)
        added[def->container].push_back(&inst);
    if (IsRowStatusVar(*def)) {
        const std::string row = inst.OidStr();
        // rowExists is the state before the transaction, whatever its earlier operations do:
        // destroying a row and creating it again in one transaction is refused.
        switch (op.GetValue().ToInt32(0)) {
        case ROW_CREATE_AND_GO:
        case ROW_CREATE_AND_WAIT:
            if (rowExists)
                return CRet::Fail("Row %s of %s exists", row.c_str(), def->container.c_str());
            return CRet::Ok();
        case ROW_ACTIVE:
        case ROW_NOT_IN_SERVICE:
        case ROW_NOT_READY:
        case ROW_DESTROY:
            if (!rowExists)
                return CRet::Fail("Row %s of %s does not exist", row.c_str(), def->container.c_str());
            return CRet::Ok();
        default:
            return CRet::Fail("Invalid row status %s for %s", op.GetValueText().c_str(), label.c_str());
        }
    }
    // Rows of a list that clients manage come only through its row status.
    if (rowExists)
        return CRet::Ok();
    const ContainerDef_t* list = m_Model.FindContainer(def->container);
    // A row made by this same transaction is accepted, wherever its create stands. A list without
    // a row status accepts a write to a missing row, which counts towards the list's bound through
    // added.
    if (list && list->rowStatus && !created.count({def->container, inst}))
        return CRet::Fail("Row %s of %s does not exist", inst.OidStr().c_str(), def->container.c_str());
    return CRet::Ok();
}

// First the validators of the single variables, then those that look at the transaction as a
// whole. The first refusal ends it, with the validator's own message or a default when that is
// empty.
CRet CEngineCore::RunValidators(CTxnS& txn, const std::vector<const VarDef_t*>& defs)
{
    size_t index = 0;
    for (auto& op : txn.GetOps()) {
        // Counted before any continue, so that the index stays in step with the operation.
        const size_t i = index++;
        const VarDef_t* def = i < defs.size() ? defs[i] : m_Model.FindVar(op.GetLabel());
        if (!def || def->validator.empty())
            continue;
        std::unique_ptr<CValidator> validator = CValidatorRegistry::Create(def->validator);
        if (!validator) {
            EngineLog().error("validator %s of %s is not registered", def->validator.c_str(), def->label.c_str());
            continue;
        }
        const CRet ret = validator->ValidateOp(op, txn, op.GetValue(), *m_Engine);
        if (!ret)
            return Refusal(ret.GetMessage().empty() ? validator->PopulateDefaultErrorMessage() : ret.GetMessage());
    }
    std::vector<OpDepValidator_t> validators;
    {
        // Copied, because the handlers are called without m_Lock and the registrations may change
        // meanwhile.
        std::lock_guard<std::mutex> g(m_Lock);
        validators = m_OpDepValidators;
    }
    for (const OpDepValidator_t& v : validators) {
        // An empty list name means that the validator sees every transaction.
        if (!v.list.empty() && !TxnTouchesList(txn, defs, v.list))
            continue;
        ITrmHandler* h = v.handler;
        // The registration is looked up again in the current list, not in the copy: a handler
        // removed since the copy was taken is skipped.
        const bool entered = EnterIf(h, [&] {
            return std::any_of(m_OpDepValidators.begin(), m_OpDepValidators.end(),
                               [&](const OpDepValidator_t& r) { return r.handler == h && r.list == v.list; });
        });
        if (!entered)
            continue;
        CallScope scope(*this, h);
        CDBImage image(*m_Engine, txn);
        const CRet ret = h->ValidateOpDependency(image, VALIDATE_TRANSACTION, ACTION_REFUSE);
        if (!ret)
            return Refusal(ret.GetMessage().empty() ? "Transaction refused" : ret.GetMessage());
    }
    return CRet::Ok();
}

// Lets the owner of the instance carry out the operation; without an owner nothing happens and the
// caller still stores the value.
void CEngineCore::ExecuteOwner(const VarDef_t& def, COpS& op, CTxnS& txn)
{
    ITrmHandler* owner = nullptr;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        owner = OwnerLocked(def, op.GetInst());
        if (!owner)
            return;
        // The call begins under the same lock as the lookup, so the owner cannot change between
        // the two; this is why no EnterIf is needed here. ExecuteOp itself runs without m_Lock.
        BeginCallLocked(owner);
    }
    CallScope scope(*this, owner);
    owner->ExecuteOp(op, txn, *m_Engine);
}

// Records the row, through a record handler or in the engine's own store, then lets the create
// handlers act on it. It fails when nobody recorded the row, and the create handlers are then not
// called. dataOps comes from RowsCreatedBy.
CRet CEngineCore::CreateRow(CTxnS& txn, size_t index, const std::vector<size_t>& dataOps, std::vector<Done_t>& done)
{
    auto& ops = txn.GetOps();
    COpS& op = ops[index];
    const std::string& list = m_Model.FindVar(op.GetLabel())->container;
    const COid& rowInst = op.GetInst();

    // The row's data: the transaction's other operations on the row.
    CParam rowData(CParam::TYPE_OBJECT);
    // The same data twice: rowData goes to the handlers, values to the engine's own insert. When
    // an operation repeats a label, the last value wins.
    Values_t values;
    for (size_t j : dataOps) {
        rowData[ops[j].GetLabel()] = ops[j].GetValueText();
        values[ops[j].GetLabel()] = ops[j].GetValueText();
    }
    CRowS row(op, rowData);

    std::vector<ITrmHandler*> recorders;
    PersistTarget_t dropped;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        recorders = RowHandlersLocked(ROLE_RECORD, list, rowInst);
        // A new row starts from the client's data, not from settings saved
        // for an earlier row of that instance.
        dropped = DropSavedRowLocked(list, rowInst);
    }
    PersistTarget_t persist;
    if (recorders.empty()) {
        std::lock_guard<std::mutex> g(m_Lock);
        // Asked again, as validators and earlier operations ran since the check; without the list
        // the row stays unrecorded and the creation fails below.
        if (ListExistsLocked(list)) {
            InsertRowLocked(list, ListInstForLocked(m_Lists[list], rowInst), rowInst, values, true);
            persist = RowPersistTargetLocked(list, rowInst);
            row.MarkRecorded();
        }
    } else {
        // The record handlers are asked in turn until one marks the row as recorded; the rest are
        // not called.
        for (ITrmHandler* h : recorders) {
            if (!EnterIf(h, [&] { return IsRowHandlerLocked(ROLE_RECORD, list, h); }))
                continue;
            CallScope scope(*this, h);
            h->RecordRowCreate(row, txn, *m_Engine);
            if (row.IsRecorded())
                break;
        }
        if (row.IsRecorded()) {
            // The record handler inserted the row: it is a client's row.
            std::lock_guard<std::mutex> g(m_Lock);
            auto l = m_Lists.find(list);
            // A handler can mark the row without having put it into this list; then there is
            // nothing to flag or save here.
            if (l != m_Lists.end() && l->second.rows.count(rowInst)) {
                l->second.rows[rowInst].clientMade = true;
                persist = RowPersistTargetLocked(list, rowInst);
            }
        }
    }
    // Persist is called after m_Lock is released, here as in the rest of the transaction code.
    Persist(persist);
    // The dropped settings were in another file than the row's own.
    if (dropped.kind != PersistTarget_t::NONE &&
        (persist.kind == PersistTarget_t::NONE || dropped.inst != persist.inst))
        Persist(dropped);
    if (!row.IsRecorded()) {
        EngineLog().info("row %s of %s was not created", rowInst.OidStr().c_str(), list.c_str());
        return CRet::Fail("Row %s of %s was not created", rowInst.OidStr().c_str(), list.c_str());
    }
    op.MarkRecorded();

    std::vector<ITrmHandler*> executors;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Looked up only now, so that handlers registered while the row was recorded are included.
        executors = RowHandlersLocked(ROLE_CREATE, list, rowInst);
    }
    // Unlike the record handlers, every create handler gets its call.
    for (ITrmHandler* h : executors) {
        if (!EnterIf(h, [&] { return IsRowHandlerLocked(ROLE_CREATE, list, h); }))
            continue;
        CallScope scope(*this, h);
        h->ExecuteRowCreate(row, txn, *m_Engine);
    }
    if (row.IsExecuted())
        op.MarkExecuted();
    // The create goes first, then its data: a create at 2 with data at 0 and 3 adds 2, 0, 3.
    // RunTxnSteps sorts this before the followers run.
    done.push_back(Done_t{index, std::string(), true});
    for (size_t j : dataOps)
        done.push_back(Done_t{j, std::string(), true});
    return CRet::Ok();
}

// The counterpart of CreateRow: the row is removed by a record handler or by the engine, and only
// then do the destroy handlers act. The caller adds the operation to the done list.
CRet CEngineCore::DestroyRow(CTxnS& txn, size_t index)
{
    COpS& op = txn.GetOps()[index];
    const std::string& list = m_Model.FindVar(op.GetLabel())->container;
    const COid rowInst = op.GetInst();

    std::vector<ITrmHandler*> recorders, executors;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        recorders = RowHandlersLocked(ROLE_RECORD, list, rowInst);
        // Looked up while the row is still there, unlike the create handlers; EnterIf leaves out
        // those that are gone by their turn.
        executors = RowHandlersLocked(ROLE_DESTROY, list, rowInst);
    }
    if (recorders.empty()) {
        PersistTarget_t persist;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // When no row was removed the operation stays unrecorded, which the check below turns
            // into a failure.
            if (RemoveRowLocked(list, rowInst, persist))
                op.MarkRecorded();
        }
        Persist(persist);
    } else {
        for (ITrmHandler* h : recorders) {
            if (!EnterIf(h, [&] { return IsRowHandlerLocked(ROLE_RECORD, list, h); }))
                continue;
            CallScope scope(*this, h);
            h->RecordRowDestroy(op, txn, *m_Engine);
            if (op.IsRecorded())
                break;
        }
    }
    if (!op.IsRecorded()) {
        EngineLog().info("row %s of %s was not destroyed", rowInst.OidStr().c_str(), list.c_str());
        return CRet::Fail("Row %s of %s was not destroyed", rowInst.OidStr().c_str(), list.c_str());
    }
    for (ITrmHandler* h : executors) {
        if (!EnterIf(h, [&] { return IsRowHandlerLocked(ROLE_DESTROY, list, h); }))
            continue;
        CallScope scope(*this, h);
        h->ExecuteRowDestroy(op, txn, *m_Engine);
    }
    return CRet::Ok();
}

// Refuses when the present rows and the new ones exceed the list's maximum; the caller holds
// m_Lock. Rows the transaction destroys are not subtracted: a full list of 10 refuses a create
// even beside a destroy.
CRet CEngineCore::CheckRowBoundsLocked(NewInsts_t& added) const
{
    // The rows the transaction adds, per list.
    for (auto& list : added) {
        std::vector<const COid*>& insts = list.second;
        // Sorted and made unique by value, not by pointer: three operations on new row 7 and one
        // on new row 8 count as 2 rows.
        std::sort(insts.begin(), insts.end(), [](const COid* a, const COid* b) { return *a < *b; });
        insts.erase(std::unique(insts.begin(), insts.end(), [](const COid* a, const COid* b) { return *a == *b; }),
                    insts.end());
        const ContainerDef_t* def = m_Model.FindContainer(list.first);
        auto it = m_Lists.find(list.first);
        const size_t rows = it == m_Lists.end() ? 0 : it->second.rows.size();
        if (def && rows + insts.size() > def->maxRows)
            return CRet::Fail("List %s holds at most %zu rows", list.first.c_str(), def->maxRows);
    }
    return CRet::Ok();
}

// Collects what the transaction saves and gives it to the journal as one record, whose number goes
// to record. m_TxnTargets is set while a transaction runs; a nested one leaves its own record
// untouched.
CRet CEngineCore::RunTxn(CTxnS& txn, uint64_t& record)
{
    // A transaction run by a callback of another one joins its record.
    if (m_TxnTargets)
        return RunTxnSteps(txn);
    // Everything the transaction saves, its callbacks' direct writes
    // included, goes to the journal as one record once it is done.
    std::vector<PersistTarget_t> targets;
    m_TxnTargets = &targets;
    try {
        CRet ret = RunTxnSteps(txn);
        m_TxnTargets = nullptr;
        // Done for a failed result as well, since the operations before the failure stay in force.
        // m_TxnTargets is cleared on both ways out because targets is a local.
        record = Record(targets);
        return ret;
    } catch (...) {
        m_TxnTargets = nullptr;
        record = Record(targets);
        throw;
    }
}

// A refusal in steps 1 to 3 returns before any owner or the store is called. A failure in step 4
// only stops the remaining operations: what was done before is kept, and steps 5 and 6 still run
// for it.
CRet CEngineCore::RunTxnSteps(CTxnS& txn)
{
    auto& ops = txn.GetOps();
    if (ops.size() > CTxnS::MAX_OPS) {
        EngineLog().info("transaction of %s refused: %zu operations", txn.GetUser().c_str(), ops.size());
        return CRet::Fail("A transaction holds at most %zu operations (%zu given)", CTxnS::MAX_OPS, ops.size());
    }
    // 1. Every operation addresses a writable variable that exists, and the
    // lists stay within their bounds.
    // The variables, looked up once (the model does not change); an
    // operation a callback adds is looked up when it comes.
    // Operations mostly write one variable after another.
    std::vector<const VarDef_t*> defs(ops.size());
    for (size_t i = 0; i < ops.size(); ++i)
        defs[i] = i && ops[i].GetLabel() == ops[i - 1].GetLabel() ? defs[i - 1] : m_Model.FindVar(ops[i].GetLabel());
    auto defOf = [&](size_t i) { return i < defs.size() ? defs[i] : m_Model.FindVar(ops[i].GetLabel()); };
    const NewRows_t created = RowsCreatedBy(txn, defs);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        CRet ret;
        NewInsts_t added;
        // Stops at the first failure, so the client is told of the first bad operation.
        for (size_t i = 0; i < ops.size() && ret; ++i)
            ret = CheckOpLocked(txn, i, defs[i], created, added);
        if (ret)
            ret = CheckRowBoundsLocked(added);
        if (!ret) {
            EngineLog().info("transaction of %s refused: %s", txn.GetUser().c_str(), ret.GetMessage().c_str());
            return ret;
        }
    }
    // 2, 3. Validators: one refusal refuses everything.
    CRet valid = RunValidators(txn, defs);
    if (!valid) {
        EngineLog().info("transaction of %s refused: %s", txn.GetUser().c_str(), valid.GetMessage().c_str());
        return valid;
    }

    // 4. Owners and store, operation by operation.
    CRet result;
    std::vector<Done_t> done;
    for (size_t i = 0; i < ops.size(); ++i) {
        COpS& op = ops[i];
        const VarDef_t& def = *defOf(i);
        if (IsRowStatusVar(def)) {
            const int32_t status = op.GetValue().ToInt32(0);
            CRet ret;
            if (status == ROW_CREATE_AND_GO || status == ROW_CREATE_AND_WAIT) {
                // The creation takes its data operations along, also those that stand later in the
                // transaction.
                ret = CreateRow(txn, i, created.at({def.container, op.GetInst()}), done);
            } else if (status == ROW_DESTROY) {
                ret = DestroyRow(txn, i);
                if (ret)
                    done.push_back(Done_t{i, std::string(), true});
            } else {
                // The other states go to the owner alone; the store is not written here.
                ExecuteOwner(def, op, txn);
                done.push_back(Done_t{i, std::string(), true});
            }
            if (!ret) {
                result = ret; // what was done before stays
                break;
            }
            continue;
        }
        // CreateRow handled these and put them on the done list, so running them here would
        // deliver them twice.
        if (def.inList && created.count({def.container, op.GetInst()}))
            continue; // data of a row made by this transaction
        ExecuteOwner(def, op, txn);
        StoreResult_t stored;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // The operation's value is read after the owner ran, so a change the owner made to it
            // is what gets stored.
            stored = StoreLocked(def, op.GetInst(), op.GetValueText());
        }
        Persist(stored.persist);
        done.push_back(Done_t{i, stored.old, stored.changed});
    }

    // 5. Followers, in operation order, changed or not.
    const auto byIndex = [](const Done_t& a, const Done_t& b) { return a.index < b.index; };
    // Only rows created with data can break the order, so most transactions skip the sort.
    if (!std::is_sorted(done.begin(), done.end(), byIndex))
        std::stable_sort(done.begin(), done.end(), byIndex);
    // Runs once all operations are stored, so a follower of the first one already sees the values
    // of the last.
    for (const auto& d : done) {
        const COpS& op = ops[d.index];
        if (defOf(d.index)->secret) {
            // Followers learn that a secret was written but not its new value, and no condition
            // runs for it.
            Deliver(op.GetLabel(), op.GetInst(), d.old, std::string(), CParam(std::string()));
            continue;
        }
        Deliver(op.GetLabel(), op.GetInst(), d.old, op.GetValueText(), op.GetValue());
        if (d.changed && IsConditionLabel(op.GetLabel()))
            RunCondition(op.GetLabel(), op.GetInst(), op.GetValueText());
    }
    // 6. The transaction is committed.
    RaiseTrmEvent(ITrmHandler::TRM_EVENT_TXN_COMMITTED);
    // Holds the failure that ended step 4, if there was one; the followers and the event do not
    // change it.
    return result;
}

} // namespace TRM
