#pragma once
// The fan's speed: in automatic mode (`fanspeedControlMode` other than 2) it
// follows each temperature reading through five levels with dead bands
// between them, so that a temperature near a boundary does not make the fan
// hunt; in manual mode (2) it runs at `fanspeedPercentage`. Every 2000 ms
// `fanspeedStatus` publishes the duty read back from the hardware.
//
// The two settings live in this component (group "FanSpeed", ".0"): reads
// are answered from it, and every start begins in automatic mode with 20 %.
// A mode or percentage change reaches the hardware at the commit after the
// transaction; the temperature subscription follows the mode at once.

#include "hal/FanControlHal.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Schedule.h"
#include "zq/Uncopyable.h"

#include <cstdint>
#include <mutex>

class Temperature;
namespace log4cpp { class Category; }
namespace TRM {
class CServerDataEngine;
class CTrmServer;
} // namespace TRM

class FanControl : public TRM::ITrmHandler, private ZQ::CUncopyable {
public:
    static constexpr unsigned MODE_AUTOMATIC = 1;
    static constexpr unsigned MODE_MANUAL = 2;
    static constexpr uint32_t UPDATE_PERIOD_MS = 2000;

    FanControl(TRM::CTrmServer& server, ZQ::CSchedule& schedule, FanControlHal& fan, Temperature& temperature);
    ~FanControl() override;

    // The level of a reading by the temperature bands; a reading in a dead
    // band, 0 or below keeps the level.
    void GetFanSpeed(short reading);

    void ExecuteOp(TRM::COpS& op, TRM::CTxnS& txn, TRM::CServerDataEngine& engine) override;
    void HandleTrmEvent(TrmEvent_e event) override;
    TRM::CParam GetVolatileVal(const std::string& label, const TRM::COid& inst, TRM::CDataEngine& engine) override;

    // Follows the temperature unless the mode is manual.
    void ReSubscribe();
    void CommitConfig();
    void UpdateFanSpeed();

    void ControlFanSpeed(FanControlHal::FanWorkMode_e level);
    void ControlFanSpeedManual(unsigned percent);

private:
    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    TRM::COid m_GroupInst;
    FanControlHal& m_Fan;
    Temperature& m_Temperature;

    // Written by operations (framework threads), read by the tasks.
    mutable std::mutex m_Lock;
    unsigned m_ControlMode = MODE_AUTOMATIC;
    FanControlHal::FanWorkMode_e m_Level;
    unsigned m_Percentage = 20;
    bool m_Changed = false;

    ZQ::CSchedule::CEvent m_UpdateEvent;
    ZQ::CSchedule::CEvent m_CommitEvent;
};
