#pragma once
// A diagnostic logger of the media path. While `statusmonitorState` is 1 it
// looks every 3000 ms at the active input (lock state, video format) and at
// the error and status registers of the FPGA media path of the unit mode,
// and logs every change since the previous look to its own category
// "statusMonitor" (lines reach only the appenders configured for it). It
// publishes nothing. It runs on a private schedule with a thread of its own.

#include "common/MediaTypes.h"
#include "trm/DbThread.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class IMemAdapter;
namespace TRM { class CServerDataEngine; class CTrmServer; }
namespace log4cpp { class Category; }

class StatusMonitor : public TRM::IManagedEventSink, public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr uint32_t STATUS_PERIOD_MS = 3000;
    static constexpr size_t FIELD_COUNT = 12;

    // The shared schedule is not used: the monitor runs its own. window and
    // clock are the register window (the FPGA window) and the private
    // schedule's clock (the machine's); tests pass models of their own.
    StatusMonitor(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    StatusMonitor(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IMemAdapter& window, ZQ::IClock* clock);
    ~StatusMonitor() override;

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;
    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;

private:
    void UpdateVars();
    void CommitConfig();
    void UpdateStatus();
    void InputStatusMonitor();
    void EncoderStatusMonitor();
    void DecoderStatusMonitor();
    void OutputStatusMonitor() {}
    std::string GetInputSourceString();
    uint32_t ReadVar(const char* label);

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule m_Schedule;
    TRM::CDbThread m_Thread;
    ZQ::CSchedule::CEvent m_StatusEvent;
    IMemAdapter& m_Window;
    const TRM::COid m_Oid;
    std::atomic<uint32_t> m_State{0};
    std::atomic<bool> m_Changed{false};
    uint32_t m_LastInputLock = 0;
    uint32_t m_LastInputFormat = 0;
    std::array<uint32_t, FIELD_COUNT> m_LastRegisters{};
    uint32_t m_UnitMode = UNIT_MODE_NONE;
    log4cpp::Category& m_Logger;
};
