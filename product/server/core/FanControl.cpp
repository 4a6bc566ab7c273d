/*
 * Runs the fan from temperature readings or at a set percentage. In automatic mode Temperature
 * calls GetFanSpeed, which looks the reading up in BANDS and writes a new level to the fan
 * directly. Settings take a longer path: ExecuteOp stores them and sets m_Changed, HandleTrmEvent
 * posts a task after the transaction, and CommitConfig applies them. m_Lock guards the mode,
 * level, percentage and change flag that these paths share.
 */
#include "core/FanControl.h"

#include "core/Temperature.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <climits>

namespace {

// Temperature bands in hundredths of a degree Celsius, bounds included;
// readings between the bands keep the level.
struct Band {
    short low;
    short high;
    FanControlHal::FanWorkMode_e level;
};
// Example: at the 40 level a rise to 4900 changes nothing and 5000 selects the 50 level; falling
// back to 4900 keeps 50, and only 4800 or less returns to 40.
const Band BANDS[] = {
    {1, 3500, FanControlHal::FAN_WORK_MODE_25},
    {3700, 4800, FanControlHal::FAN_WORK_MODE_40},
    {5000, 5800, FanControlHal::FAN_WORK_MODE_50},
    {6000, 6700, FanControlHal::FAN_WORK_MODE_75},
    {6800, SHRT_MAX, FanControlHal::FAN_WORK_MODE_100},
};
const FanControlHal::FanWorkMode_e START_LEVEL = FanControlHal::FAN_WORK_MODE_40;

} // namespace

FanControl::FanControl(TRM::CTrmServer& server, ZQ::CSchedule& schedule, FanControlHal& fan,
                       Temperature& temperature)
    : m_Logger(log4cpp::Category::getInstance("qrl.FanControl"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_GroupInst(0)
    , m_Fan(fan)
    , m_Temperature(temperature)
    , m_Level(START_LEVEL)
{
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup("FanSpeed", m_GroupInst, this);
    // Set before subscribing, so that the start level cannot overwrite one chosen by a reading.
    m_Fan.SetFanSpeed(START_LEVEL);
    m_Temperature.Subscribe(ZQ::CFunctor<void(short)>(this, &FanControl::GetFanSpeed));
    m_UpdateEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &FanControl::UpdateFanSpeed), UPDATE_PERIOD_MS, true);
}

FanControl::~FanControl()
{
    // No reading, operation or task reaches a destroyed component.
    m_Temperature.Unsubscribe(ZQ::CFunctor<void(short)>(this, &FanControl::GetFanSpeed));
    m_DataEngine.UnregHandler(this);
    m_UpdateEvent.Cancel();
    m_CommitEvent.Cancel();
}

void FanControl::GetFanSpeed(short reading)
{
    for (const Band& band : BANDS) {
        if (reading < band.low || reading > band.high)
            continue;
        std::lock_guard<std::mutex> g(m_Lock);
        // The fan is written only when the level changes, so repeated readings within one band
        // cause no hardware access.
        if (band.level != m_Level) {
            m_Level = band.level;
            m_Fan.SetFanSpeed(m_Level);
        }
        return;
    }
}

void FanControl::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    m_Logger.debug("%s(%u) %s", "ExecuteOp", static_cast<unsigned>(__LINE__), label.c_str());
    if (label == "fanspeedControlMode") {
        const unsigned mode = op.GetValue().ToUInt32(0);
        {
            // The lock ends with this block because ReSubscribe takes the same mutex, which is not
            // recursive; holding it across the call would deadlock.
            std::lock_guard<std::mutex> g(m_Lock);
            // The flag is accumulated, so a second operation that repeats the stored value does
            // not cancel a change still waiting for its commit.
            m_Changed = m_Changed || mode != m_ControlMode;
            m_ControlMode = mode;
        }
        ReSubscribe();
        op.MarkExecuted();
    } else if (label == "fanspeedPercentage") {
        const unsigned percentage = op.GetValue().ToUInt32(0);
        std::lock_guard<std::mutex> g(m_Lock);
        m_Changed = m_Changed || percentage != m_Percentage;
        m_Percentage = percentage;
        op.MarkExecuted();
    }
}

void FanControl::ReSubscribe()
{
    const ZQ::CFunctor<void(short)> callback(this, &FanControl::GetFanSpeed);
    // Removing the callback first keeps a change between two non-manual modes from subscribing it
    // twice.
    m_Temperature.Unsubscribe(callback);
    unsigned mode;
    {
        // Only the mode is read under the lock. Subscribing happens outside it, since GetFanSpeed
        // needs the same lock if a reading is delivered during the call.
        std::lock_guard<std::mutex> g(m_Lock);
        mode = m_ControlMode;
    }
    if (mode != MODE_MANUAL)
        m_Temperature.Subscribe(callback);
}

void FanControl::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED)
        return;
    std::lock_guard<std::mutex> g(m_Lock);
    // Several transactions before the task runs share one pending commit, which applies the latest
    // values.
    if (m_Changed && !m_CommitEvent.IsPending())
        m_CommitEvent = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &FanControl::CommitConfig), 0, false);
}

void FanControl::CommitConfig()
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Automatic mode writes the remembered level again because GetFanSpeed writes only on a
    // change. Otherwise the fan would stay at the manual percentage while the temperature remained
    // in the same band.
    if (m_Changed) {
        if (m_ControlMode == MODE_MANUAL)
            m_Fan.SetFanSpeedManual(m_Percentage);
        else
            m_Fan.SetFanSpeed(m_Level);
    }
    // Cleared under the same lock as the values just applied, so a later change sets the flag anew
    // and gets its own commit.
    m_Changed = false;
}

void FanControl::UpdateFanSpeed()
{
    m_DataEngine.UpdateVar("fanspeedStatus", m_GroupInst, TRM::NumberToText(m_Fan.GetFanSpeedPercentage()), false,
                           TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

TRM::CParam FanControl::GetVolatileVal(const std::string& label, const TRM::COid&, TRM::CDataEngine&)
{
    // Answers come from the stored settings, so a new value can be read before the commit has
    // applied it to the fan. Other labels get an empty parameter.
    std::lock_guard<std::mutex> g(m_Lock);
    if (label == "fanspeedControlMode")
        return TRM::CParam(TRM::NumberToText(m_ControlMode));
    if (label == "fanspeedPercentage")
        return TRM::CParam(TRM::NumberToText(m_Percentage));
    return TRM::CParam();
}

// Leaves m_Level as it is, so a later reading is still compared with the level chosen before this
// call.
void FanControl::ControlFanSpeed(FanControlHal::FanWorkMode_e level)
{
    m_Fan.SetFanSpeed(level);
}

void FanControl::ControlFanSpeedManual(unsigned percent)
{
    m_Fan.SetFanSpeedManual(percent);
}
