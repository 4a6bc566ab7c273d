/*
 * Runs a component's commit and status tasks on the schedule it was given, and publishes a
 * bridge's state as text variables. Posting a commit stops the repeating status update, and
 * StartStatus brings it back. One mutex guards both event handles, which the posting and
 * cancelling calls share.
 */
#include "audio/DanteComponent.h"

#include "common/IpmxCommon.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <utility>

namespace DanteComponent {

void Tasks::PostCommit()
{
    std::lock_guard<std::mutex> g(m_Lock);
    // The status task takes no lock here: cancelling it cannot wait on us.
    m_StatusEvent.Cancel();
    // A commit still pending serves this request too, so several posts in a row lead to one run.
    if (!m_CommitEvent.IsPending())
        m_CommitEvent = m_Schedule.AddEvent(m_Commit, 0, false);
}

void Tasks::StartStatus()
{
    ZQ::CSchedule::CEvent status = m_Schedule.AddEvent(m_Status, STATUS_PERIOD_MS, true);
    std::lock_guard<std::mutex> g(m_Lock);
    // The old event is cancelled before its handle is overwritten; otherwise it would go on
    // repeating with nothing left to cancel it by.
    m_StatusEvent.Cancel();
    m_StatusEvent = status;
}

void Tasks::Cancel(ZQ::CSchedule::CEvent& event)
{
    // Cancelled outside the lock: a commit in progress may still take it.
    ZQ::CSchedule::CEvent held;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        held = event;
    }
    held.Cancel();
}

void Tasks::CancelCommit()
{
    Cancel(m_CommitEvent);
}

void Tasks::CancelStatus()
{
    Cancel(m_StatusEvent);
}

void PublishStatus(TRM::CServerDataEngine& engine, const std::string& prefix, const TRM::COid& inst,
                   const DanteAudio::AudioMetadata_t& metadata, bool active, const DanteAudio::Status_t& status)
{
    // Every value is widened to 64 bits so that one loop can turn them all into text; the array
    // order is the publishing order.
    const std::pair<const char*, uint64_t> values[] = {
        {"SampleRate", IpmxCommon::GetTranslateAudioSampleRate(metadata.sampleRate)},
        {"Channels", metadata.channels},
        {"ActiveStatus", active ? 1 : 2},
        {"SamplesPerPeriod", metadata.samplesPerPeriod},
        {"SamplesPerChannel", metadata.samplesPerBuffer},
        {"MaxNumSamples", status.maxSamples},
        {"SamplesMaxTimestampDiff", status.maxInterval},
    };
    for (const auto& v : values)
        engine.UpdateVar(prefix + v.first, inst, TRM::NumberToText(v.second), false,
                         TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

} // namespace DanteComponent
