/*
 * Applies changes of unit-wide variables to the LEDs, the time zone file and the boot image, and
 * polls a front-panel key for a factory reset. Start subscribes, applies the stored values once
 * and then arms the key check. From there HandleEvent picks the operation by the variable's label,
 * doing short work at once and passing slow work to the schedule through HandOff. The front LEDs
 * have two users, the unit status and the blink thread, and m_UidLedOn decides under m_LedLock
 * which one may write them. Stop undoes Start and has to run while the engine and the schedule
 * still exist.
 */
#include "core/UnitSettings.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "gpio/GpioController.h"
#include "hal/GpioLedController.h"
#include "hal/I2cLedController.h"
#include "sys/CommandRunner.h"
#include "sys/Root.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/Validator.h"
#include "zq/Daemon.h"
#include "zq/Fs.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <chrono>

#include <sys/stat.h>

const char* const UnitSettings::BOOTCONF_DEV = "/dev/mmcblk0p2";
const char* const UnitSettings::BOOTCONF_MOUNT_POINT = "/media/bootconf/";
const char* const UnitSettings::ZONEINFO_DIR = "/etc/zoneinfo/";
const char* const UnitSettings::TIMEZONE_FILE = "/etc/timezone";
const char* const UnitSettings::FACTORY_DEFAULT = "/usr/sbin/default";

namespace {

const TRM::COid UNIT_INST(0);
const size_t MAX_ZONE_NAME = 255;

// The followed variables and their instance patterns.
const struct {
    // Follow uses this table both to subscribe and to unsubscribe. A new row also needs a branch
    // in HandleEvent, which ignores labels it does not know.
    const char* label;
    const char* pattern;
} FOLLOWED[] = {
    {"alarmState", ".%"},           {"unitMode", ".%"},     {"unitUidLed", ".%"},
    {"utilityResetSettings", ".%"}, {"unitDarkMode", ".%"}, {"profileApplyProfile", ".%"},
    {"datetimeTimeZone", ".0"},
};

// The defaults written after a change of the unit mode: transmitter, other.
const struct {
    const char* label;
    TRM::COid inst;
    const char* transmitter;
    const char* other;
} UNIT_MODE_DEFAULTS[] = {
    {"analogaudioDirection", TRM::COid(1), "1", "2"},
    {"analogaudioInputAudioSource", TRM::COid(1), "1", "4"},
    {"inputselectionPrimary", TRM::COid(0), "1", "3"},
    {"inputselectionAudioSource", TRM::COid(0), "1", "4"},
    {"danteaudiooutputAudioSource", TRM::COid(1), "1", "4"},
};

// Plain ASCII ranges, so the locale has no say. The slash is left to the caller; the dot is
// refused, which keeps ".." from leading out of the zone directory.
bool IsZoneChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-';
}

TRM::CRet Write(TRM::CServerDataEngine& engine, const char* label, const TRM::COid& inst, const std::string& text)
{
    return engine.UpdateVar(label, inst, text, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// Refuses a `datetimeTimeZone` that is no zone name of the zoneinfo tree.
class TimeZoneValidator : public TRM::CValidator {
public:
    TRM::CRet ValidateOp(TRM::COpS&, TRM::CTxnS&, const TRM::CParam& value, const TRM::CDataEngine&) const override
    {
        std::string reason;
        // The reason quotes the refused name, which may hold a percent sign, so it is passed as an
        // argument and not as the format.
        if (!UnitSettings::CheckTimeZone(value.ToString(), reason))
            return TRM::CRet::Fail("%s", reason.c_str());
        return TRM::CRet::Ok();
    }
};

const TRM::CConcreteValidatorCreator<TimeZoneValidator> s_TimeZoneValidator("quorlin.timeZone");

} // namespace

// The blink thread is prepared here but not run, and nothing is subscribed before Start. The
// thread's body uses the LED lock, flag and condition variable, so the thread member has to stay
// declared after them.
UnitSettings::UnitSettings(TRM::CServerDataEngine& engine, ZQ::CSchedule& schedule, GpioController& gpio,
                           GpioLedController& statusLeds, I2cLedController& colourLeds, TRM::ITrmHandler& utility,
                           TRM::ITrmHandler& update)
    : m_Logger(log4cpp::Category::getInstance("qrl.QuorlinServer"))
    , m_DataEngine(engine)
    , m_Schedule(schedule)
    , m_Gpio(gpio)
    , m_StatusLeds(statusLeds)
    , m_ColourLeds(colourLeds)
    , m_Utility(utility)
    , m_Update(update)
    , m_UidLedThread("QRL-UidLed", ZQ::CThread::Body(this, &UnitSettings::ProcessUidLed), ZQ::CThread::GetPriority(),
                     ZQ::CThread::GetPolicy())
{
    // The alarm states that the unit's processes raise and clear: any
    // instance, made by its first write.
    m_DataEngine.CreateList("Alarm", UNIT_INST, nullptr);
}

UnitSettings::~UnitSettings()
{
    Stop();
}

void UnitSettings::Follow(bool follow)
{
    for (const auto& f : FOLLOWED) {
        if (follow)
            m_DataEngine.Subscribe(f.label, this, f.pattern);
        else
            m_DataEngine.Unsubscribe(f.label, this, f.pattern);
    }
    m_Following = follow;
}

void UnitSettings::Start()
{
    Follow(true);
    SetLedDarkMode(static_cast<Enable_e>(m_DataEngine.GetVarByPath(DB_AUTH_USER, "unitDarkMode.0").GetValue().ToInt32(0)));
    SetTimeZone(m_DataEngine.GetVar(DB_AUTH_USER, "datetimeTimeZone", UNIT_INST).GetValue().ToString(""));
    InitializeStatusLed();
    // Must be finished before the key check is armed below, because CheckResetKey mounts the same
    // partition.
    BootconfSignature("boot_failure_cnt", "0");
    m_ResetKeyEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &UnitSettings::CheckResetKey), RESET_KEY_PERIOD_MS, true);
}

void UnitSettings::Stop()
{
    // Unfollowing waits for a delivery in progress, so no change starts the
    // blinking again once the thread is cancelled.
    if (m_Following)
        Follow(false);
    {
        // The flag is cleared under the lock that the blink thread holds when it tests it, so the
        // wake-up cannot be missed. The lock is given back before Cancel, since the thread needs
        // it to finish its step.
        std::lock_guard<std::mutex> g(m_LedLock);
        m_UidLedOn = false;
        m_UidLedStopped.notify_all();
    }
    m_UidLedThread.Cancel();
    m_ResetKeyEvent.Cancel();
    std::vector<ZQ::CSchedule::CEvent> handedOff;
    {
        std::lock_guard<std::mutex> g(m_HandOffLock);
        handedOff.swap(m_HandedOff);
    }
    for (auto& e : handedOff)
        e.Cancel();
}

void UnitSettings::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                               const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    if (label == "alarmState") {
        SetUnitStatus(newVal);
    } else if (label == "unitMode") {
        HandOff([this, oldVal, newVal] { FollowUnitMode(oldVal, newVal); });
    } else if (label == "unitUidLed") {
        if (TRM::TextToNumber<uint32_t>(newVal) == ENABLE_OFF)
            StopUidLed();
        else
            StartUidLed();
    } else if (label == "unitDarkMode") {
        SetLedDarkMode(TRM::TextToNumber<Enable_e>(newVal, ENABLE_OFF));
    } else if (label == "utilityResetSettings") {
        HandOff([this] { ProcessFactoryReset(); });
    } else if (label == "profileApplyProfile") {
        {
            std::lock_guard<std::mutex> g(m_ProfileLock);
            m_ApplyProfile = true;
        }
        CheckProfile();
    } else if (label == "datetimeTimeZone") {
        SetTimeZone(newVal);
    }
}

// Handles of finished work are dropped first, so the list does not grow with each change and holds
// what Stop may still have to cancel.
void UnitSettings::HandOff(const ZQ::CSchedule::Task& work)
{
    std::lock_guard<std::mutex> g(m_HandOffLock);
    m_HandedOff.erase(std::remove_if(m_HandedOff.begin(), m_HandedOff.end(),
                                     [](const ZQ::CSchedule::CEvent& e) { return !e.IsPending(); }),
                      m_HandedOff.end());
    m_HandedOff.push_back(m_Schedule.AddEvent(work, 0, false));
}

void UnitSettings::FollowUnitMode(const std::string& oldVal, const std::string& newVal)
{
    CommonInterface::SetUnitMode(newVal, m_Logger);
    CheckConfig(newVal);
    const auto oldMode = TRM::TextToNumber<UnitMode_e>(oldVal);
    const auto newMode = TRM::TextToNumber<UnitMode_e>(newVal);
    // A step from or to UNIT_MODE_NONE, or a rewrite of the same mode, does not count as a change
    // and so cannot lead to a reboot request.
    if (oldMode != UNIT_MODE_NONE && newMode != UNIT_MODE_NONE && oldMode != newMode) {
        {
            std::lock_guard<std::mutex> g(m_ProfileLock);
            m_UnitModeChanged = true;
        }
        CheckProfile();
    }
}

// ---- status LEDs and unit status ----

void UnitSettings::SetStatusLed(bool ok)
{
    m_StatusLeds.TurnGreenLedOnOff(ok);
    m_StatusLeds.TurnAmberLedOnOff(!ok);
}

void UnitSettings::ShowStatusLocked()
{
    SetStatusLed(m_UnitStatus == STATUS_NORMAL);
}

void UnitSettings::InitializeStatusLed()
{
    if (m_DataEngine.GetVarByPath(DB_AUTH_USER, "unitUidLed.0").GetValue().ToInt32(0) == 1) {
        StartUidLed();
        return;
    }
    std::lock_guard<std::mutex> g(m_LedLock);
    m_UidLedOn = false;
    ShowStatusLocked();
}

// Values other than 3 and 1 leave the status as it is. Example: instances 1 and 2 are both at 3,
// and instance 1 goes to 1. The query still finds instance 2, so the wanted status equals the
// current one and nothing is written. Once instance 2 goes to 1 as well, the status becomes
// STATUS_NORMAL.
void UnitSettings::SetUnitStatus(const std::string& newVal)
{
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal);
    bool alarm = false;
    if (value == 3) {
        alarm = true;
    } else if (value == 1) {
        // The unit stays in alarm while any instance is still at 3.
        const TRM::CRet raised = m_DataEngine.QueryVars(DB_AUTH_USER, {"alarmState.%"}, "3");
        alarm = !raised.GetValue().IsNull();
    } else {
        return;
    }
    uint32_t status = 0;
    {
        std::lock_guard<std::mutex> g(m_LedLock);
        const uint32_t wanted = alarm ? STATUS_ALARM : STATUS_NORMAL;
        if (m_UnitStatus == wanted)
            return;
        m_UnitStatus = status = wanted;
        if (!m_UidLedOn)
            ShowStatusLocked();
    }
    // Written after the lock is released, so the engine is not called with m_LedLock held.
    Write(m_DataEngine, "unitStatus", UNIT_INST, TRM::NumberToText(status));
}

// ---- UID LED ----

void UnitSettings::StartUidLed()
{
    {
        std::lock_guard<std::mutex> g(m_LedLock);
        // Set before the thread runs: with the flag clear, a step draws nothing and the wait in
        // ProcessUidLed ends at once, so the thread would spin without blinking.
        m_UidLedOn = true;
    }
    m_UidLedThread.Run();
}

void UnitSettings::StopUidLed()
{
    {
        // Once cleared, a step in progress writes nothing more, so the
        // next blinking starts with green.
        std::lock_guard<std::mutex> g(m_LedLock);
        m_UidLedOn = false;
        m_UidLedStep = 3;
        m_UidLedStopped.notify_all();
    }
    // The thread's step wait ends at once: this returns without waiting it out.
    m_UidLedThread.Pause();
    // The lock was free during Pause, so the flag is tested again: if StartUidLed came in between,
    // the LEDs belong to the blinking and the status stays hidden.
    std::lock_guard<std::mutex> g(m_LedLock);
    if (!m_UidLedOn)
        ShowStatusLocked();
}

// Draws one phase and moves on to the next. From the initial 3 the order is green, dark, amber,
// dark, then green again; at the default 250 ms a step, one round takes a second. Each phase sets
// both LEDs, so it does not depend on what they showed before.
void UnitSettings::UidLedStep()
{
    std::lock_guard<std::mutex> g(m_LedLock);
    if (!m_UidLedOn)
        return;
    switch (m_UidLedStep) {
    case 0: m_StatusLeds.TurnGreenLedOnOff(false); m_StatusLeds.TurnAmberLedOnOff(false); m_UidLedStep = 1; break;
    case 1: m_StatusLeds.TurnGreenLedOnOff(false); m_StatusLeds.TurnAmberLedOnOff(true); m_UidLedStep = 2; break;
    case 2: m_StatusLeds.TurnGreenLedOnOff(false); m_StatusLeds.TurnAmberLedOnOff(false); m_UidLedStep = 3; break;
    case 3: m_StatusLeds.TurnGreenLedOnOff(true); m_StatusLeds.TurnAmberLedOnOff(false); m_UidLedStep = 0; break;
    default: break;
    }
}

bool UnitSettings::ProcessUidLed()
{
    UidLedStep();
    std::unique_lock<std::mutex> g(m_LedLock);
    // The condition is tested before waiting, so a stop that falls between UidLedStep and this
    // line is noticed at once. The wait gives up m_LedLock, which lets status changes through
    // meanwhile.
    m_UidLedStopped.wait_for(g, std::chrono::milliseconds(m_UidLedStepMs.load()), [&] { return !m_UidLedOn; });
    return true;
}

// ---- dark mode ----

void UnitSettings::SetLedDarkMode(Enable_e mode)
{
    if (mode == ENABLE_OFF) {
        m_ColourLeds.TurnLedOn(I2cLedController::LED_IR_IN, I2cLedController::LED_COLOR_1, 12);
        m_ColourLeds.TurnLedOn(I2cLedController::LED_IR_OUT, I2cLedController::LED_COLOR_1, 12);
        m_ColourLeds.TurnLedOn(I2cLedController::LED_USB1, I2cLedController::LED_COLOR_2, 25);
        m_ColourLeds.TurnLedOn(I2cLedController::LED_USB2, I2cLedController::LED_COLOR_2, 25);
        return;
    }
    for (auto led : {I2cLedController::LED_IR_IN, I2cLedController::LED_IR_OUT, I2cLedController::LED_USB1,
                     I2cLedController::LED_USB2})
        m_ColourLeds.TurnLedOff(led);
}

// ---- time zone ----

bool UnitSettings::CheckTimeZone(const std::string& zone, std::string& reason)
{
    // The test for an empty name comes first because front() and back() need a character.
    // "Europe/Berlin" passes this check; "/Europe", "Europe/" and "Europe//Berlin" fail on their
    // slashes, and "../UTC" fails on its dots.
    bool valid = !zone.empty() && zone.size() <= MAX_ZONE_NAME && zone.front() != '/' && zone.back() != '/' &&
                 zone.find("//") == std::string::npos;
    for (char c : zone)
        valid = valid && (c == '/' || IsZoneChar(c));
    if (!valid) {
        reason = "Invalid time zone name \"" + zone + "\"";
        return false;
    }
    struct stat st {};
    if (::stat(Sys::Path(ZONEINFO_DIR + zone).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "Unknown time zone " + zone;
        return false;
    }
    return true;
}

void UnitSettings::SetTimeZone(const std::string& zone)
{
    const std::string path = ZONEINFO_DIR + zone;
    std::string reason;
    if (!CheckTimeZone(zone, reason)) {
        // Tells the two refusals apart by the first seven letters of the reason, so CheckTimeZone
        // has to keep starting its message for a missing zone file with "Unknown".
        if (reason.compare(0, 7, "Unknown") == 0)
            m_Logger.error("%s(%u): The %s file is not exist.", "SetTimeZone", unsigned(__LINE__), path.c_str());
        else
            m_Logger.error("%s(%u): %s", "SetTimeZone", unsigned(__LINE__), reason.c_str());
        return;
    }
    // What the board's tools read: the full path of the zone file.
    if (!ZQ::CFs::ReplaceFile(TIMEZONE_FILE, path + "\n"))
        m_Logger.error("%s(%u): write %s failed.", "SetTimeZone", unsigned(__LINE__), TIMEZONE_FILE);
}

// ---- boot-configuration partition ----

bool UnitSettings::BootconfSignature(const std::string& key, const std::string& value)
{
    if (!ZQ::CFs::FsNodeExists(BOOTCONF_MOUNT_POINT) && !ZQ::CFs::MkDir(BOOTCONF_MOUNT_POINT, 0755)) {
        m_Logger.error("Prepare mount point %s failed!", BOOTCONF_MOUNT_POINT);
        return false;
    }
    // If the mount fails, the call ends here; going on would put the file into the bare mount
    // directory instead of the partition.
    const int mounted = Sys::CommandRunner::Run({"mount", BOOTCONF_DEV, BOOTCONF_MOUNT_POINT});
    if (mounted != 0) {
        m_Logger.error("Mount %s to %s failed(%d)!", BOOTCONF_DEV, BOOTCONF_MOUNT_POINT, mounted);
        return false;
    }
    const std::string path = BOOTCONF_MOUNT_POINT + key;
    // A failed write or sync is logged but does not end the call, because the partition still has
    // to be unmounted. The result is false just for a failed mount point, mount or unmount.
    if (!CommonInterface::WriteFile(path, key + "=" + value + "\n\n"))
        m_Logger.error("%s(%u): write %s failed", "BootconfSignature", unsigned(__LINE__), path.c_str());
    if (Sys::CommandRunner::Run({"sync"}) == -1)
        m_Logger.error("%s(%u): system() call sync failed.", "BootconfSignature", unsigned(__LINE__));
    // The partition settles before it is unmounted, unless the server is
    // asked to stop meanwhile (the data is synced).
    for (unsigned waited = 0; waited < BOOTCONF_SETTLE_MS && !ZQ::CDaemon::StopPending(); waited += SETTLE_STEP_MS)
        ZQ::CThread::Sleep(SETTLE_STEP_MS);
    const int unmounted = Sys::CommandRunner::Run({"umount", BOOTCONF_MOUNT_POINT});
    if (unmounted != 0) {
        m_Logger.error("Umount %s failed(%d)!", BOOTCONF_MOUNT_POINT, unmounted);
        return false;
    }
    return true;
}

// ---- factory reset, unit mode, profile ----

void UnitSettings::ProcessFactoryReset()
{
    if (Sys::CommandRunner::Run({FACTORY_DEFAULT}) == -1)
        m_Logger.error("%s(): system() call %s failed.", "ProcessFactoryReset", FACTORY_DEFAULT);
    CommonInterface::SetUnitMode("1", m_Logger);
}

void UnitSettings::CheckConfig(const std::string& newVal)
{
    const bool transmitter = TRM::TextToNumber<uint32_t>(newVal) == UNIT_MODE_TRANSMITTER;
    for (const auto& d : UNIT_MODE_DEFAULTS) {
        const TRM::CRet ret = Write(m_DataEngine, d.label, d.inst, transmitter ? d.transmitter : d.other);
        // A refused write is logged and the loop goes on, so one variable cannot keep the others
        // from their defaults.
        if (!ret)
            m_Logger.warn("%s(%u): %s%s not written: %s", "CheckConfig", unsigned(__LINE__), d.label,
                          d.inst.OidStr().c_str(), ret.GetMessage().c_str());
    }
}

void UnitSettings::CheckProfile()
{
    bool reboot = false;
    {
        // Both events are needed, in either order, and each flag stays set until the other
        // arrives. A profile applied first finds nothing to do here; when the unit mode has
        // changed too, the next call sees both flags. Testing and clearing them under one lock
        // keeps two threads from both asking for the same reboot.
        std::lock_guard<std::mutex> g(m_ProfileLock);
        m_Logger.debug("m_ApplyProfile = %u m_UnitModeChanged = %u", unsigned(m_ApplyProfile),
                       unsigned(m_UnitModeChanged));
        if (m_ApplyProfile && m_UnitModeChanged) {
            m_ApplyProfile = m_UnitModeChanged = false;
            reboot = true;
        }
    }
    if (reboot)
        Write(m_DataEngine, "profileApplyProfileReboot", UNIT_INST, "1");
}

// ---- reset key ----

void UnitSettings::CheckResetKey()
{
    bool released = true; // a failed read counts as released
    m_Gpio.GetValue(RESET_KEY_MIO, GpioController::GPIO_PIN_TYPE_MIO, released);
    if (released) {
        m_ResetKeyCount = 0;
        return;
    }
    // With a poll every 1000 ms, the third pressed poll in a row gets past this line, so the key
    // has to be held for between two and three seconds.
    if (++m_ResetKeyCount < RESET_KEY_POLLS)
        return;
    m_Logger.debug("The reset key button is pressed, factory reset and restart unit.");
    // The mark is written before anything is reset, and the reboot is requested last, since the
    // steps before it have to be done when the unit goes down.
    BootconfSignature("boot_caused_by_reset", "1");
    {
        TRM::CTxnS txn(DB_AUTH_USER);
        txn.AddOp(TRM::COp("utilityResetSettings", UNIT_INST, "1"));
        m_Utility.ExecuteOp(txn.GetOps().front(), txn, m_DataEngine);
    }
    ProcessFactoryReset();
    {
        TRM::CTxnS txn(DB_AUTH_USER);
        txn.AddOp(TRM::COp("updateRebootUnit", UNIT_INST, "1"));
        m_Update.ExecuteOp(txn.GetOps().front(), txn, m_DataEngine);
    }
    // A key that is still held has to be counted through three more polls before this runs again.
    m_ResetKeyCount = 0;
}
