#pragma once
// The unit's test-pattern mode: a transmitter sends a generated pattern
// instead of the captured video, a receiver shows one instead of the decoded
// stream. Owns the group "TestModeEncode" (transmitter) or "TestModeDecode"
// (receiver) at its instance; on a transmitter the enable setting switches
// the FPGA's video input selection. While the mode is on, the format, chroma
// format and colour depth the pattern is generated with are published every
// 2000 ms, derived from the settings the unit would otherwise send or show.
//
// Threads: ExecuteOp and HandleTrmEvent run on the engine's thread; the
// commit and the status task run on the shared schedule, one at a time. The
// status task is only armed and cancelled on the schedule (by the commit),
// so a running pass can never re-arm itself behind a cancellation.

#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class IpmxFpgaHal;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class TestModeController : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 2000;

    TestModeController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpmxFpgaHal& ipmx);
    ~TestModeController() override;
    TestModeController(const TestModeController&) = delete;
    TestModeController& operator=(const TestModeController&) = delete;

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    // Follows nothing.
    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

private:
    void BuildDataGroup();
    void UpdateVars();
    void CommitConfig();
    void UpdateStatus();
    uint32_t ReadVar(const char* label) const;
    void ScheduleCommit();
    void KeepStatusEvent(const ZQ::CSchedule::CEvent& event);
    void CancelStatusEvent();

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    std::mutex m_EventLock; // the two event handles
    ZQ::CSchedule::CEvent m_StatusEvent;
    ZQ::CSchedule::CEvent m_CommitEvent;
    IpmxFpgaHal& m_Ipmx;
    const TRM::COid m_Oid;
    UnitMode_e m_UnitMode = UNIT_MODE_NONE;
    std::atomic<uint32_t> m_Enable{0};
    std::atomic<bool> m_Changed{false};
};
