#pragma once
// The on-chip temperature: read every 5000 ms on the shared schedule,
// published as `tempReading` (group "Temps", ".0", hundredths of a degree
// Celsius) and handed to every subscriber (the fan control).
//
// Subscribers may come and go from any thread: a callback removed before a
// delivery starts is not called by it, and removing one waits for a delivery
// in progress on another thread.

#include "hal/AmsControl.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "zq/Delegate.h"
#include "zq/Functor.h"
#include "zq/Schedule.h"

#include <cstdint>

namespace log4cpp { class Category; }
namespace TRM { class CServerDataEngine; }

class Temperature : public TRM::ITrmHandler {
public:
    static constexpr uint32_t UPDATE_PERIOD_MS = 5000;

    Temperature(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule);
    ~Temperature() override;
    Temperature(const Temperature&) = delete;
    Temperature& operator=(const Temperature&) = delete;

    void BuildDataGroup();
    // One reading: published, then delivered to the subscribers in order.
    void UpdateTemp();

    void Subscribe(const ZQ::CFunctor<void(short)>& callback);
    void Unsubscribe(const ZQ::CFunctor<void(short)>& callback);

    // Degrees Celsius as the published reading: hundredths, truncated toward
    // zero, limited to the range of a signed 16-bit value.
    static short ToReading(double celsius);

private:
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CSchedule::CEvent m_UpdateEvent;
    ZQ::CDelegate<void(short)> m_Subscribers;
    AmsControl m_Sensor;
    TRM::COid m_GroupInst;
    log4cpp::Category& m_Logger;
};
