/*
 * Turns database variables into settings for the MIPI transmitter and the two HDMI chips.
 * HandleEvent and the setters store values in atomic members and raise m_Changed. HandleTrmEvent
 * then queues CommitConfig on the schedule, which copies the members, programs the hardware and
 * arms the delayed timing, the repeating status task and, on a receiver, the lock watchdog. The
 * constructor must know the unit mode before it subscribes, and the destructor must stop engine
 * callbacks before it cancels tasks, since a callback can queue a new commit.
 */
#include "endpoints/HdmiOutput.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <utility>

namespace {

// The variables followed in every unit mode, then those of a transmitter
// and those of the other modes.
const std::pair<const char*, const char*> FOLLOWED[] = {
    {"hdmioutputEnable", ".1"},
    {"hdmioutputCecStandardCommand", ".1"},
    {"hdmioutputCecStandardCommandApply", ".1"},
    {"hdmioutputCecCustomCommand", ".1"},
    {"hdmioutputCecCustomCommandApply", ".1"},
    {"hdmioutputGetMipiCrcFifoStatusApply", ".1"},
    {"hdmioutputClearMipiCrcFifoStatusApply", ".1"},
    {"hdmioutputVideoFormat", ".1"},
    {"outputVideoChromaFormat", ".0"},
    {"outputVideoColorDepth", ".0"},
    {"outputVideoTimingStandard", ".0"},
    {"testmodedecodeEnable", ".1"},
    {"inputselectionPrimary", ".0"},
    {"inputselectionSecondary", ".0"},
    {"inputSelectionActive", ".0"},
    {"hdmiinputVideoColorimetry", ".1"},
};
const std::pair<const char*, const char*> FOLLOWED_TRANSMITTER[] = {
    {"outputState", ".0"},
};
const std::pair<const char*, const char*> FOLLOWED_RECEIVER[] = {
    {"videodecodeNativeColorimetry", ".1"},
    {"videodecodeFormatMode", ".1"},
    {"videodecodeConvertOutputChromaFormat", ".1"},
    {"videodecodeConvertOutputColorDepth", ".1"},
};

// Instances for reads outside the event path. They match the ".0" and ".1" suffixes in the tables
// above: 0 for output format and input selection, 1 for the HDMI, decoder and test-mode variables.
const TRM::COid OUTPUT_INST(0);
const TRM::COid OWN_INST(1);

// USB-C counts as HDMI here: both take their colorimetry from the HDMI input variable, get a
// timing even with an incomplete format, and end the watchdog.
bool IsHdmiSource(InputType_e input)
{
    return input == INPUT_TYPE_HDMI || input == INPUT_TYPE_USBC;
}

} // namespace

HdmiOutput::HdmiOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                       MipiControlHal& mipi, Lt9611uxcControlHal& lt9611uxc, Lt86121exControlHal& lt86121ex)
    : m_Server(server),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Mipi(mipi),
      m_Lt9611uxc(lt9611uxc),
      m_Lt86121ex(lt86121ex),
      m_Instance(instance),
      m_ReadyProbe([&mipi] { return mipi.GetMipiTxReady(); }),
      m_Logger(log4cpp::Category::getInstance("qrl.HdmiOutput" + instance.OidStr()))
{
    m_Server.RegTrmEventHandler(this);
    m_Engine.CreateGroup("HdmiOutput", m_Instance, this);
    // Comes before Follow and UpdateVars, because both choose their variables by unit mode.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Logger);
    Follow(true);
    // Brings the transmitter in line with m_MipiTxOpen, which starts false, so that a commit opens
    // it.
    m_Mipi.CloseMipiTx();
    // Leaves m_Changed set. Without that the commit queued on the next line would return at once
    // and the hardware would stay unprogrammed until some variable changed.
    UpdateVars();
    m_Commits.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &HdmiOutput::CommitConfig), 0, false));
    m_HotPlugEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &HdmiOutput::HotPlugProcess), HOT_PLUG_PERIOD_MS, true);
}

HdmiOutput::~HdmiOutput()
{
    // No callback of the engine after this, then no task.
    Follow(false);
    m_Engine.UnregHandler(this);
    {
        // Set under the lock before the slots are emptied: a running CommitConfig or
        // MonitorProcess could otherwise arm a slot again after its Disarm.
        std::lock_guard<std::mutex> g(m_EventLock);
        m_Stopping = true;
    }
    Disarm(m_StatusEvent);
    Disarm(m_MonitorEvent);
    Disarm(m_TimingEvent);
    m_HotPlugEvent.Cancel();
    m_Commits.CancelAll();
    m_ResetNotification.Clear();
}

// Subscribing and unsubscribing walk the same tables, and m_UnitMode keeps its value after
// construction, so the destructor undoes exactly what the constructor did. A mode other than
// transmitter, even an unknown one, gets the receiver table.
void HdmiOutput::Follow(bool follow)
{
    auto apply = [&](const std::pair<const char*, const char*>& f) {
        if (follow)
            m_Engine.Subscribe(f.first, this, f.second);
        else
            m_Engine.Unsubscribe(f.first, this, f.second);
    };
    for (const auto& f : FOLLOWED)
        apply(f);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        for (const auto& f : FOLLOWED_TRANSMITTER)
            apply(f);
    } else {
        for (const auto& f : FOLLOWED_RECEIVER)
            apply(f);
    }
}

long HdmiOutput::SubscribeResetChip(const ZQ::CFunctor<void()>& functor)
{
    return m_ResetNotification.Subscribe(functor);
}

long HdmiOutput::UnsubscribeResetChip(const ZQ::CFunctor<void()>& functor)
{
    return m_ResetNotification.Unsubscribe(functor);
}

void HdmiOutput::SetReadyProbe(ReadyProbe probe)
{
    m_ReadyProbe = std::move(probe);
}

uint32_t HdmiOutput::ReadNumber(const char* label, const TRM::COid& inst) const
{
    return TRM::TextToNumber<uint32_t>(m_Engine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToString(""), 0);
}

void HdmiOutput::Publish(const char* label, uint32_t value)
{
    m_Engine.UpdateVar(label, m_Instance, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING),
                       true);
}

// The exchange compares and stores in one atomic step. True means "accepted", not "changed": with
// 2 stored, a new 2 returns true but leaves m_Changed alone, so the Commit that follows stops in
// HandleTrmEvent unless another change is waiting. A new 3 raises m_Changed and the commit is
// queued.
template <typename T>
bool HdmiOutput::Store(std::atomic<T>& member, uint32_t value)
{
    if (value == 0)
        return false;
    const T v = static_cast<T>(value);
    if (member.exchange(v) != v)
        m_Changed = true;
    return true;
}

// Passes a single change through the same gate as an engine transaction. If the engine reports its
// own commit as well, a second CommitConfig may be queued; it finds m_Changed already cleared and
// returns.
void HdmiOutput::Commit()
{
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

// Runs one branch per label and ignores the instance, since the subscriptions already fix it. The
// number parsed up front is of use to the numeric variables; the custom CEC text is taken from
// newVal as it stands.
void HdmiOutput::HandleEvent(const std::string& label, const TRM::COid&, const std::string&,
                             const std::string& newVal, const TRM::CParam&)
{
    const uint32_t v = TRM::TextToNumber<uint32_t>(newVal, 0);
    if (label == "hdmioutputEnable") {
        if (Store(m_Enable, v))
            Commit();
    } else if (label == "hdmioutputVideoFormat") {
        if (Store(m_VideoFormat, v))
            Commit();
    } else if (label == "hdmioutputCecStandardCommand") {
        // A named variable is needed because CecStandardCommandProcess takes its argument by
        // non-const reference.
        Cec_e command = static_cast<Cec_e>(v);
        CecStandardCommandProcess(command);
    } else if (label == "hdmioutputCecStandardCommandApply") {
        // Reads the stored command again, so the same command can be sent repeatedly without its
        // own variable changing. The value written to the Apply variable is not looked at.
        Cec_e command = static_cast<Cec_e>(ReadNumber("hdmioutputCecStandardCommand", m_Instance));
        CecStandardCommandProcess(command);
    } else if (label == "hdmioutputCecCustomCommand") {
        m_Logger.debug("[%s:%d]: hdmioutputCecCustomCommand=%s", "HandleEvent", 180, newVal.c_str());
        CecCustomCommandProcess(newVal);
    } else if (label == "hdmioutputCecCustomCommandApply") {
        CecCustomCommandProcess(
            m_Engine.GetVar(DB_AUTH_USER, "hdmioutputCecCustomCommand", m_Instance).GetValue().ToString(""));
    } else if (label == "hdmioutputGetMipiCrcFifoStatusApply") {
        char text[8];
        // The mask keeps the text at two digits, well within the buffer: a status of 0x1A5 is
        // published as "A5".
        std::snprintf(text, sizeof(text), "%02X", static_cast<unsigned>(m_Lt9611uxc.GetMipiRxCrcFifoStatus() & 0xFF));
        m_Engine.UpdateVar("hdmioutputMipiCrcFifoStatus", m_Instance, text, false,
                           TRM::CParam(TRM::CParam::TYPE_STRING), true);
    } else if (label == "hdmioutputClearMipiCrcFifoStatusApply") {
        m_Lt9611uxc.ClearMipiRxCrcFifoStatus();
    } else if (label == "outputVideoChromaFormat") {
        if (Store(m_ChromaFormat, v))
            Commit();
    } else if (label == "outputVideoColorDepth") {
        if (Store(m_ColorDepth, v))
            Commit();
    } else if (label == "outputVideoTimingStandard") {
        if (Store(m_TimingStandard, v))
            Commit();
    } else if (label == "testmodedecodeEnable") {
        if (Store(m_DecodeTestMode, v))
            Commit();
    } else if (label == "inputselectionPrimary" || label == "inputselectionSecondary" ||
               label == "inputSelectionActive") {
        // The new value is not used directly: whichever of the three variables changed, the active
        // input is worked out afresh from the engine.
        const InputType_e input = CommonInterface::GetActiveInputType(m_Engine);
        if (m_InputType.exchange(input) != input)
            m_Changed = true;
        // Must follow the update of m_InputType, which decides where the colorimetry is read. It
        // does not raise m_Changed, so an unchanged input queues no commit by itself.
        UpdateColorimetryFromActiveSource();
        Commit();
    } else if (label == "outputState") {
        // Stored without the zero check or a comparison, so a repeated value commits too.
        // m_OutputStateChanged makes that commit switch the chips even when the enable setting is
        // the same.
        m_OutputState = v;
        m_Changed = true;
        m_OutputStateChanged = true;
        Commit();
    } else if (label == "hdmiinputVideoColorimetry") {
        // With an IPMX source the decoder's variable supplies the colorimetry, so the HDMI input's
        // value must not overwrite it. The next branch holds the opposite condition.
        if (v == 0 || m_InputType == INPUT_TYPE_IPMX)
            return;
        if (Store(m_NativeColorimetry, v))
            Commit();
    } else if (label == "videodecodeNativeColorimetry") {
        if (v == 0 || m_InputType != INPUT_TYPE_IPMX)
            return;
        m_NativeColorimetry = static_cast<Colorimetry_e>(v);
        const Colorimetry_e c = ConvertManualColorimetry(static_cast<Colorimetry_e>(v));
        // The decoder's mode decides whether a commit follows: manual commits when the converted
        // value differs, automatic commits on each non-zero event, and other modes just keep the
        // value for a later commit.
        switch (m_DecodeFormatMode.load()) {
        case MODE_MANUAL:
            if (m_ConvertedColorimetry.exchange(c) != c) {
                m_Changed = true;
                Commit();
            }
            break;
        case MODE_AUTO:
            m_ConvertedColorimetry = c;
            m_Changed = true;
            Commit();
            break;
        default:
            m_ConvertedColorimetry = c;
            break;
        }
    } else if (label == "videodecodeFormatMode") {
        if (Store(m_DecodeFormatMode, v))
            Commit();
    } else if (label == "videodecodeConvertOutputChromaFormat") {
        if (Store(m_ConvertedChromaFormat, v))
            Commit();
    } else if (label == "videodecodeConvertOutputColorDepth") {
        if (Store(m_ConvertedColorDepth, v))
            Commit();
    }
}

void HdmiOutput::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    // Both calls lock m_EventLock themselves, and std::mutex is not recursive, so they must come
    // before the guard below. CommitConfig arms the status task again, and the watchdog where it
    // programs a receiver's transmitter.
    Disarm(m_StatusEvent);
    Disarm(m_MonitorEvent);
    std::lock_guard<std::mutex> g(m_EventLock);
    // Checked under the lock so that no commit is added once the destructor has set m_Stopping;
    // its CancelAll then covers all of them.
    if (!m_Stopping)
        m_Commits.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &HdmiOutput::CommitConfig), 0, false));
}

// Swaps the new event in under the lock and cancels the old one afterwards. Cancelling under the
// lock could deadlock, because the task being waited for may itself be waiting for m_EventLock in
// Arm.
void HdmiOutput::Arm(ZQ::CSchedule::CEvent& slot, const ZQ::CSchedule::Task& task, uint32_t delayMs, bool repeat)
{
    ZQ::CSchedule::CEvent replaced;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        if (m_Stopping)
            return;
        replaced = std::move(slot);
        slot = m_Schedule.AddEvent(task, delayMs, repeat);
    }
    // Outside the lock: a cancel waits for a run of the task on another thread.
    replaced.Cancel();
}

// Leaves the slot empty, so it can be called again or on a slot that was not armed. As in Arm, the
// cancel is made after the lock is released.
void HdmiOutput::Disarm(ZQ::CSchedule::CEvent& slot)
{
    ZQ::CSchedule::CEvent taken;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        taken = std::move(slot);
        slot = ZQ::CSchedule::CEvent();
    }
    taken.Cancel();
}

// Format and standard are captured by value, so a delayed timing uses the settings of the commit
// that armed it. There is one slot, so a newer commit replaces a timing still waiting.
void HdmiOutput::ArmTiming(DisplayType_e format, VideoTimingStandard_e standard, uint32_t delayMs)
{
    Arm(m_TimingEvent, ZQ::CSchedule::Task([this, format, standard] { SetVideoTiming(format, standard); }), delayMs,
        false);
}

void HdmiOutput::CommitConfig()
{
    // The flag is cleared before the settings are read. Clearing it afterwards would lose a change
    // that arrived in between.
    if (!m_Changed.exchange(false))
        return;
    // Local copies keep the values steady for the whole commit while the engine's thread may store
    // new ones.
    const DisplayType_e format = m_VideoFormat;
    const VideoChromaFormat_e chroma = m_ChromaFormat;
    const VideoColorDepth_e depth = m_ColorDepth;
    const VideoTimingStandard_e standard = m_TimingStandard;
    const InputType_e input = m_InputType;
    const bool formatSet = format != DISPLAY_TYPE_NONE && chroma != VIDEO_CHROMA_FORMAT_NONE &&
                           depth != VIDEO_COLOR_DEPTH_NONE;

    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        bool program = true;
        VideoChromaFormat_e txChroma = chroma;
        VideoColorDepth_e txDepth = depth;
        // In decoder test mode the output's own chroma format and depth stay in place, whatever
        // the input. Otherwise an IPMX source uses the decoder's converted values, and with other
        // inputs the transmitter is not reprogrammed and no watchdog is armed.
        if (m_DecodeTestMode == ENABLE_ON) {
        } else if (input == INPUT_TYPE_IPMX) {
            txChroma = m_ConvertedChromaFormat;
            txDepth = m_ConvertedColorDepth;
        } else {
            program = false;
        }
        if (program) {
            m_Mipi.SetMipiTx(format, txChroma, txDepth, standard);
            // A new configuration starts its watch from zero, so failures under the old settings
            // do not count towards a recovery.
            m_UnlockCounter = 0;
            m_ResetCounter = 0;
            Arm(m_MonitorEvent, ZQ::CSchedule::Task(this, &HdmiOutput::MonitorProcess), MONITOR_PERIOD_MS, false);
        }
        if (formatSet && !m_MipiTxOpen) {
            m_Logger.debug("%s Start to open mipi tx", "CommitConfig");
            m_Mipi.OpenMipiTx();
            m_MipiTxOpen = true;
        }
    } else if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        const Enable_e enable = m_Enable;
        if (m_OutputState == 1) {
            // The exchange uses up the flag, so one outputState event causes one forced switch.
            // Without it, the chips are switched just when the enable setting differs from the
            // last applied one; m_AppliedEnable starts as ENABLE_NONE, so the first commit with a
            // real setting switches them.
            if (m_OutputStateChanged.exchange(false))
                SetOutputSwitch(enable);
            else if (enable != m_AppliedEnable)
                SetOutputSwitch(enable);
        } else {
            m_Lt9611uxc.Disable();
            m_Lt86121ex.Disable();
        }
        if (enable == ENABLE_ON && !m_MipiTxOpen) {
            m_Logger.debug("%s Start to open mipi tx", "CommitConfig");
            m_Mipi.OpenMipiTx();
            m_MipiTxOpen = true;
        }
        // Recorded even while the output state keeps the chips off. When the state returns to 1,
        // its event raises m_OutputStateChanged, so the switch still happens.
        m_AppliedEnable = enable;
    }

    ConvertColorFormat(chroma, depth);
    // An HDMI or USB-C source gets a timing even when the format is incomplete. Even with a delay
    // of 0 the timing runs as a separate task after this one.
    if (formatSet || IsHdmiSource(input))
        ArmTiming(format, standard, input == INPUT_TYPE_IPMX ? TIMING_DELAY_MS : 0);
    Arm(m_StatusEvent, ZQ::CSchedule::Task(this, &HdmiOutput::UpdateStatus), STATUS_PERIOD_MS, true);
}

void HdmiOutput::SetVideoTiming(DisplayType_e format, VideoTimingStandard_e standard)
{
    const IpmxCommon::VideoTimingInfo_t info = IpmxCommon::GetVideoTimingInfo(format, standard);
    Lt9611uxcControlHal::VideoTiming_t timing{};
    timing.m_HTotal = static_cast<uint16_t>(info.hTotal);
    timing.m_HActive = static_cast<uint16_t>(info.hActive);
    // The sync start serves directly as the front porch, so it has to be counted from the end of
    // the active pixels. A start of 176 and an end of 264 give a porch of 176 and a sync width of
    // 88.
    timing.m_HFrontPorch = static_cast<uint16_t>(info.hSyncStart);
    timing.m_HSyncWidth = static_cast<uint16_t>(info.hSyncEnd - info.hSyncStart);
    timing.m_VTotal = static_cast<uint16_t>(info.vTotal);
    timing.m_VActive = static_cast<uint16_t>(info.vActive);
    timing.m_VFrontPorch = static_cast<uint16_t>(info.vTotal + 1 - info.vBlankStart);
    timing.m_VSyncWidth = static_cast<uint16_t>(info.vSyncEnd - info.vSyncStart);
    m_Logger.debug("hact=%d, htotal=%d, hfp=%d, hs=%d, vact=%d, vtotal=%d, vfp=%d, vs=%d", timing.m_HActive,
                   timing.m_HTotal, timing.m_HFrontPorch, timing.m_HSyncWidth, timing.m_VActive, timing.m_VTotal,
                   timing.m_VFrontPorch, timing.m_VSyncWidth);
    m_Lt9611uxc.SetVideoTiming(timing);
}

void HdmiOutput::SetOutputSwitch(Enable_e enable)
{
    if (enable == ENABLE_OFF) {
        m_Lt9611uxc.Disable();
        m_Lt86121ex.Disable();
        return;
    }
    m_Lt9611uxc.Enable();
    m_Lt86121ex.Enable();
    // Comes last so that subscribers are told when both chips have been enabled.
    m_ResetNotification();
}

void HdmiOutput::UpdateStatus()
{
    const uint32_t hotPlug = m_Lt86121ex.GetHotPlugStatus() ? 1 : 0;
    // Without hot plug the port is not asked and 2 is reported; otherwise the transmitter's port
    // status is passed on.
    m_ConnectionStatus = hotPlug == 1 ? m_Mipi.GetMipiTxPortStatus() : 2;
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_AudioSourceType = ReadNumber("inputselectionAudioSourceType", OUTPUT_INST);
        // The receiver's variable holds a sample-rate code that has to be translated, while the
        // transmitter's variable below is published as read.
        m_AudioChannelSamples = IpmxCommon::GetTranslateAudioSampleRate(
            static_cast<AudioSampleRate_e>(ReadNumber("inputselectionAudioSampleRate", OUTPUT_INST)));
        m_AudioBitDepth = ReadNumber("inputselectionAudioBitDepth", OUTPUT_INST);
        m_AudioChannelNumber = ReadNumber("inputselectionAudioChannelNumber", OUTPUT_INST);
    } else if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        m_AudioSourceType = ReadNumber("hdmiinputAudioSourceType", OWN_INST);
        m_AudioChannelSamples = ReadNumber("hdmiinputAudioChannelSamples", OWN_INST);
        m_AudioBitDepth = ReadNumber("hdmiinputAudioBitDepth", OWN_INST);
        m_AudioChannelNumber = ReadNumber("hdmiinputAudioChannelNumber", OWN_INST);
    }
    Publish("hdmioutputAudioSourceType", m_AudioSourceType);
    Publish("hdmioutputAudioChannelNumber", m_AudioChannelNumber);
    Publish("hdmioutputAudioChannelSamples", m_AudioChannelSamples);
    Publish("hdmioutputAudioBitDepth", m_AudioBitDepth);
    Publish("hdmioutputConnectionStatus", m_ConnectionStatus);
    Publish("hdmioutputHotPlugStatus", hotPlug);
}

void HdmiOutput::HotPlugProcess()
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    if ((fpga.Read(HOT_PLUG_COUNT_REG) & 0xFF) == 0)
        return;
    m_Logger.debug("OUTPUT HPD: count=%x", fpga.Read(HOT_PLUG_COUNT_REG) & 0xFF);
    // Pulses the clear register so the next check counts from new events. Several events within
    // one period, say a count of 3, raise the flag once.
    fpga.Write(HOT_PLUG_CLEAR_REG, 0);
    fpga.Write(HOT_PLUG_CLEAR_REG, 1);
    fpga.Write(HOT_PLUG_CLEAR_REG, 0);
    // "0" quietly first: followers are told only of a change, and every
    // count must reach them as a "1".
    m_Engine.AttachThread();
    m_Engine.UpdateVar("hdmioutputHpdFlag", OWN_INST, "0", false, TRM::CParam(TRM::CParam::TYPE_STRING), false);
    m_Engine.UpdateVar("hdmioutputHpdFlag", OWN_INST, "1", false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
    m_Engine.DetachThread();
}

// A one-shot task that arms itself again at the end. Each early return therefore ends the watch
// until a commit arms it anew.
void HdmiOutput::MonitorProcess()
{
    if (IsHdmiSource(m_InputType))
        return;
    if (m_ReadyProbe()) {
        m_UnlockCounter = 0;
        // Nine unready checks in a row start a recovery, since 9 is the first count above 8. The
        // sixth recovery without a ready check is the first above 5 and ends the watch, after 54
        // unready checks or roughly 54 seconds. That last recovery is still carried out in full,
        // including its delayed timing.
        m_ResetCounter = 0;
    } else if (++m_UnlockCounter > UNLOCK_LIMIT) {
        m_Logger.warn("Video Out is unlock counter is greater than the minimum unlock counter threshold, need to "
                      "reset MIPI to recovery");
        m_UnlockCounter = 0;
        ++m_ResetCounter;
        const DisplayType_e format = m_VideoFormat;
        const VideoChromaFormat_e chroma = m_ChromaFormat;
        const VideoColorDepth_e depth = m_ColorDepth;
        const VideoTimingStandard_e standard = m_TimingStandard;
        m_Mipi.ResetMipiRxTx();
        m_Mipi.SetMipiTx(format, chroma, depth, standard);
        ConvertColorFormat(chroma, depth);
        ArmTiming(format, standard, TIMING_DELAY_MS);
        if (m_ResetCounter > RESET_LIMIT) {
            m_Logger.error("Reset mips output counter is greater than the minimum counter threshold and it can't "
                           "recovery, stopped checking.");
            m_ResetCounter = 0;
            return;
        }
    }
    Arm(m_MonitorEvent, ZQ::CSchedule::Task(this, &HdmiOutput::MonitorProcess), MONITOR_PERIOD_MS, false);
}

// Loads the starting values directly, so a 0 is stored as well, unlike in HandleEvent.
void HdmiOutput::UpdateVars()
{
    m_VideoFormat = static_cast<DisplayType_e>(ReadNumber("hdmioutputVideoFormat", OWN_INST));
    m_ChromaFormat = static_cast<VideoChromaFormat_e>(ReadNumber("outputVideoChromaFormat", OUTPUT_INST));
    m_ColorDepth = static_cast<VideoColorDepth_e>(ReadNumber("outputVideoColorDepth", OUTPUT_INST));
    m_DecodeTestMode = static_cast<Enable_e>(ReadNumber("testmodedecodeEnable", OWN_INST));
    m_InputType = CommonInterface::GetActiveInputType(m_Engine);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        const Enable_e enable = static_cast<Enable_e>(ReadNumber("hdmioutputEnable", OWN_INST));
        if (m_Enable.exchange(enable) != enable)
            m_Changed = true;
        // Loaded without raising m_OutputStateChanged; the first commit switches the chips through
        // the difference between m_Enable and m_AppliedEnable.
        m_OutputState = ReadNumber("outputState", OUTPUT_INST);
    } else {
        m_DecodeFormatMode = static_cast<ModeAutoManual_e>(ReadNumber("videodecodeFormatMode", OWN_INST));
        m_ConvertedChromaFormat =
            static_cast<VideoChromaFormat_e>(ReadNumber("videodecodeConvertOutputChromaFormat", OWN_INST));
        m_ConvertedColorDepth =
            static_cast<VideoColorDepth_e>(ReadNumber("videodecodeConvertOutputColorDepth", OWN_INST));
    }
    // Raised unconditionally, after the members are loaded, so a commit follows even when the
    // values equal the defaults.
    m_Changed = true;
}

// Relies on m_InputType being up to date. An HDMI or USB-C source leaves m_ConvertedColorimetry
// untouched; other inputs, including none, use the decoder's value for both members.
void HdmiOutput::UpdateColorimetryFromActiveSource()
{
    if (IsHdmiSource(m_InputType)) {
        m_NativeColorimetry = static_cast<Colorimetry_e>(ReadNumber("hdmiinputVideoColorimetry", OWN_INST));
    } else {
        const Colorimetry_e native = static_cast<Colorimetry_e>(ReadNumber("videodecodeNativeColorimetry", OWN_INST));
        m_NativeColorimetry = native;
        m_ConvertedColorimetry = ConvertManualColorimetry(native);
    }
}

namespace {

// Unlike Store, this accepts 0 as a value. The flag is a parameter because a free function cannot
// reach the private member.
template <typename T>
void Set(std::atomic<T>& member, T value, std::atomic<bool>& changed)
{
    if (member.exchange(value) != value)
        changed = true;
}

} // namespace

// This and the setters below mark the change without queuing a commit. It takes effect with the
// next committed-transaction event, so several settings can be made first and applied together.
void HdmiOutput::SetOutputEnable(Enable_e enable)
{
    Set(m_Enable, enable, m_Changed);
}

void HdmiOutput::SetVideoFormat(DisplayType_e format)
{
    Set(m_VideoFormat, format, m_Changed);
}

void HdmiOutput::SetChromaFormat(VideoChromaFormat_e chroma)
{
    Set(m_ChromaFormat, chroma, m_Changed);
}

void HdmiOutput::SetColorDepth(VideoColorDepth_e depth)
{
    Set(m_ColorDepth, depth, m_Changed);
}

void HdmiOutput::SetDecodeTestModeEnable(Enable_e enable)
{
    Set(m_DecodeTestMode, enable, m_Changed);
}

// Does not refresh the colorimetry, which HandleEvent does through
// UpdateColorimetryFromActiveSource when the input changes.
void HdmiOutput::SetInputType(InputType_e input)
{
    Set(m_InputType, input, m_Changed);
}
