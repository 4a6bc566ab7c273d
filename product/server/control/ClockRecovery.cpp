/*
 * Programs the clock-recovery hardware and steers its adjustment from two inputs: AdjustClock
 * brings the input side with an RTCP pass, HandleEvent the output side from the data engine.
 * Either one stores its values, raises m_Changed and leads to CommitConfig, which configures the
 * hardware, sets the recovery state back to 0 and restarts the status event. While the input side
 * stays the same, AdjustClock steps ConfigClockRecovery instead, whose last state feeds
 * UpdateClockStatus; UpdateStatus publishes the figures collected there. Values must be stored
 * before m_Changed is raised, since CommitConfig relies on that order.
 */
#include "control/ClockRecovery.h"

#include "common/DbAuthUser.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <utility>

namespace {

// The variables of other owners followed, at their instance.
const std::pair<const char*, const char*> FOLLOWED[] = {
    {"inputselectionSeamlessSwitchingState", ".0"},
    {"outputVideoFormat", ".0"},
    {"outputVideoTimingStandard", ".0"},
};
// The group's own variables followed.
const char* const OWN_FOLLOWED[] = {
    "clockrecoveryBufferStepValue",
    "clockrecoveryAdjustValue",
    "clockrecoveryMaxDiff",
    "clockrecoveryClearStatusApply",
};

// The video RTP channels of IP group 1 and 2.
constexpr unsigned VIDEO_CHANNEL_GROUP1 = 0;
constexpr unsigned VIDEO_CHANNEL_GROUP2 = 3;

} // namespace

ClockRecovery::ClockRecovery(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                             ClockRecoveryHal& hal)
    : m_Logger(log4cpp::Category::getInstance("qrl.clockrecovery"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Hal(hal)
    , m_Oid(oid)
{
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup("ClockRecovery", m_Oid, this);
    // Followed before the first read, so a change that falls between the two still arrives as an
    // event.
    Follow(true);
    UpdateVars();
    PostCommit();
}

ClockRecovery::~ClockRecovery()
{
    // No notification or read after this, then no task.
    Follow(false);
    m_DataEngine.UnregHandler(this);
    {
        // The lock is let go before m_Posts is closed: a configuration under way takes
        // m_StatusLock itself, so closing with the lock held could leave both waiting.
        std::lock_guard<std::mutex> g(m_StatusLock);
        m_Stopping = true;
    }
    // A configuration under way ends first; it arms no status event now.
    m_Posts.Close();
    std::lock_guard<std::mutex> g(m_StatusLock);
    m_StatusEvent.Cancel();
}

void ClockRecovery::Follow(bool follow)
{
    const std::string own = m_Oid.OidStr();
    for (const auto& f : FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    }
    for (const char* label : OWN_FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(label, this, own);
        else
            m_DataEngine.Unsubscribe(label, this, own);
    }
}

uint32_t ClockRecovery::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void ClockRecovery::UpdateVars()
{
    m_InputDisplayType = ReadVar("videodecodeNativeFormat", TRM::COid(1));
    m_OutputDisplayType = ReadVar("outputVideoFormat", TRM::COid(0));
    m_SeamlessState = ReadVar("inputselectionSeamlessSwitchingState", TRM::COid(0));
    // Answered by GetVolatileVal: the held values unless a client changed them.
    m_BufferStepValue = ReadVar("clockrecoveryBufferStepValue", m_Oid);
    m_AdjustValue = ReadVar("clockrecoveryAdjustValue", m_Oid);
    m_MaxDiff = ReadVar("clockrecoveryMaxDiff", m_Oid);
    // The release pairs with the acquire in CommitConfig: whoever sees the flag raised also sees
    // the values stored before it.
    m_Changed.store(true, std::memory_order_release);
}

// Hands the configuration to the schedule instead of running it on the caller's thread, so that it
// cannot overlap a recovery step on the hardware.
void ClockRecovery::PostCommit()
{
    m_Posts.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &ClockRecovery::CommitConfig), 0, false));
}

void ClockRecovery::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (label == "outputVideoFormat") {
        // A 0 keeps the last output format and starts no configuration.
        if (value == 0)
            return;
        m_OutputDisplayType = value;
    } else if (label == "outputVideoTimingStandard") {
        m_OutputTimingStandard = value;
    } else if (label == "inputselectionSeamlessSwitchingState") {
        m_SeamlessState = value;
    } else {
        if (label == "clockrecoveryBufferStepValue")
            m_BufferStepValue = value;
        else if (label == "clockrecoveryAdjustValue")
            m_AdjustValue = value;
        else if (label == "clockrecoveryMaxDiff")
            m_MaxDiff = value;
        else if (label == "clockrecoveryClearStatusApply")
            m_ClearStatus = true;
        // Tuning values and the clearing request need no new configuration, as the next pass in
        // state 3 reads them. Posting one would restart the recovery from state 0.
        return;
    }
    m_Changed.store(true, std::memory_order_release);
    PostCommit();
}

TRM::CParam ClockRecovery::GetVolatileVal(const std::string& label, const TRM::COid&, TRM::CDataEngine&)
{
    if (label == "clockrecoveryBufferStepValue")
        return TRM::CParam(TRM::NumberToText(m_BufferStepValue.load()));
    if (label == "clockrecoveryAdjustValue")
        return TRM::CParam(TRM::NumberToText(m_AdjustValue.load()));
    if (label == "clockrecoveryMaxDiff")
        return TRM::CParam(TRM::NumberToText(m_MaxDiff.load()));
    return TRM::CParam();
}

void ClockRecovery::AdjustClock(DisplayType_e displayType, VideoTimingStandard_e timingStandard,
                                unsigned int rtcpClock)
{
    // Stored first because both ways below read it. A new RTCP clock alone causes no new
    // configuration.
    m_RtcpClock = rtcpClock;
    if (displayType == m_InputDisplayType && timingStandard == m_InputTimingStandard) {
        ConfigClockRecovery();
        return;
    }
    m_InputDisplayType = displayType;
    m_InputTimingStandard = timingStandard;
    m_Changed.store(true, std::memory_order_release);
    // Called directly, as this already runs on the schedule; the first recovery step then comes
    // with a later RTCP pass.
    CommitConfig();
}

void ClockRecovery::CommitConfig()
{
    // The flag is taken before the values are read, so a change during this run raises it again
    // and its own post configures once more. Of several posts waiting together, the first does the
    // work and the rest return here.
    if (!m_Changed.exchange(false, std::memory_order_acq_rel))
        return;
    {
        std::lock_guard<std::mutex> g(m_StatusLock);
        m_StatusEvent.Cancel();
    }
    m_Hal.ConfigClockByVideoFormat(0, static_cast<DisplayType_e>(m_InputDisplayType.load()),
                                   static_cast<DisplayType_e>(m_OutputDisplayType.load()),
                                   static_cast<VideoTimingStandard_e>(m_InputTimingStandard.load()),
                                   static_cast<VideoTimingStandard_e>(m_OutputTimingStandard.load()),
                                   m_RtcpClock, static_cast<Enable_e>(m_SeamlessState.load()));
    m_State = 0;
    std::lock_guard<std::mutex> g(m_StatusLock);
    // The destructor sets this under the same lock, so no status event can be armed after it has
    // cancelled the last one.
    if (!m_Stopping)
        m_StatusEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &ClockRecovery::UpdateStatus),
                                            STATUS_PERIOD_MS, true);
}

// Does one step per call. With input present, the first pass after a configuration clears the
// statistics, the second finds a receiving channel, the third only lets a pass go by, and the
// fourth is the first to adjust. Missing input holds it in state 1; once in state 3 it stays there
// until CommitConfig sets 0, without checking the channels here again.
void ClockRecovery::ConfigClockRecovery()
{
    switch (m_State) {
    case 0:
        ClearClockStatus();
        m_State = 1;
        break;
    case 1:
        if (m_Hal.CheckInputValid(VIDEO_CHANNEL_GROUP1) || m_Hal.CheckInputValid(VIDEO_CHANNEL_GROUP2))
            m_State = 2;
        break;
    case 2:
        m_State = 3;
        break;
    default: {
        m_Hal.UpdateFreqAdjustValue();
        const ClockRecoveryConfig_t tuning{m_AdjustValue, m_BufferStepValue, m_MaxDiff};
        UpdateClockStatus(m_Hal.CheckUpdateVideoInput(
            false, tuning, false, static_cast<VideoTimingStandard_e>(m_InputTimingStandard.load()),
            static_cast<VideoTimingStandard_e>(m_OutputTimingStandard.load()), m_RtcpClock,
            static_cast<Enable_e>(m_SeamlessState.load())));
        break;
    }
    }
}

void ClockRecovery::UpdateClockStatus(const ClockRecoveryStatus_t& status)
{
    // A clearing asked for in state 1 or 2 waits until this point, unless a new configuration
    // leads through state 0 first.
    if (m_ClearStatus) {
        ClearClockStatus();
        return;
    }
    m_Current = status;
    m_Max.lastClock = std::max(m_Max.lastClock, status.lastClock);
    m_Max.rtcpClock = std::max(m_Max.rtcpClock, status.rtcpClock);
    m_Max.bufferLevel = std::max(m_Max.bufferLevel, status.bufferLevel);
    m_Min.lastClock = std::min(m_Min.lastClock, status.lastClock);
    m_Min.rtcpClock = std::min(m_Min.rtcpClock, status.rtcpClock);
    m_Min.bufferLevel = std::min(m_Min.bufferLevel, status.bufferLevel);
}

void ClockRecovery::ClearClockStatus()
{
    m_Current = {0, 0, 0};
    m_Max = {0, 0, 0};
    // The extremes start at opposite ends so that the first sample sets both: a buffer level of 5
    // gives max(0, 5) = 5 and min(4294967295, 5) = 5.
    m_Min = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
    m_ClearStatus = false;
}

// Reads the statistics without a lock, since the passes that write them run on the same schedule.
void ClockRecovery::UpdateStatus()
{
    const std::pair<const char*, uint32_t> values[] = {
        {"clockrecoveryCurrentRecoveryClock", m_Current.lastClock},
        {"clockrecoveryCurrentRtcpClock", m_Current.rtcpClock},
        {"clockrecoveryCurrentBufferLevel", m_Current.bufferLevel},
        {"clockrecoveryMaxRecoveryClock", m_Max.lastClock},
        {"clockrecoveryMaxRtcpClock", m_Max.rtcpClock},
        {"clockrecoveryMaxBufferLevel", m_Max.bufferLevel},
        {"clockrecoveryMinRecoveryClock", m_Min.lastClock},
        {"clockrecoveryMinRtcpClock", m_Min.rtcpClock},
        {"clockrecoveryMinBufferLevel", m_Min.bufferLevel},
    };
    for (const auto& v : values) {
        m_DataEngine.UpdateVar(v.first, m_Oid, TRM::NumberToText(v.second), false,
                               TRM::CParam(TRM::CParam::TYPE_STRING), true);
    }
}
