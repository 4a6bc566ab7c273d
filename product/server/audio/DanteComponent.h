#pragma once
// What the Dante receive and send components share: their two tasks on the
// schedule they were given (the commit, posted at 0 ms with at most one
// pending, and the status update every 2000 ms, one repeating at a time)
// and the publication of a bridge's state as their status variables.

#include "audio/DanteAudio.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace TRM { class CServerDataEngine; }

namespace DanteComponent {

constexpr uint32_t STATUS_PERIOD_MS = 2000;

// Thread-safe. The tasks must not call back into this object except
// StartStatus from the commit.
class Tasks {
public:
    Tasks(ZQ::CSchedule& schedule, const ZQ::CSchedule::Task& commit, const ZQ::CSchedule::Task& status)
        : m_Schedule(schedule), m_Commit(commit), m_Status(status)
    {
    }
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Cancels the status update and posts the commit unless it is pending.
    void PostCommit();
    // Starts the status update in place of the one running before.
    void StartStatus();
    // The commit never runs again (a run in progress ends first).
    void CancelCommit();
    void CancelStatus();

private:
    void Cancel(ZQ::CSchedule::CEvent& event);

    ZQ::CSchedule& m_Schedule;
    const ZQ::CSchedule::Task m_Commit;
    const ZQ::CSchedule::Task m_Status;
    std::mutex m_Lock; // the two handles
    ZQ::CSchedule::CEvent m_CommitEvent;
    ZQ::CSchedule::CEvent m_StatusEvent;
};

// Publishes, in this order, <prefix>SampleRate (the metadata's rate as an
// AudioSampleRate_e), Channels, ActiveStatus (1 active, else 2),
// SamplesPerPeriod, SamplesPerChannel, MaxNumSamples and
// SamplesMaxTimestampDiff at the instance.
void PublishStatus(TRM::CServerDataEngine& engine, const std::string& prefix, const TRM::COid& inst,
                   const DanteAudio::AudioMetadata_t& metadata, bool active, const DanteAudio::Status_t& status);

} // namespace DanteComponent
