// The data engine's front ends: every call goes to the shared core.

#include "trm/DataEngine.h"

#include "EngineCore.h"

namespace TRM {

// Takes a share of the core, so several front ends can work on the same data.
CDataEngine::CDataEngine(std::shared_ptr<CEngineCore> core) : m_Core(std::move(core)) {}

CDataEngine::~CDataEngine() = default;

// The user and the trailing flag do not reach the core; the answer depends on label and instance
// alone.
CRet CDataEngine::GetVar(const std::string&, const std::string& label, const COid& inst, bool) const
{
    return m_Core->GetVar(label, inst);
}

CRet CDataEngine::GetVarByPath(const std::string& user, const std::string& path) const
{
    // The first dot separates label and instance, and the instance text keeps its leading dot:
    // "uploadFileName.0.7" splits into "uploadFileName" and ".0.7". A path without a dot, or with
    // an instance that does not parse, fails before any lookup.
    const size_t dot = path.find('.');
    COid inst;
    if (dot == std::string::npos || !inst.Parse(path.substr(dot)))
        return CRet::Fail("Bad variable path %s", path.c_str());
    return GetVar(user, path.substr(0, dot), inst);
}

CRet CDataEngine::GetVars(const std::string&, const std::vector<std::string>& patterns) const
{
    return m_Core->GetVars(patterns);
}

CRet CDataEngine::QueryVars(const std::string&, const std::vector<std::string>& patterns,
                            const std::string& value) const
{
    // Same core call as GetVars, with the wanted value passed by address as an extra argument;
    // GetVars leaves that argument out.
    return m_Core->GetVars(patterns, &value);
}

// Only the names are passed on; user, instance and flag have no effect here.
CRet CDataEngine::GetObjectVars(const std::string&, const CParam& names, const COid&, bool) const
{
    return m_Core->GetObjectVars(names);
}

bool CDataEngine::Subscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern)
{
    // Label, sink and pattern go to the core together, and Unsubscribe takes the same three;
    // UnsubscribeAll needs just the sink.
    return m_Core->Subscribe(label, sink, pattern);
}

bool CDataEngine::Unsubscribe(const std::string& label, IManagedEventSink* sink, const std::string& pattern)
{
    return m_Core->Unsubscribe(label, sink, pattern);
}

void CDataEngine::UnsubscribeAll(IManagedEventSink* sink)
{
    m_Core->UnsubscribeAll(sink);
}

void CDataEngine::AttachThread()
{
    m_Core->AttachThread();
}

void CDataEngine::DetachThread()
{
    m_Core->DetachThread();
}

CParam CDataEngine::GetSysEvents() const
{
    return m_Core->GetSysEvents();
}

const CModel& CDataEngine::GetModel() const
{
    // Returns a reference into the core, so it must not be used after the core is gone.
    return m_Core->Model();
}

CServerDataEngine::CServerDataEngine(const CModel& model, const std::string& saveDir)
    : CDataEngine(std::make_shared<CEngineCore>(model, saveDir))
{
    // The core is given a reference to this front end, which is why it is started in the body,
    // once the base class holds the core.
    m_Core->Start(*this);
}

CServerDataEngine::~CServerDataEngine()
{
    // Stopped explicitly because dropping this share need not destroy the core: another front end
    // may still hold one. An owner that called Stop before makes the core's Stop run a second
    // time.
    m_Core->Stop();
}

// The three CParam arguments are accepted but not used; group, instance and handler are all the
// core receives.
CRet CServerDataEngine::CreateGroup(const std::string& group, const COid& inst, ITrmHandler* handler,
                                    const CParam&, const CParam&, const CParam&)
{
    return m_Core->CreateGroup(group, inst, handler);
}

CRet CServerDataEngine::CreateList(const std::string& list, const COid& listInst, ITrmHandler* handler,
                                   ITrmHandler* rowHandler, const CParam&, const CParam&)
{
    return m_Core->CreateList(list, listInst, handler, rowHandler);
}

CRet CServerDataEngine::InsertRow(const std::string& list, const COid& listInst, const COid& rowInst,
                                  const CParam& rowValues, const CParam&, const CParam&)
{
    return m_Core->InsertRow(list, listInst, rowInst, rowValues);
}

CRet CServerDataEngine::RemoveRow(const std::string& list, const COid&, const COid& rowInst, bool)
{
    // The list instance and the flag are ignored, so the row is identified by list name and row
    // instance alone.
    return m_Core->RemoveRow(list, rowInst);
}

CRet CServerDataEngine::RemoveAllRows(const std::string& list, const COid& listInst)
{
    return m_Core->RemoveAllRows(list, listInst);
}

void CServerDataEngine::RegRecordRowHandler(const std::string& list, const COid& listInst, ITrmHandler* handler)
{
    // Record, create and destroy handlers share one core registration call and differ only in the
    // role passed.
    m_Core->RegRowHandler(CEngineCore::ROLE_RECORD, list, listInst, handler);
}

void CServerDataEngine::RegRowCreateHandler(const std::string& list, const COid& listInst, ITrmHandler* handler)
{
    m_Core->RegRowHandler(CEngineCore::ROLE_CREATE, list, listInst, handler);
}

void CServerDataEngine::RegRowDestroyHandler(const std::string& list, const COid& listInst, ITrmHandler* handler)
{
    m_Core->RegRowHandler(CEngineCore::ROLE_DESTROY, list, listInst, handler);
}

void CServerDataEngine::RegOpDependencyValidator(ITrmHandler* handler)
{
    m_Core->RegOpDependencyValidator(handler, std::string());
}

void CServerDataEngine::RegOpDependencyValidator(ITrmHandler* handler, const std::string& list)
{
    m_Core->RegOpDependencyValidator(handler, list);
}

void CServerDataEngine::RegTrmEventHandler(ITrmHandler* handler)
{
    m_Core->RegTrmEventHandler(handler);
}

void CServerDataEngine::UnregTrmEventHandler(ITrmHandler* handler)
{
    m_Core->UnregTrmEventHandler(handler);
}

void CServerDataEngine::UnregHandler(ITrmHandler* handler)
{
    m_Core->UnregHandler(handler);
}

CRet CServerDataEngine::UpdateVar(const std::string& label, const COid& inst, const std::string& text, bool clientOp,
                                  const CParam& value, bool notify)
{
    // A client operation is run as a transaction with a single operation, and value and notify are
    // then ignored. Otherwise the update goes straight to the core with both of them, as the
    // upload code uses it to set a flag quietly with notify false.
    if (clientOp) {
        CTxnS txn("trm.server");
        txn.AddOp(COp(label, inst, text));
        return m_Core->ExecuteTransaction(txn, false);
    }
    return m_Core->UpdateVar(label, inst, text, value, notify);
}

CRet CServerDataEngine::ExecuteTransaction(CTxnS& txn)
{
    return m_Core->ExecuteTransaction(txn, false);
}

CRet CServerDataEngine::ExecuteTransactionHere(CTxnS& txn)
{
    // Differs from ExecuteTransaction only in passing true as the core's second argument.
    return m_Core->ExecuteTransaction(txn, true);
}

CRet CServerDataEngine::ExecuteTransactionHere(CTxnS& txn, const std::function<void()>& durable, bool& pending)
{
    // The core receives the addresses of durable and pending, so both must stay alive for as long
    // as it uses them.
    return m_Core->ExecuteTransaction(txn, true, &durable, &pending);
}

CRet CServerDataEngine::RaiseSysEvent(const std::string& name, const COid& inst, const CParam& value)
{
    return m_Core->RaiseSysEvent(name, inst, value);
}

void CServerDataEngine::ResetSettings()
{
    m_Core->ResetSettings();
}

void CServerDataEngine::Flush()
{
    m_Core->Flush();
}

void CServerDataEngine::Stop()
{
    // Stops the core but keeps this front end's share of it; the destructor calls the same core
    // method again.
    m_Core->Stop();
}

} // namespace TRM
