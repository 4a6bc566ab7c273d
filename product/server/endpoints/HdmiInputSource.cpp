/*
 * Turns setting changes into scheduled work that sets up the bridge and the two receivers, polls
 * the bridge and publishes its findings. HandleEvent stores a setting, marks the set-up changed
 * and posts CommitConfig, which takes the mark, stops both pollers, applies the set-up and
 * restarts them if the local input is active. HotPlugProcess feeds back into CommitConfig when a
 * plug state has settled. The watchdog is a separate chain that reads the published format and the
 * hot-plug state. Its counters and the status record have no lock, since they rely on the schedule
 * running one task at a time.
 */
#include "endpoints/HdmiInputSource.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "endpoints/UsbConnectStatus.h"
#include "hal/DigitalAudioHal.h"
#include "hal/MipiControlHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <cctype>

// Starts as connected and is rewritten by HotPlugProcess once the line has settled or the fast
// polls are used up.
std::atomic<bool> g_usbConnectStatus{true};

namespace {

// Consecutive fast re-polls of a toggling USB-C hot-plug line, process-wide.
std::atomic<uint8_t> g_UsbcFastPolls{0};

// One variable to follow, with the instance pattern handed to the engine's Subscribe and
// Unsubscribe.
struct Followed_t {
    const char* label;
    const char* pattern;
};
// In the order they are followed; `testmodedecodeEnable` ".1" only in unit mode 1.
const Followed_t FOLLOWED[] = {
    {"inputselectionActiveSrc", ".%"},
    {"inputselectionActiveVideoFormat", ".%"},
    {"inputselectionActiveVideoTimingStandard", ".%"},
    {"inputselectionInputEnable", ".%"},
    {"inputselectionLoopBackEnable", ".%"},
    {"inputselectionRestoreEnable", ".%"},
    {"inputselectionActiveVideoChromaFormat", ".0"},
    {"inputselectionActiveVideoColorDepth", ".0"},
    {"outputState", ".0"},
    {"hdrStatus", ".0"},
    {"edidUpdateFlag", ".1"},
};
// Kept out of the table because Follow adds it by unit mode.
const Followed_t DECODE_TEST_MODE = {"testmodedecodeEnable", ".1"};

// A decimal number (after blanks, with an optional sign) or "true"/"false"
// in any case: texts the value conversion gives a value of their own.
bool IsValueText(const std::string& text)
{
    // Just the first character after blanks and sign decides on a number: " -5x" passes, while ""
    // and "-" fail.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        return true;
    // The words are compared with the whole text, so "TRUE" passes but " true" with a leading
    // blank does not.
    std::string lower = text;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "true" || lower == "false";
}

} // namespace

// Tells UpdateStatus whether the signal is still the same one. It is called before the new
// record's colorimetry is filled in, so comparing that field too would make an unchanged signal
// look new and cause another read.
bool HdmiInputSource::HdmiInputStatus_t::operator==(const HdmiInputStatus_t& o) const
{
    return videoFormat == o.videoFormat && chromaFormat == o.chromaFormat && colorDepth == o.colorDepth &&
           audioSourceType == o.audioSourceType && audioChannelNumber == o.audioChannelNumber &&
           audioChannelNumberLayout == o.audioChannelNumberLayout && audioChannelLayout == o.audioChannelLayout &&
           audioChannelSamples == o.audioChannelSamples && audioBitDepth == o.audioBitDepth;
}

HdmiInputSource::HdmiInputSource(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                                 Lt8668sxControlHal& bridge, MipiControlHal& mipi, DigitalAudioHal& digitalAudio)
    : m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Mipi(mipi),
      m_Instance(instance),
      m_Bridge(bridge),
      m_DigitalAudio(digitalAudio),
      m_Logger(log4cpp::Category::getInstance("qrl.HdmiInputSource" + instance.OidStr()))
{
    m_Engine.CreateGroup("HdmiInput", m_Instance, this);
    Publish("hdmiinputConnectionStatus", 0);
    Publish("hdmiinputHotPlugStatus", 0);
    // Read before Follow and UpdateVars, as both choose by unit mode whether the decode test mode
    // takes part.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Logger);
    Follow(true);
    // Comes after subscribing, so a change made during the read still arrives as an event. It also
    // sets the changed mark, without which the commit posted next would return at once.
    UpdateVars();
    Post(&HdmiInputSource::CommitConfig);
    RestoreOpen();
}

HdmiInputSource::~HdmiInputSource()
{
    // No new event, then no task: those running finish, none starts again.
    Follow(false);
    m_Engine.UnregHandler(this);
    ZQ::CSchedule::CEvent status, hotPlug, restore;
    {
        // Arm tests m_Stopping under this same lock: it has either stored its handle before the
        // copies are taken or it arms nothing.
        std::lock_guard<std::mutex> g(m_EventLock);
        m_Stopping = true;
        status = m_StatusEvent;
        hotPlug = m_HotPlugEvent;
        restore = m_RestoreEvent;
    }
    // Cancelled outside the lock, because a running task may be waiting for that lock in Arm while
    // the cancellation waits for the task.
    status.Cancel();
    hotPlug.Cancel();
    restore.Cancel();
    // Catches what the three handles do not hold: the one-shot posts and the runs whose handle has
    // since been replaced.
    m_Posted.CancelAll();
}

void HdmiInputSource::Follow(bool follow)
{
    // One routine serves both directions, so the labels and patterns removed match those added.
    // This relies on m_UnitMode keeping its value from construction on.
    auto apply = [&](const Followed_t& f) {
        if (follow)
            m_Engine.Subscribe(f.label, this, f.pattern);
        else
            m_Engine.Unsubscribe(f.label, this, f.pattern);
    };
    for (const auto& f : FOLLOWED)
        apply(f);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        apply(DECODE_TEST_MODE);
}

uint32_t HdmiInputSource::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_Engine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void HdmiInputSource::UpdateVars()
{
    // The shared selection settings are read at instance 0, the video format at this input's own
    // instance.
    const TRM::COid settings(0);
    m_InputEnable = ReadVar("inputselectionInputEnable", settings);
    m_LoopBackEnable = ReadVar("inputselectionLoopBackEnable", settings);
    m_ChromaFormat = ReadVar("inputselectionActiveVideoChromaFormat", settings);
    m_ColorDepth = ReadVar("inputselectionActiveVideoColorDepth", settings);
    m_VideoFormat = ReadVar("hdmiinputVideoFormat", m_Instance);
    m_InputType = CommonInterface::GetActiveInputType(m_Engine);
    m_OutputState = ReadVar("outputState", settings);
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        m_DecodeTestMode = ReadVar("testmodedecodeEnable", TRM::COid(1));
    // Makes the first commit that reaches the receiver branch switch the bridge on or off,
    // whatever the input is.
    m_BridgePowerPending = true;
    m_Changed = true;
}

// ---- settings ----

void HdmiInputSource::Mark(std::atomic<uint32_t>& field, uint32_t value)
{
    // The exchange stores and compares in one step. An equal value leaves the mark as it is and
    // does not clear one set earlier.
    if (field.exchange(value) != value)
        m_Changed = true;
}

// These setters post nothing: the mark waits for the next CommitConfig to run.
void HdmiInputSource::SetInputEnable(Enable_e enable) { Mark(m_InputEnable, enable); }
void HdmiInputSource::SetVideoFormat(DisplayType_e format) { Mark(m_VideoFormat, format); }
void HdmiInputSource::SetInputType(InputType_e type) { Mark(m_InputType, type); }
void HdmiInputSource::SetLoopBackEnable(Enable_e enable) { Mark(m_LoopBackEnable, enable); }
void HdmiInputSource::SetChromaFormat(VideoChromaFormat_e chroma) { Mark(m_ChromaFormat, chroma); }
void HdmiInputSource::SetColorDepth(VideoColorDepth_e depth) { Mark(m_ColorDepth, depth); }
void HdmiInputSource::SetDecodeTestModeEnable(Enable_e enable) { Mark(m_DecodeTestMode, enable); }

void HdmiInputSource::HandleEvent(const std::string& label, const TRM::COid&, const std::string& oldVal,
                                  const std::string& newVal, const TRM::CParam&)
{
    // Text that is not a number becomes 0, which most branches below treat as no value.
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    // Settings where 0 means no value: stored and marked, then committed.
    const struct {
        const char* label;
        std::atomic<uint32_t>& field;
    } settings[] = {
        {"inputselectionInputEnable", m_InputEnable},
        {"inputselectionLoopBackEnable", m_LoopBackEnable},
        {"inputselectionActiveVideoChromaFormat", m_ChromaFormat},
        {"inputselectionActiveVideoColorDepth", m_ColorDepth},
        {"testmodedecodeEnable", m_DecodeTestMode},
    };
    for (const auto& s : settings) {
        if (label != s.label)
            continue;
        if (value == 0)
            return;
        // The commit is posted even if the value was the same; CommitConfig then finds no mark and
        // returns.
        Mark(s.field, value);
        Post(&HdmiInputSource::CommitConfig);
        return;
    }

    if (label == "inputselectionActiveSrc") {
        if (value == 0)
            return;
        Mark(m_InputType, value);
        // The old source is needed to notice a move to or from the network input. HDMI to USB-C
        // leaves the bridge power alone, while HDMI to IPMX or back requests a switch.
        const uint32_t old = TRM::TextToNumber<uint32_t>(oldVal, 0);
        // The bridge is powered down only while the network input is active.
        if (m_Changed && (value == INPUT_TYPE_IPMX || old == INPUT_TYPE_IPMX))
            m_BridgePowerPending = true;
    } else if (label == "inputselectionActiveVideoFormat") {
        if (value == 0)
            return;
        Mark(m_VideoFormat, value);
        // A new format gives an armed watchdog fresh counters, even one that had given up.
        Post(&HdmiInputSource::RestoreReopen);
    } else if (label == "inputselectionActiveVideoTimingStandard") {
        Mark(m_TimingStandard, value);
    } else if (label == "outputState") {
        // Here 0 may be a real value, so the text is checked instead; unreadable text keeps the
        // last state rather than storing 0.
        if (IsValueText(newVal))
            m_OutputState = value;
        // Marked without comparing, so each event on this label applies the set-up again.
        m_Changed = true;
    } else if (label == "inputselectionRestoreEnable") {
        // Any value but 1 turns the watchdog off. The work is posted because its counters belong
        // to the schedule thread.
        Post(value == 1 ? &HdmiInputSource::RestoreOpen : &HdmiInputSource::RestoreClose);
        return;
    } else if (label == "edidUpdateFlag") {
        // Compared as text, so just "1" counts. No value is stored; the mark alone forces a new
        // commit.
        if (newVal != "1")
            return;
        m_Changed = true;
    } else if (label == "hdrStatus") {
        // Needs no commit: the next UpdateStatus takes the flag and reads the colorimetry again.
        if (ServesInput(m_InputType))
            m_ColorimetryRefresh = true;
        return;
    } else {
        return;
    }
    // Reached by the source, format, timing standard, output state and EDID branches.
    Post(&HdmiInputSource::CommitConfig);
}

// ---- tasks ----

void HdmiInputSource::Post(void (HdmiInputSource::*task)())
{
    m_Posted.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), 0, false));
}

void HdmiInputSource::Arm(ZQ::CSchedule::CEvent& event, void (HdmiInputSource::*task)(), uint32_t delayMs,
                          bool repeat)
{
    std::lock_guard<std::mutex> g(m_EventLock);
    if (m_Stopping)
        return;
    event = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), delayMs, repeat);
    // Also kept among the posted tasks: a task that arms its own next run
    // replaces the handle it runs under, and the destruction must still wait
    // for that run.
    m_Posted.Add(event);
}

void HdmiInputSource::Disarm(ZQ::CSchedule::CEvent& event)
{
    ZQ::CSchedule::CEvent taken;
    {
        // The handle is taken under the lock and cancelled after it is released, so a task waiting
        // in Arm cannot block the cancellation.
        std::lock_guard<std::mutex> g(m_EventLock);
        taken = event;
        event.Release();
    }
    taken.Cancel();
}

void HdmiInputSource::OpenRx()
{
    m_Mipi.OpenMipiRx();
    m_DigitalAudio.OpenAudioRx();
}

void HdmiInputSource::CloseRx()
{
    m_Mipi.CloseMipiRx();
    m_DigitalAudio.CloseAudioRx();
}

void HdmiInputSource::CommitConfig()
{
    // Taking the mark first folds several posted commits into one. A setting that changes during
    // the commit sets the mark again and posts its own commit.
    if (!m_Changed.exchange(false))
        return;
    // Both pollers stop before the receivers are touched and are armed again at the end, so no
    // second chain starts.
    Disarm(m_StatusEvent);
    Disarm(m_HotPlugEvent);

    const auto format = static_cast<DisplayType_e>(m_VideoFormat.load());
    const auto type = static_cast<InputType_e>(m_InputType.load());
    const auto chroma = static_cast<VideoChromaFormat_e>(m_ChromaFormat.load());
    const auto depth = static_cast<VideoColorDepth_e>(m_ColorDepth.load());
    const auto standard = static_cast<VideoTimingStandard_e>(m_TimingStandard.load());
    // Output off wins over every unit mode. It leaves a pending bridge power switch untouched for
    // a later commit.
    if (m_OutputState == ENABLE_OFF) {
        CloseRx();
    } else if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        OpenRx();
        // A receiver whose decode test mode is not exactly ENABLE_OFF skips all these branches and
        // keeps its receive path as it is.
        m_Mipi.SetMipiRx(format, type, static_cast<Enable_e>(m_LoopBackEnable.load()), chroma, depth, standard);
    } else if (m_UnitMode == UNIT_MODE_RECEIVER && m_DecodeTestMode == ENABLE_OFF) {
        if (ServesInput(type)) {
            if (m_BridgePowerPending.exchange(false))
                m_Bridge.Enable();
            OpenRx();
            m_Mipi.SetLoopBack(format, type, chroma, depth, standard);
        } else {
            // The reverse of the order above: the receivers close before the bridge that feeds
            // them is disabled, and there the bridge is enabled before they open.
            CloseRx();
            if (m_BridgePowerPending.exchange(false))
                m_Bridge.Disable();
        }
    }
    if (ServesInput(type)) {
        // Status repeats at a fixed period, but the hot-plug task is one-shot because each pass
        // picks its own next delay. With any other input neither runs.
        Arm(m_StatusEvent, &HdmiInputSource::UpdateStatus, STATUS_PERIOD_MS, true);
        Arm(m_HotPlugEvent, &HdmiInputSource::HotPlugProcess, HOT_PLUG_PERIOD_MS, false);
    }
}

Colorimetry_e HdmiInputSource::GetInputColorimetry()
{
    return m_InputType == INPUT_TYPE_USBC ? m_Bridge.GetUsbcInputColorimetry() : m_Bridge.GetHdmiInputColorimetry();
}

HdmiInputSource::HdmiInputStatus_t HdmiInputSource::GetTranslateStatus(const Lt8668sxControlHal::Status_t& raw)
{
    HdmiInputStatus_t s;
    s.videoFormat = IpmxCommon::GetTranslateVideoFormat(
        IpmxCommon::VideoInfo_t{raw.m_ActiveWidth, raw.m_ActiveHeight, raw.m_FrameRate, raw.m_ScanType});
    // Depends on the format found just above, with the total size, blanking included, as the
    // further input.
    s.timingStandard = IpmxCommon::GetVideoTimingStd(s.videoFormat, static_cast<int32_t>(raw.m_TotalWidth),
                                                     static_cast<int32_t>(raw.m_TotalHeight));
    s.chromaFormat = raw.m_ChromaFormat;
    s.colorDepth = raw.m_ColorDepth;
    // The rate comes from the audio receiver, not the bridge. A rate of 0 overrides the source
    // type the bridge reports.
    const unsigned sampleRate = m_DigitalAudio.GetNonStandardPcmSampleRate();
    s.audioChannelSamples = sampleRate;
    s.audioSourceType = sampleRate == 0 ? AUDIO_SOURCE_TYPE_NO_PCM_RATE : raw.m_AudioSourceType;
    s.audioChannelNumber = IpmxCommon::GetTranslateAudioChannels(raw.m_AudioChannelNumber);
    s.audioChannelNumberLayout = IpmxCommon::GetTranslateAudioChannels(raw.m_AudioChannelNumberLayout);
    s.audioChannelLayout = raw.m_AudioChannelLayout;
    s.audioBitDepth = raw.m_AudioBitDepth;
    // Video alone decides: a known format with colour depth NONE still gives 2, whatever the audio
    // fields say.
    s.connectionStatus = s.videoFormat != DISPLAY_TYPE_NONE && s.chromaFormat != VIDEO_CHROMA_FORMAT_NONE &&
                                 s.colorDepth != VIDEO_COLOR_DEPTH_NONE
                             ? 1
                             : 2;
    return s;
}

void HdmiInputSource::UpdateStatus()
{
    HdmiInputStatus_t next = GetTranslateStatus(m_Bridge.GetStatus());
    // The bridge is asked for colorimetry only on a request or when the signal may be new. From
    // status 2 to 1 it is read; from 1 to 1 it is read if a compared field differs, otherwise
    // kept; from 1 to 2 it becomes NONE; from 2 to 2 it is kept.
    if (m_ColorimetryRefresh.exchange(false))
        next.colorimetry = GetInputColorimetry();
    else if (m_Status.connectionStatus == 2)
        next.colorimetry = next.connectionStatus == 1 ? GetInputColorimetry() : m_Status.colorimetry;
    else if (next.connectionStatus == 1)
        next.colorimetry = next == m_Status ? m_Status.colorimetry : GetInputColorimetry();
    else if (m_Status.connectionStatus == 1)
        next.colorimetry = COLORIMETRY_NONE; // the video was lost
    else
        next.colorimetry = m_Status.colorimetry;
    // Replaced last, since the choice above needs the previous record.
    m_Status = next;
    PublishStatus();
}

void HdmiInputSource::Publish(const char* label, uint32_t value)
{
    m_Engine.UpdateVar(label, m_Instance, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING),
                       true);
}

void HdmiInputSource::PublishStatus()
{
    Publish("hdmiinputVideoFormat", m_Status.videoFormat);
    Publish("hdmiinputVideoTimingStandard", m_Status.timingStandard);
    Publish("hdmiinputVideoChromaFormat", m_Status.chromaFormat);
    Publish("hdmiinputVideoBitDepth", m_Status.colorDepth);
    Publish("hdmiinputVideoColorimetry", m_Status.colorimetry);
    Publish("hdmiinputAudioSourceType", m_Status.audioSourceType);
    Publish("hdmiinputAudioChannelNumber", m_Status.audioChannelNumber);
    Publish("hdmiinputAudioChannelNumberLayout", m_Status.audioChannelNumberLayout);
    Publish("hdmiinputAudioChannelLayout", m_Status.audioChannelLayout);
    Publish("hdmiinputAudioChannelSamples", m_Status.audioChannelSamples);
    Publish("hdmiinputAudioBitDepth", m_Status.audioBitDepth);
    Publish("hdmiinputConnectionStatus", m_Status.connectionStatus);
    // Taken from the hot-plug task's latest reading, as the status record has no such field.
    Publish("hdmiinputHotPlugStatus", m_HotPlug);
}

void HdmiInputSource::HotPlugProcess()
{
    // The USB-C line: the cable flag follows two agreeing readings; while
    // the line toggles it is read again sooner, a few times in a row.
    const uint32_t usbc = m_Bridge.GetUsbcHotPlugState() ? 1 : 0;
    uint32_t next = HOT_PLUG_PERIOD_MS;
    // With a limit of 5, a line that differs on every pass gets five passes 200 ms apart. The
    // sixth clears the count, accepts the current reading and returns to 1000 ms.
    if (usbc != m_LastUsbcHotPlug && g_UsbcFastPolls < USBC_FAST_POLL_LIMIT) {
        ++g_UsbcFastPolls;
        next = HOT_PLUG_FAST_PERIOD_MS;
    } else {
        g_UsbcFastPolls = 0;
        g_usbConnectStatus = usbc == 1;
    }
    m_LastUsbcHotPlug = usbc;
    // Armed before the early return and before CommitConfig. The commit cancels this run and arms
    // its own; arming afterwards would overwrite that handle and leave two chains running.
    Arm(m_HotPlugEvent, &HdmiInputSource::HotPlugProcess, next, false);

    const uint32_t type = m_InputType;
    uint32_t state = 0;
    if (type == INPUT_TYPE_HDMI)
        state = m_Bridge.GetHdmiHotPlugState() ? 1 : 0;
    else if (type == INPUT_TYPE_USBC)
        state = usbc;
    // A first differing reading is only remembered. Going 1, 0, 0 commits on the second 0, while a
    // glitch 1, 0, 1 commits nothing.
    if (state != m_HotPlug) {
        m_HotPlug = state;
        return;
    }
    // Two passes agree on a plug or unplug: the set-up is applied again.
    if (ServesInput(type) && state != m_CommittedHotPlug) {
        m_Logger.debug("HDMI/USBC Input HPD: hotPlugState=%d\n", static_cast<int>(state));
        m_CommittedHotPlug = state;
        // Without the mark CommitConfig would return at once, as no setting has changed.
        m_Changed = true;
        CommitConfig();
    }
}

// ---- the watchdog ----

void HdmiInputSource::RestoreOpen()
{
    // Cancels a waiting run first, so reopening does not leave two watchdog chains.
    Disarm(m_RestoreEvent);
    m_BridgeResetCount = 0;
    m_MipiTxResetCount = 0;
    m_RestoreState = ENABLE_ON;
    m_AbnormalCount = 0;
    Arm(m_RestoreEvent, &HdmiInputSource::RestoreProcess, RESTORE_PERIOD_MS, false);
}

void HdmiInputSource::RestoreClose()
{
    Disarm(m_RestoreEvent);
    // With the state off, RestoreReopen does nothing, so a new video format does not bring the
    // watchdog back; RestoreOpen has to be called.
    m_RestoreState = ENABLE_OFF;
    m_BridgeResetCount = LT8668SX_RESET_LIMIT;
    m_MipiTxResetCount = MIPI_TX_RESET_LIMIT;
    m_AbnormalCount = ABNORMAL_CHECK_LIMIT;
}

void HdmiInputSource::RestoreReopen()
{
    // The state stays ENABLE_ON after the watchdog has given up, which is what lets a new format
    // start it again.
    if (m_RestoreState == ENABLE_ON)
        RestoreOpen();
}

void HdmiInputSource::RestoreProcess()
{
    const auto type = static_cast<InputType_e>(m_InputType.load());
    if (ServesInput(type) && m_RestoreState == ENABLE_ON) {
        const unsigned port0 = m_Mipi.GetMipiPort0VideoFormat();
        const unsigned port1 = m_Mipi.GetMipiPort1VideoFormat();
        // This is the value UpdateStatus last published, so it can trail the bridge by a status
        // period.
        const uint32_t format = ReadVar("hdmiinputVideoFormat", m_Instance);
        bool abnormal = false;
        if (port0 == 0 || port1 == 0) {
            // The bridge sees a format the FPGA does not receive.
            if (format != 0 && m_MipiTxResetCount <= MIPI_TX_RESET_LIMIT) {
                m_Logger.warn("%s:%d The lt8668 input abnormal, reset mipi tx", __func__, __LINE__);
                // Zeroed by RestoreOpen and not by a good pass, so the limit covers the whole time
                // since the watchdog was opened.
                ++m_MipiTxResetCount;
                m_Bridge.ResetMipiTx();
                m_ColorimetryRefresh = true;
            }
            // With a source plugged in, a silent port counts as abnormal even if the bridge
            // reports a format.
            abnormal = m_HotPlug != 0;
        } else {
            abnormal = m_HotPlug != 0 && format == 0;
        }
        // Counts passes in a row: one normal pass starts again from 0. Twelve abnormal passes,
        // about 12 seconds, lead to the step below.
        m_AbnormalCount = abnormal ? m_AbnormalCount + 1 : 0;
        if (m_AbnormalCount >= ABNORMAL_CHECK_LIMIT) {
            m_AbnormalCount = 0;
            ++m_BridgeResetCount;
            // The first four rounds reset the bridge and the fifth gives up, logging 5 * 12 * 1000
            // / 1000 = 60 seconds. Good passes between rounds do not lower this count.
            if (m_BridgeResetCount >= LT8668SX_RESET_LIMIT) {
                m_Logger.error("Unable to restore the LT8668 for %u seconds",
                               static_cast<unsigned>(m_BridgeResetCount * ABNORMAL_CHECK_LIMIT * RESTORE_PERIOD_MS /
                                                     1000));
                // Leaves without arming the next run, which ends the chain until RestoreOpen is
                // called.
                return;
            }
            m_Logger.warn("Need to restore input, reset lt8668sx!\n");
            m_Bridge.Reset();
            // Follows the reset and passes on the input type, chroma format and colour depth now
            // in force.
            m_Mipi.RestoreLt8668sxConfig(type, static_cast<VideoChromaFormat_e>(m_ChromaFormat.load()),
                                         static_cast<VideoColorDepth_e>(m_ColorDepth.load()));
        }
    }
    // Also reached when another input is active, so checking resumes by itself once HDMI or USB-C
    // is selected.
    Arm(m_RestoreEvent, &HdmiInputSource::RestoreProcess, RESTORE_PERIOD_MS, false);
}
