/*
 * Chooses which video decoder serves the active input, hands it its settings and keeps watch over
 * it, on a receiver unit only. Settings arrive as operations (ExecuteOp) and as notices of
 * followed variables (HandleEvent); both store into atomics and raise m_Changed. HandleTrmEvent
 * then arms ApplyUpdates after a delay, which passes the settings on and arms UpdateStatus and,
 * when wanted, MonitorProcess. Those two re-arm themselves for as long as they have work. On other
 * units no decoder is created, so ApplyUpdates and ReceiveStreamStopped return early there.
 */
#include "control/DecoderController.h"

#include "audio/AudioDecoderService.h"
#include "codecs/AvcHevcDecoder.h"
#include "codecs/IpmxDecoder.h"
#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// Variables followed at fixed instances. A label added here also needs a branch in HandleEvent and
// a first read in BuildDecoders, or its value never reaches the decoders.
const std::pair<const char*, const char*> FOLLOWED_INPUT[] = {
    {"inputselectionActiveSrc", ".0"},
    {"inputselectionIpGroup", ".0"},
    {"testmodedecodeEnable", ".1"},
};
// Followed at the controller's own instance.
const char* const FOLLOWED_NATIVE[] = {
    "videodecodeNativeFormat",
    "videodecodeNativeTimingStandard",
    "videodecodeNativeChromaFormat",
    "videodecodeNativeColorDepth",
};

// The JPEG XS decoder's stream: IP group 1, path 1, video.
const TRM::COid MONITORED_ROW(std::vector<uint32_t>{1, 1, 1, 1});

} // namespace

constexpr std::array<uint32_t, DecoderController::DECODERS> DecoderController::GROUP_OF;

DecoderController::DecoderController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                     IpmxFpgaHal& ipmx, DecoderFactory factory)
    : m_Logger(log4cpp::Category::getInstance("qrl.DecoderController"))
    , m_Server(server)
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_IpmxFpgaHal(ipmx)
    , m_Oid(oid)
    , m_Events(schedule, SLOTS)
{
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    // Any other unit leaves here with no decoders, group or subscriptions; the destructor checks
    // the same mode before undoing them.
    if (m_UnitMode != UNIT_MODE_RECEIVER)
        return;
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup("VideoDecode", m_Oid, this);
    Publish("videodecodeStatus", 0);
    Follow(true);
    BuildDecoders(factory);
}

DecoderController::~DecoderController()
{
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        // No operation, event or notice reaches the object once it is gone,
        // and no task of it runs afterwards.
        m_DataEngine.UnregHandler(this);
        Follow(false);
        // Closed last, because the handler and subscriptions removed above are what arm new
        // events.
        m_Events.Close();
    }
    m_AudioDecoder.reset();
    for (auto& decoder : m_Decoders)
        decoder.reset();
}

void DecoderController::Follow(bool follow)
{
    for (const auto& f : FOLLOWED_INPUT) {
        if (follow)
            m_DataEngine.Subscribe(f.first, this, f.second);
        else
            m_DataEngine.Unsubscribe(f.first, this, f.second);
    }
    const std::string own = m_Oid.OidStr();
    for (const char* label : FOLLOWED_NATIVE) {
        if (follow)
            m_DataEngine.Subscribe(label, this, own);
        else
            m_DataEngine.Unsubscribe(label, this, own);
    }
}

uint32_t DecoderController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

// Two variables make up one display type, and only that result is held. A change of either one
// therefore needs the other as well, as in ExecuteOp.
uint32_t DecoderController::ReadManualFormat() const
{
    const auto resolution = static_cast<VideoResolution_e>(ReadVar("videodecodeManualResolution", m_Oid));
    const auto rate = static_cast<VideoFrameRate_e>(ReadVar("videodecodeManualFrameRate", m_Oid));
    return IpmxCommon::GetTranslateVideoFormat(resolution, rate);
}

// Turns the input choice into a group number: 0 for an input other than IPMX, 1 for IP group 1,
// and 2 for any other group value. ApplyUpdates compares it with GROUP_OF, and UpdateStatus takes
// 1 off it to index m_Decoders.
uint32_t DecoderController::GetInputSource(uint32_t inputType, uint32_t ipGroup)
{
    if (inputType != INPUT_TYPE_IPMX)
        return 0;
    return ipGroup == 1 ? 1 : 2;
}

void DecoderController::BuildDecoders(const DecoderFactory& factory)
{
    // A given factory replaces both built-in decoders. It must return a decoder for each index,
    // because ApplyUpdates dereferences the entries without a check.
    if (factory) {
        for (unsigned i = 0; i < DECODERS; ++i)
            m_Decoders[i] = factory(i);
    } else {
        m_Decoders[0] = std::make_shared<IpmxDecoder>(m_IpmxFpgaHal);
        m_Decoders[1] = std::make_shared<AvcHevcDecoder>(m_Server);
    }
    m_AudioDecoder = std::make_shared<AudioDecoderService>(m_Server, m_Schedule, m_Oid);

    m_State = ReadVar("videodecodeState", m_Oid);
    m_NativeFormat = ReadVar("videodecodeNativeFormat", m_Oid);
    m_NativeTiming = ReadVar("videodecodeNativeTimingStandard", m_Oid);
    m_NativeChroma = ReadVar("videodecodeNativeChromaFormat", m_Oid);
    m_NativeDepth = ReadVar("videodecodeNativeColorDepth", m_Oid);
    m_ManualFormat = ReadManualFormat();
    m_FormatMode = ReadVar("videodecodeFormatMode", m_Oid);
    m_Chroma = ReadVar("videodecodeChromaFormat", m_Oid);
    m_ColorMode = ReadVar("videodecodeColorMode", m_Oid);
    m_Depth = ReadVar("videodecodeColorDepth", m_Oid);
    m_MonitorEnable = ReadVar("videodecodeMonitorEnable", m_Oid);
    m_TestMode = ReadVar("testmodedecodeEnable", TRM::COid(1));
    m_ActiveSource = ReadVar("inputselectionActiveSrc", TRM::COid(0));
    m_IpGroup = ReadVar("inputselectionIpGroup", TRM::COid(0));
    m_SelectedGroup = GetInputSource(m_ActiveSource, m_IpGroup);
    // Armed directly, without asking m_Changed; otherwise the decoders would get no settings until
    // some variable changed.
    Arm(APPLY_SLOT, &DecoderController::ApplyUpdates, 0);
}

void DecoderController::Arm(Slot_e slot, void (DecoderController::*task)(), uint32_t delayMs)
{
    m_Events.Arm(slot, ZQ::CSchedule::Task(this, task), delayMs);
}

// exchange returns the old value, so writing the value already held reports no change and starts
// no new configuration.
bool DecoderController::Store(std::atomic<uint32_t>& field, uint32_t value)
{
    return field.exchange(value) != value;
}

void DecoderController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                    const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    std::atomic<uint32_t>* field = nullptr;
    if (label == "inputselectionActiveSrc")
        field = &m_ActiveSource;
    else if (label == "inputselectionIpGroup")
        field = &m_IpGroup;
    else if (label == "videodecodeNativeFormat")
        field = &m_NativeFormat;
    else if (label == "videodecodeNativeTimingStandard")
        field = &m_NativeTiming;
    else if (label == "videodecodeNativeChromaFormat")
        field = &m_NativeChroma;
    else if (label == "videodecodeNativeColorDepth")
        field = &m_NativeDepth;
    else if (label == "testmodedecodeEnable")
        field = &m_TestMode;
    if (field && Store(*field, value))
        m_Changed = true;
    // A notice is applied by the same path as a committed transaction; with m_Changed down the
    // call does nothing.
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

// Only stores the value and marks a change; the decoders are touched later, after HandleTrmEvent
// has been told of the commit, so several operations can be applied in one run. For the manual
// resolution or frame rate the operation brings one half, the other is read from the engine, and
// the translated format is what gets stored and compared.
void DecoderController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    m_Logger.debug("%s(%u) %s", "ExecuteOp", unsigned(__LINE__), label.c_str());
    op.MarkExecuted();
    const uint32_t value = op.GetValue().ToUInt32(0);
    bool changed = false;
    if (label == "videodecodeState")
        changed = Store(m_State, value);
    else if (label == "videodecodeFormatMode")
        changed = Store(m_FormatMode, value);
    else if (label == "videodecodeMonitorEnable")
        changed = Store(m_MonitorEnable, value);
    else if (label == "videodecodeColorMode")
        changed = Store(m_ColorMode, value);
    else if (label == "videodecodeChromaFormat")
        changed = Store(m_Chroma, value);
    else if (label == "videodecodeColorDepth")
        changed = Store(m_Depth, value);
    else if (label == "videodecodeManualResolution")
        changed = Store(m_ManualFormat,
                        IpmxCommon::GetTranslateVideoFormat(
                            static_cast<VideoResolution_e>(value),
                            static_cast<VideoFrameRate_e>(ReadVar("videodecodeManualFrameRate", m_Oid))));
    else if (label == "videodecodeManualFrameRate")
        changed = Store(m_ManualFormat,
                        IpmxCommon::GetTranslateVideoFormat(
                            static_cast<VideoResolution_e>(ReadVar("videodecodeManualResolution", m_Oid)),
                            static_cast<VideoFrameRate_e>(value)));
    // Raised but never lowered here: assigning changed directly would wipe out the mark left by an
    // earlier operation.
    if (changed)
        m_Changed = true;
}

void DecoderController::HandleTrmEvent(TrmEvent_e event)
{
    if (m_UnitMode != UNIT_MODE_RECEIVER || event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    // Each further change restarts the delay, so a burst is applied once, APPLY_DELAY_MS after its
    // last change. Status and watchdog rest meanwhile; ApplyUpdates arms them again as needed.
    m_Events.Cancel({STATUS_SLOT, WATCHDOG_SLOT, APPLY_SLOT});
    Arm(APPLY_SLOT, &DecoderController::ApplyUpdates, APPLY_DELAY_MS);
}

void DecoderController::ApplyUpdates()
{
    if (m_UnitMode != UNIT_MODE_RECEIVER) {
        m_Logger.debug("%s(%u) Unit mode(%u) is not match", "ApplyUpdates", unsigned(__LINE__),
                       unsigned(m_UnitMode));
        return;
    }
    // Taken first: a change arriving during this run is not lost.
    const bool changed = m_Changed.exchange(false);
    m_SelectedGroup = GetInputSource(m_ActiveSource, m_IpGroup);
    const bool groupChanged = m_SelectedGroup != m_PreviousGroup;
    m_PreviousGroup = m_SelectedGroup;

    bool served = false;
    for (unsigned i = 0; i < DECODERS; ++i) {
        VideoDecoder& decoder = *m_Decoders[i];
        if (GROUP_OF[i] == m_SelectedGroup) {
            served = true;
            decoder.SetState(m_State == ENABLE_ON);
            decoder.SetNativeFormat(static_cast<DisplayType_e>(m_NativeFormat.load()));
            decoder.SetNativeTimingStd(static_cast<VideoTimingStandard_e>(m_NativeTiming.load()));
            decoder.SetNativeChromaFormat(static_cast<VideoChromaFormat_e>(m_NativeChroma.load()));
            decoder.SetNativeColorDepth(static_cast<VideoColorDepth_e>(m_NativeDepth.load()));
            decoder.SetFormatMode(static_cast<ModeAutoManual_e>(m_FormatMode.load()));
            decoder.SetManualFormat(static_cast<DisplayType_e>(m_ManualFormat.load()));
            decoder.SetColorMode(static_cast<VideoColorMode_e>(m_ColorMode.load()));
            decoder.SetChromaFormat(static_cast<VideoChromaFormat_e>(m_Chroma.load()));
            decoder.SetColorDepth(static_cast<VideoColorDepth_e>(m_Depth.load()));
        } else {
            decoder.SetState(false);
        }
        // On a group change both the decoder being switched off and the one taking over are
        // committed. With the group unchanged, say 1 before and after, one that reports itself off
        // is left alone.
        if (groupChanged || decoder.GetState())
            decoder.CommitConfig();
    }

    // Armed even if the serving decoder is disabled; UpdateStatus then returns without arming
    // itself, which costs a single run.
    if (served)
        Arm(STATUS_SLOT, &DecoderController::UpdateStatus, STATUS_PERIOD_MS);
    // The watchdog covers decoder 0 alone, and its counts start over only after a change.
    // MonitorProcess does not look at the monitor or test-mode setting again: a change of either
    // cancels its slot in HandleTrmEvent and comes back here.
    if (changed && m_Decoders[0]->GetState()) {
        m_UnlockCount = 0;
        m_ResetCount = 0;
        if (m_MonitorEnable == ENABLE_ON && m_TestMode == ENABLE_OFF)
            Arm(WATCHDOG_SLOT, &DecoderController::MonitorProcess, MONITOR_PERIOD_MS);
    }
}

void DecoderController::Publish(const char* label, uint32_t value)
{
    m_DataEngine.UpdateVar(label, m_Oid, TRM::NumberToText(value), false, TRM::CParam(TRM::CParam::TYPE_STRING),
                           true);
}

void DecoderController::UpdateStatus()
{
    // Group 0 would wrap the index below. That index takes the decoder at group - 1 to be the one
    // GROUP_OF assigns to the group, so GetInputSource, GROUP_OF and the order of m_Decoders must
    // change together.
    if (m_SelectedGroup == 0)
        return;
    VideoDecoder& decoder = *m_Decoders[m_SelectedGroup - 1];
    if (!decoder.GetState())
        return;
    // Zeroed first, so a field that GetStatus does not fill is published as 0.
    VideoDecoder::Status_t status{};
    decoder.GetStatus(status);
    Publish("videodecodeOutputFormat", status.outputFormat);
    Publish("videodecodeOutputTimingStandard", status.outputTimingStandard);
    Publish("videodecodeOutputChromaFormat", status.outputChromaFormat);
    Publish("videodecodeOutputColorDepth", status.outputColorDepth);
    Publish("videodecodeConvertOutputChromaFormat", status.convertOutputChromaFormat);
    Publish("videodecodeConvertOutputColorDepth", status.convertOutputColorDepth);
    Publish("videodecodeCodec", status.codec);
    Publish("videodecodeWidth", status.width);
    Publish("videodecodeHeight", status.height);
    Publish("videodecodeScanType", status.scanType);
    Publish("videodecodeFrameRate", status.frameRate);
    Publish("videodecodeStatus", static_cast<uint32_t>(status.status));
    Publish("videodecodeInBitrateStatus", status.inBitrate);
    Publish("videodecodeOutBitrateStatus", status.outBitrate);
    // Kept for MonitorProcess, which judges by this last status and does not ask the decoder
    // itself.
    m_LastStatus = static_cast<uint32_t>(status.status);
    // Either return above ends the cycle until ApplyUpdates arms it again.
    Arm(STATUS_SLOT, &DecoderController::UpdateStatus, STATUS_PERIOD_MS);
}

// Resets decoder 0 when it stays in status 2 although both stream variables read 1. One pass with
// any other reading clears both counts, so passes add up only in a row, and resets only if no such
// pass lies between them.
void DecoderController::MonitorProcess()
{
    const uint32_t connection = ReadVar("ipmxinputConnectionStatus", MONITORED_ROW);
    const uint32_t continuity = ReadVar("ipmxinputContinuityStatus", MONITORED_ROW);
    if (m_LastStatus == 2 && connection == 1 && continuity == 1) {
        // The count is raised before the comparison, so the reset comes on pass UNLOCK_LIMIT + 1:
        // a limit of 3 would mean the fourth pass in a row.
        if (++m_UnlockCount > UNLOCK_LIMIT) {
            m_Logger.warn("Decoder is unlock counter is greater than the minimum unlock counter threshold, need to "
                          "reset decoder to recovery");
            m_UnlockCount = 0;
            ++m_ResetCount;
            m_Decoders[0]->ResetDecoder();
            // The reset above is already done, so RESET_LIMIT + 1 resets are made before giving
            // up. Returning without arming ends the watchdog until ApplyUpdates runs with a
            // change.
            if (m_ResetCount > RESET_LIMIT) {
                m_Logger.error("Reset decoder counter is greater than the minimum counter threshold and it can't "
                               "recovery, stopped checking.");
                m_ResetCount = 0;
                return;
            }
        }
    } else {
        m_UnlockCount = 0;
        m_ResetCount = 0;
    }
    if (m_Decoders[0]->GetState())
        Arm(WATCHDOG_SLOT, &DecoderController::MonitorProcess, MONITOR_PERIOD_MS);
}

void DecoderController::ReceiveStreamStopped()
{
    if (m_UnitMode != UNIT_MODE_RECEIVER)
        return;
    // A factory may have supplied another type of decoder; the cast then gives null, and the
    // warning takes the place of the call.
    const std::shared_ptr<AvcHevcDecoder> decoder = std::dynamic_pointer_cast<AvcHevcDecoder>(m_Decoders[1]);
    if (decoder)
        decoder->ReceiveStreamStopped();
    else
        m_Logger.warn("expect VcuDecoder");
}
