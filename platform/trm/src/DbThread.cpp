/*
 * Keeps a thread attached to the data engine while it runs: the start hook calls AttachThread, the
 * stop hook DetachThread, and the destructor cancels first, so the engine must outlive the thread
 * object.
 */
#include "trm/DbThread.h"

#include "trm/DataEngine.h"

namespace TRM {

CDbThread::CDbThread(CServerDataEngine& engine, const std::string& name, const Body& body, int priority,
                     int policy)
    : ZQ::CThread(name, body, priority, policy), m_Engine(engine)
{
}

CDbThread::CDbThread(CServerDataEngine& engine, const std::string& name, ZQ::CSchedule& schedule, int priority,
                     int policy)
    : ZQ::CThread(name, schedule, priority, policy), m_Engine(engine)
{
}

CDbThread::~CDbThread()
{
    // Ended here, while OnStop still reaches this class.
    Cancel();
}

void CDbThread::OnStart()
{
    m_Engine.AttachThread();
}

void CDbThread::OnStop()
{
    m_Engine.DetachThread();
}

} // namespace TRM
