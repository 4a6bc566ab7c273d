#pragma once
// Keeps a receiver's output pixel clock locked to the sender. After every
// RTCP receive pass (AdjustClock, on the shared schedule) it either
// re-configures the clock-recovery hardware, when the native format, the
// output format, the output timing standard or the seamless-switching state
// changed, or steps its recovery state: 0 statistics cleared, 1 waiting for
// the FPGA to receive on a video RTP channel (IP group 1 or 2), 2 one
// settling pass, 3 an adjustment of the receive clock on every pass.
// Owns the group "ClockRecovery": clients tune the adjustment (values held
// here, answered through GetVolatileVal) and read the current, minimum and
// maximum recovery clock, RTCP clock and buffer level, published every
// 2000 ms after the first configuration.
//
// Threads: HandleEvent and GetVolatileVal run on the engine's threads and
// only store atomics and post the configuration; AdjustClock, the
// configuration, the recovery steps and the status run on the shared
// schedule, one at a time. No task runs and no variable reaches the
// controller after its destructor (the RTCP subscription is undone by the
// owner first).

#include "common/MediaTypes.h"
#include "hal/ClockRecoveryHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/EventSet.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class ClockRecovery : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;
    static constexpr uint32_t START_ADJUST_VALUE = 30;
    static constexpr uint32_t START_BUFFER_STEP_VALUE = 30;
    static constexpr uint32_t START_MAX_DIFF = 6291456;

    ClockRecovery(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, ClockRecoveryHal& hal);
    ~ClockRecovery() override;

    // The RTCP-status subscriber: the native format and timing standard of
    // the selected video IP group and its measured RTCP video clock.
    void AdjustClock(DisplayType_e displayType, VideoTimingStandard_e timingStandard, unsigned int rtcpClock);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    TRM::CParam GetVolatileVal(const std::string& label, const TRM::COid& inst, TRM::CDataEngine& engine) override;

    // The tasks of the shared schedule.
    void CommitConfig();
    void ConfigClockRecovery();
    void UpdateStatus();
    // One adjustment's result (dropped when a clearing was asked for), and
    // the clearing of the statistics.
    void UpdateClockStatus(const ClockRecoveryStatus_t& status);
    void ClearClockStatus();

    unsigned GetRecoveryState() const { return m_State; }

private:
    void UpdateVars();
    void Follow(bool follow);
    void PostCommit();
    uint32_t ReadVar(const char* label, const TRM::COid& inst) const;

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ClockRecoveryHal& m_Hal;
    const TRM::COid m_Oid;

    std::mutex m_StatusLock; // m_StatusEvent, m_Stopping
    ZQ::CSchedule::CEvent m_StatusEvent;
    bool m_Stopping = false;
    ZQ::CEventSet m_Posts; // the configurations posted by HandleEvent and the constructor

    // The configuration: written on the engine's threads (output side) and
    // the schedule (input side), read on the schedule.
    std::atomic<uint32_t> m_InputDisplayType{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_OutputDisplayType{DISPLAY_TYPE_3840x2160P_6000};
    std::atomic<uint32_t> m_InputTimingStandard{0};
    std::atomic<uint32_t> m_OutputTimingStandard{0};
    std::atomic<uint32_t> m_SeamlessState{0};
    std::atomic<uint32_t> m_RtcpClock{0};
    std::atomic<bool> m_Changed{true};

    // The tuning and the clearing asked for by clients.
    std::atomic<uint32_t> m_AdjustValue{START_ADJUST_VALUE};
    std::atomic<uint32_t> m_BufferStepValue{START_BUFFER_STEP_VALUE};
    std::atomic<uint32_t> m_MaxDiff{START_MAX_DIFF};
    std::atomic<bool> m_ClearStatus{false};

    // The schedule's own.
    ClockRecoveryStatus_t m_Current{0, 0, 0};
    ClockRecoveryStatus_t m_Max{0, 0, 0};
    ClockRecoveryStatus_t m_Min{UINT32_MAX, UINT32_MAX, UINT32_MAX};
    std::atomic<unsigned> m_State{0};
};
