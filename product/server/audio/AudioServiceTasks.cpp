/*
 * Posts and cancels two scheduled tasks, keeping the handle of the latest post of each so that it
 * can be cancelled later.
 */
#include "audio/AudioServiceTasks.h"

void AudioServiceTasks::PostCommit()
{
    ZQ::CSchedule::CEvent old;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        old = m_CommitEvent;
    }
    old.Cancel();
    ZQ::CSchedule::CEvent event = m_Schedule.AddEvent(m_Commit, 0, false);
    std::lock_guard<std::mutex> g(m_Lock);
    m_CommitEvent = event;
}

// Unlike PostCommit, this leaves an earlier post pending; m_StatusEvent then names only the newest
// one, which is the one CancelStatus reaches.
void AudioServiceTasks::PostStatus(uint32_t delayMs)
{
    ZQ::CSchedule::CEvent event = m_Schedule.AddEvent(m_Status, delayMs, false);
    std::lock_guard<std::mutex> g(m_Lock);
    m_StatusEvent = event;
}

void AudioServiceTasks::CancelCommit()
{
    ZQ::CSchedule::CEvent commit;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        commit = m_CommitEvent;
    }
    commit.Cancel();
}

void AudioServiceTasks::CancelStatus()
{
    ZQ::CSchedule::CEvent status;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        status = m_StatusEvent;
        // The stored handle is emptied, so a second cancel does not touch the old event again.
        m_StatusEvent = ZQ::CSchedule::CEvent();
    }
    status.Cancel();
}
