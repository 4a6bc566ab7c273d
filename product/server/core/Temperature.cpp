/*
 * Samples the chip temperature on a repeating schedule event, converts it to a 16-bit reading,
 * publishes that and passes the same number to the subscribers.
 */
#include "core/Temperature.h"

#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

#include <cmath>
#include <limits>

Temperature::Temperature(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule)
    : m_DataEngine(engine)
    , m_Schedule(schedule)
    , m_Sensor(AmsControl::TEMP_FILE)
    , m_GroupInst(0)
    , m_Logger(log4cpp::Category::getInstance("qrl.Temperature"))
{
    BuildDataGroup();
    m_UpdateEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &Temperature::UpdateTemp), UPDATE_PERIOD_MS, true);
}

Temperature::~Temperature()
{
    // The event goes first, so no new pass is started for an object being taken apart.
    m_UpdateEvent.Cancel();
    m_DataEngine.UnregHandler(this);
    m_Subscribers.Clear();
}

void Temperature::BuildDataGroup()
{
    m_DataEngine.CreateGroup("Temps", m_GroupInst, this);
}

short Temperature::ToReading(double celsius)
{
    const double hundredths = std::trunc(celsius * 100);
    // Written as a negated comparison so that NaN, which fails every ordering test, also ends at
    // the minimum. 45.678 gives 4567, and 400 gives 40000, limited to 32767.
    if (!(hundredths > std::numeric_limits<short>::min()))
        return std::numeric_limits<short>::min();
    if (hundredths > std::numeric_limits<short>::max())
        return std::numeric_limits<short>::max();
    return static_cast<short>(hundredths);
}

void Temperature::UpdateTemp()
{
    const short reading = ToReading(m_Sensor.GetTempValue());
    m_DataEngine.UpdateVar("tempReading", m_GroupInst, TRM::NumberToText(reading), false,
                           TRM::CParam(TRM::CParam::TYPE_STRING), true);
    // Comes after the publication, so tempReading was updated before a subscriber is called.
    m_Subscribers(reading);
}

void Temperature::Subscribe(const ZQ::CFunctor<void(short)>& callback)
{
    m_Subscribers.Subscribe(callback);
}

void Temperature::Unsubscribe(const ZQ::CFunctor<void(short)>& callback)
{
    m_Subscribers.Unsubscribe(callback);
}
