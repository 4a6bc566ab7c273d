// The engine's lifecycle: its thread and queue, callbacks in progress, and
// the threads that use it.

#include "EngineCore.h"

#include "Journal.h"

#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>

namespace TRM {

namespace {

// The engines the calling thread attached to (a thread may attach to several).
thread_local std::vector<const void*> t_AttachedTo;
// The engines whose turn the calling thread holds.
thread_local std::vector<const void*> t_TurnOf;

} // namespace

log4cpp::Category& EngineLog()
{
    return log4cpp::Category::getInstance("trm.engine");
}

CEngineCore::CEngineCore(const CModel& model, const std::string& saveDir)
    : m_Model(model)
    , m_SaveDir(saveDir.empty() ? std::string("/var/config/save/") : saveDir)
    // Folds what the last run left in the journal before any file is read.
    , m_Journal(new CJournal(m_SaveDir))
{
    for (const auto& container : m_Model.Containers()) {
        Values_t& values = m_Defaults[container.first];
        for (const auto& label : container.second.labels) {
            const VarDef_t* var = m_Model.FindVar(label);
            if (var && var->container == container.first && var->hasDefault)
                values[label] = var->defaultValue;
        }
    }
}

CEngineCore::~CEngineCore()
{
    Stop();
}

void CEngineCore::Start(CServerDataEngine& engine)
{
    m_Engine = &engine;
    {
        std::lock_guard<std::mutex> q(m_QLock);
        m_Accepting = true;
    }
    m_Thread.reset(new ZQ::CThread("TRM-Engine", ZQ::CThread::Body(this, &CEngineCore::EngineBody)));
    if (!m_Thread->Run()) {
        EngineLog().error("cannot start the engine thread; changes are stored without notification");
        std::lock_guard<std::mutex> q(m_QLock);
        m_Accepting = false;
    }
}

void CEngineCore::Stop()
{
    {
        std::unique_lock<std::mutex> q(m_QLock);
        m_Accepting = false;
        m_QChanged.notify_all();
        if (IsEngineThread())
            return; // from a callback: the thread ends when the engine is destroyed
        // What was queued before is still delivered.
        ++m_IdleWaiters;
        m_QChanged.wait(q, [&] { return m_Queue.empty() && !m_Busy; });
        --m_IdleWaiters;
    }
    m_Journal->Checkpoint();
    // The thread object stays until the core goes: other threads ask it
    // whether they are the engine thread.
    if (m_Thread)
        m_Thread->Cancel();
}

void CEngineCore::Flush()
{
    if (IsEngineThread())
        return; // the engine cannot wait for itself
    {
        std::unique_lock<std::mutex> q(m_QLock);
        ++m_IdleWaiters;
        m_QChanged.wait(q, [&] { return m_Queue.empty() && !m_Busy; });
        --m_IdleWaiters;
    }
    m_Journal->Checkpoint();
}

bool CEngineCore::IsEngineThread() const
{
    if (!t_TurnOf.empty() && std::find(t_TurnOf.begin(), t_TurnOf.end(), this) != t_TurnOf.end())
        return true;
    return m_Thread && m_Thread->IsCurrent();
}

bool CEngineCore::TakeTurn()
{
    {
        std::lock_guard<std::mutex> q(m_QLock);
        if (!m_Accepting || m_Busy || !m_Queue.empty())
            return false;
        m_Busy = true;
    }
    t_TurnOf.push_back(this);
    return true;
}

void CEngineCore::EndTurn()
{
    t_TurnOf.erase(std::find(t_TurnOf.begin(), t_TurnOf.end(), this));
    std::lock_guard<std::mutex> q(m_QLock);
    m_Busy = false;
    // The engine thread takes what was queued meanwhile; Flush and Stop see
    // the end. Nobody else is woken.
    if (!m_Queue.empty() || m_IdleWaiters > 0)
        m_QChanged.notify_all();
}

bool CEngineCore::Post(Event_t&& event)
{
    std::lock_guard<std::mutex> q(m_QLock);
    if (!m_Accepting)
        return false;
    m_Queue.push_back(std::move(event));
    // While the engine thread works, or another thread holds the turn, the
    // queue is looked at when that work ends.
    if (!m_Busy)
        m_QChanged.notify_all();
    return true;
}

bool CEngineCore::EngineBody()
{
    std::deque<Event_t> pass;
    {
        std::unique_lock<std::mutex> q(m_QLock);
        // Until there is work or the core stops (Post, EndTurn and Stop
        // wake it). While another thread holds the turn, its work goes first.
        m_QChanged.wait(q, [&] { return !m_Busy && (!m_Queue.empty() || !m_Accepting); });
        if (m_Busy)
            return true;
        if (m_Queue.empty())
            return m_Accepting; // stopped and drained: no further body calls
        // Everything queued, in one pass: what is queued meanwhile comes next.
        pass.swap(m_Queue);
        m_Busy = true;
    }
    // The records of the pass's transactions, whose threads sleep for them,
    // go to the disk together: handed over once they are made, before any
    // delivery that could take a while.
    auto handOver = [&] {
        if (m_PassRecord)
            m_Journal->Awaited(m_PassRecord);
        m_PassRecord = 0;
    };
    for (Event_t& event : pass) {
        if (!event.task)
            handOver();
        try {
            if (event.task)
                event.task();
            if (event.followers)
                Deliver(event.label, event.inst, event.oldText, event.newText, event.value);
            if (event.condition)
                RunCondition(event.label, event.inst, event.newText);
        } catch (const std::exception& e) {
            EngineLog().error("callback for %s%s failed: %s", event.label.c_str(), event.inst.OidStr().c_str(),
                              e.what());
        } catch (...) {
            EngineLog().error("callback for %s%s failed", event.label.c_str(), event.inst.OidStr().c_str());
        }
    }
    handOver();
    {
        std::lock_guard<std::mutex> q(m_QLock);
        m_Busy = false;
        if (m_Queue.empty())
            m_QChanged.notify_all();
    }
    return true;
}

void CEngineCore::BeginCallLocked(const void* object)
{
    m_Calls.push_back(Call_t{object, std::this_thread::get_id()});
}

void CEngineCore::EndCall(const void* object)
{
    std::lock_guard<std::mutex> g(m_Lock);
    const auto self = std::this_thread::get_id();
    for (auto it = m_Calls.rbegin(); it != m_Calls.rend(); ++it) {
        if (it->object == object && it->thread == self) {
            m_Calls.erase(std::next(it).base());
            break;
        }
    }
    m_CallEnded.notify_all();
}

void CEngineCore::WaitForCallsLocked(std::unique_lock<std::mutex>& lock, const void* object)
{
    const auto self = std::this_thread::get_id();
    m_CallEnded.wait(lock, [&] {
        for (const auto& call : m_Calls)
            if (call.object == object && call.thread != self)
                return false;
        return true;
    });
}

void CEngineCore::AttachThread()
{
    t_AttachedTo.push_back(this);
    std::lock_guard<std::mutex> g(m_AttachLock);
    ++m_Attached;
    EngineLog().debug("thread attached (%d attached)", m_Attached);
}

void CEngineCore::DetachThread()
{
    auto it = std::find(t_AttachedTo.begin(), t_AttachedTo.end(), this);
    if (it == t_AttachedTo.end()) {
        EngineLog().debug("detach of a thread that is not attached");
        return;
    }
    t_AttachedTo.erase(it);
    std::lock_guard<std::mutex> g(m_AttachLock);
    --m_Attached;
    EngineLog().debug("thread detached (%d attached)", m_Attached);
}

void CEngineCore::NoteThreadUse(const char* what) const
{
    // Noted once per thread: it works all the same.
    thread_local bool noted = false;
    if (noted || std::find(t_AttachedTo.begin(), t_AttachedTo.end(), this) != t_AttachedTo.end() ||
        IsEngineThread())
        return;
    noted = true;
    EngineLog().debug("%s from a thread that is not attached to the engine", what);
}

} // namespace TRM
