#pragma once
// The two tasks of a compressed-audio service on the schedule it was given:
// the commit, posted at 0 ms (a new post replaces a pending one), and the
// status update, posted by the service after a delay of its choice.

#include "zq/Schedule.h"

#include <cstdint>
#include <mutex>

// Thread-safe: every handle is taken under one lock and cancelled outside it,
// so a task in progress may post again meanwhile.
class AudioServiceTasks {
public:
    AudioServiceTasks(ZQ::CSchedule& schedule, const ZQ::CSchedule::Task& commit, const ZQ::CSchedule::Task& status)
        : m_Schedule(schedule), m_Commit(commit), m_Status(status)
    {
    }
    AudioServiceTasks(const AudioServiceTasks&) = delete;
    AudioServiceTasks& operator=(const AudioServiceTasks&) = delete;

    void PostCommit();
    void PostStatus(uint32_t delayMs);
    void CancelCommit();
    void CancelStatus();

private:
    ZQ::CSchedule& m_Schedule;
    const ZQ::CSchedule::Task m_Commit;
    const ZQ::CSchedule::Task m_Status;
    std::mutex m_Lock; // the two handles
    ZQ::CSchedule::CEvent m_CommitEvent;
    ZQ::CSchedule::CEvent m_StatusEvent;
};
