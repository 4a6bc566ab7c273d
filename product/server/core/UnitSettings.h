#pragma once
// The unit-wide settings and indicators of the server object: the front
// status LEDs and the unit status they show, the blinking identification
// (UID) LED, the dark mode of the coloured LEDs, the system time zone, the
// marks left in the boot-configuration partition, the factory reset, the
// follow-up of a unit-mode change and the reset key on the front panel.
//
// Threads: HandleEvent runs on the engine's thread, CheckResetKey on the
// shared schedule, ProcessUidLed on its own thread "QRL-UidLed", Start and
// Stop on the main thread. The unit status, the UID state and the LED
// writes are guarded by one lock (never held across a wait for a thread);
// the profile flags by another. Nothing on the engine's thread waits: the
// blink thread waits out its step on a condition variable that stopping the
// blinking wakes, and the follow-ups of a unit-mode change and of a settings
// reset (which wait for the image link to settle) run on the schedule, in
// the order of the changes.

#include "common/MediaTypes.h"
#include "trm/Handler.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class GpioController;
class GpioLedController;
class I2cLedController;
namespace TRM { class CServerDataEngine; }
namespace log4cpp { class Category; }

class UnitSettings : public TRM::IManagedEventSink {
public:
    static const char* const BOOTCONF_DEV;         // "/dev/mmcblk0p2"
    static const char* const BOOTCONF_MOUNT_POINT; // "/media/bootconf/"
    static const char* const ZONEINFO_DIR;         // "/etc/zoneinfo/"
    static const char* const TIMEZONE_FILE;        // "/etc/timezone"
    static const char* const FACTORY_DEFAULT;      // "/usr/sbin/default"
    static constexpr unsigned RESET_KEY_MIO = 30;
    static constexpr uint32_t RESET_KEY_PERIOD_MS = 1000;
    static constexpr unsigned RESET_KEY_POLLS = 3;
    static constexpr unsigned UID_LED_STEP_MS = 250;
    static constexpr unsigned BOOTCONF_SETTLE_MS = 1000;
    static constexpr unsigned SETTLE_STEP_MS = 20;

    // utility: the framework's utility service; update: the firmware update
    // component (both get operations handed directly by the reset key).
    UnitSettings(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule, GpioController& gpio,
                 GpioLedController& statusLeds, I2cLedController& colourLeds, TRM::ITrmHandler& utility,
                 TRM::ITrmHandler& update);
    ~UnitSettings() override;
    UnitSettings(const UnitSettings&) = delete;
    UnitSettings& operator=(const UnitSettings&) = delete;

    // Start-up: follows the unit-wide variables, applies dark mode, time zone
    // and status LEDs, writes the boot mark and arms the reset-key check.
    void Start();
    // Teardown: stops following, then stops the UID blinking and the
    // reset-key check. Harmless when repeated.
    void Stop();

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

    // A relative zone name under ZONEINFO_DIR: components of letters, digits,
    // '_', '+' and '-' joined by '/'. True when the name is one and names a
    // regular file there; else false with the reason.
    static bool CheckTimeZone(const std::string& zone, std::string& reason);

    // The operations, each as one step (public for the tests).
    void SetStatusLed(bool ok);
    void InitializeStatusLed();
    void SetUnitStatus(const std::string& newVal);
    bool ProcessUidLed();
    void SetLedDarkMode(Enable_e mode);
    void SetTimeZone(const std::string& zone);
    bool BootconfSignature(const std::string& key, const std::string& value);
    void ProcessFactoryReset();
    void CheckConfig(const std::string& newVal);
    void CheckProfile();
    void CheckResetKey();

    uint32_t GetUnitStatus() const { return m_UnitStatus; }
    uint32_t GetUidLedStep() const { return m_UidLedStep; }
    // The time a blink step lasts (UID_LED_STEP_MS; tests choose another).
    void SetUidLedStepMs(unsigned ms) { m_UidLedStepMs = ms; }
    bool IsUidLedOn() const { return m_UidLedOn; }

private:
    void UidLedStep();
    void StartUidLed();
    void StopUidLed();
    void ShowStatusLocked();
    void Follow(bool follow);
    void FollowUnitMode(const std::string& oldVal, const std::string& newVal);
    // Runs the work on the schedule (Stop cancels what has not run).
    void HandOff(const ZQ::CSchedule::Task& work);

    log4cpp::Category& m_Logger;
    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    GpioController& m_Gpio;
    GpioLedController& m_StatusLeds;
    I2cLedController& m_ColourLeds;
    TRM::ITrmHandler& m_Utility;
    TRM::ITrmHandler& m_Update;

    std::mutex m_LedLock; // unit status, UID state, front LED writes
    std::atomic<uint32_t> m_UnitStatus{STATUS_NORMAL};
    std::atomic<bool> m_UidLedOn{false};
    std::atomic<uint32_t> m_UidLedStep{3};
    std::atomic<unsigned> m_UidLedStepMs{UID_LED_STEP_MS};
    std::condition_variable m_UidLedStopped; // with m_LedLock: m_UidLedOn was cleared
    std::atomic<uint32_t> m_ResetKeyCount{0};
    std::mutex m_ProfileLock;
    bool m_UnitModeChanged = false;
    bool m_ApplyProfile = false;
    bool m_Following = false;

    ZQ::CThread m_UidLedThread;
    ZQ::CSchedule::CEvent m_ResetKeyEvent;
    std::mutex m_HandOffLock;
    std::vector<ZQ::CSchedule::CEvent> m_HandedOff;
};
