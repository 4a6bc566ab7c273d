/*
 * Keeps the audio hardware in step with stored settings and followed variables. Text arrives
 * through ExecuteOp or HandleEvent, is matched to a rule by its label, converted and kept in
 * members, and raises marks for what must be applied. A committed transaction or an accepted
 * notification then queues CommitConfig on the shared schedule if a value changed. The commit sets
 * sources, analog direction, digital audio and volumes, and last queues a Dante run on a private
 * schedule with its own thread. Tasks and callers meet in atomics, in m_DanteConfig under its lock
 * and in event handles under m_EventLock.
 */
#include "audio/AudioController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "hal/AnalogAudioHal.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <functional>

namespace {

// Instance 0 carries the unit-wide variables, while the controller's own settings live under
// m_Oid. InstOf chooses between the two by label.
const TRM::COid UNIT_INST(0);

// Which values a notification may bring: any, only non-zero, or (source
// types) 2 and above.
enum Accept_e { ACCEPT_ANY, ACCEPT_NON_ZERO, ACCEPT_TWO_UP };

// How the text becomes the stored value.
enum Kind_e {
    KIND_NUMBER,    // unsigned number
    KIND_LEVEL,     // 8-bit level
    KIND_HDMI_RATE, // a rate in Hz, kept as AudioSampleRate_e
    KIND_LAYOUT,    // channel allocation code and its channel class
    KIND_PREFIX,    // Dante device-name prefix
    KIND_NIC,       // Dante network port, kept as the interface name
};

// What a stored value asks of the next commit.
enum Mark_e : unsigned {
    MARK_NONE = 0,
    MARK_DIGITAL = 1u << 0,
    MARK_ANALOG = 1u << 1,
    MARK_DANTE = 1u << 2,
    MARK_DANTE_CONFIG = 1u << 3,
    // Asks CommitConfig to lift the mute that Initialize sets on units that are not transmitters.
    // The request is taken once and then cleared.
    MARK_UNMUTE = 1u << 4,
};
// Volume marks start at bit 8, clear of the marks in bits 0 to 4, so Store can shift them down as
// one group.
constexpr unsigned VOLUME_SHIFT = 8;
// For OUTPUT_ANALOG this gives 1 << 10, or 0x400; Store shifts it right by 8 and raises 0x4, bit
// 2, in m_VolumeChanged.
constexpr unsigned MarkVolume(unsigned output)
{
    return 1u << (VOLUME_SHIFT + output);
}
// The values are bit numbers in m_VolumeChanged and also indexes into OUTPUTS in SetOutputVolume.
// They must stay consecutive and in the order of that table.
enum Output_e : unsigned { OUTPUT_IPMX = 0, OUTPUT_HDMI = 1, OUTPUT_ANALOG = 2, OUTPUT_DANTE = 3 };

} // namespace

// One row says how a variable's text is checked, converted, stored and followed up. Pointers to
// members let a single static table serve the settings and the notifications alike.
struct AudioController::VarRule {
    const char* label;
    // Tested in Store on the converted number, before a rate in Hz is translated. Load does not
    // look at it, so a stored 0 read at start is kept.
    Accept_e accept;
    Kind_e kind;
    // Null for the Dante prefix and network port, whose values are strings in m_DanteConfig. Load
    // has to branch on the kind before it uses this pointer.
    std::atomic<uint32_t> AudioController::*member;
    // Set for layout rules only: Store fills it with the channel class derived from the layout
    // code in member.
    std::atomic<uint32_t> AudioController::*classMember;
    // Raised by Store for each accepted value, even one equal to the value already held; whether a
    // commit is queued depends on m_Changed instead.
    unsigned marks;
};

// Searches the table for an exact label and returns null for one without a rule, which callers
// must check. The returned row is static and stays valid. A new followed variable needs a row here
// and a subscription in BuildDataGroup, and its label in a list of UpdateVars if its stored value
// is to be read at start.
const AudioController::VarRule* AudioController::FindRule(const std::string& label)
{
    using A = AudioController;
    // The owned settings (ExecuteOp) first, then the followed variables (HandleEvent).
    static const VarRule RULES[] = {
        {"st2110outputaudioChannelSelect", ACCEPT_ANY, KIND_NUMBER, &A::m_ChannelSelect, nullptr, MARK_DIGITAL},
        {"analogaudioDirection", ACCEPT_ANY, KIND_NUMBER, &A::m_AnalogDirection, nullptr, MARK_ANALOG},
        {"analogaudioInputAudioSource", ACCEPT_ANY, KIND_NUMBER, &A::m_AnalogSource, nullptr, MARK_DANTE},
        {"analogaudioOutputEnable", ACCEPT_ANY, KIND_NUMBER, &A::m_AnalogOutputEnable, nullptr, MARK_ANALOG},
        {"dantedevicePrefix", ACCEPT_ANY, KIND_PREFIX, nullptr, nullptr, MARK_DANTE_CONFIG | MARK_DANTE},
        {"dantedeviceNic", ACCEPT_ANY, KIND_NIC, nullptr, nullptr, MARK_DANTE_CONFIG | MARK_DANTE},
        {"st2110outputaudioVolumeControl", ACCEPT_ANY, KIND_LEVEL, &A::m_IpmxVolume, nullptr, MarkVolume(OUTPUT_IPMX)},
        {"st2110outputaudioMuteEnable", ACCEPT_ANY, KIND_NUMBER, &A::m_IpmxMute, nullptr, MarkVolume(OUTPUT_IPMX)},
        {"analogaudioOutputVolumeControl", ACCEPT_ANY, KIND_LEVEL, &A::m_AnalogVolume, nullptr,
         MarkVolume(OUTPUT_ANALOG)},
        {"analogaudioOutputMuteEnable", ACCEPT_ANY, KIND_NUMBER, &A::m_AnalogMute, nullptr, MarkVolume(OUTPUT_ANALOG)},

        {"inputselectionActiveSrc", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_ActiveSrc, nullptr, MARK_DIGITAL},
        {"outputState", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_OutputState, nullptr,
         MARK_DIGITAL | MARK_ANALOG | MARK_DANTE},
        {"hdmiinputAudioSourceType", ACCEPT_TWO_UP, KIND_NUMBER, &A::m_HdmiSourceType, nullptr,
         MARK_UNMUTE | MARK_DIGITAL},
        {"hdmiinputAudioChannelSamples", ACCEPT_NON_ZERO, KIND_HDMI_RATE, &A::m_HdmiRate, nullptr, MARK_DIGITAL},
        {"hdmiinputAudioBitDepth", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_HdmiDepth, nullptr, MARK_DIGITAL},
        {"hdmiinputAudioChannelNumber", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_HdmiChannels, nullptr, MARK_DIGITAL},
        {"hdmiinputAudioChannelLayout", ACCEPT_ANY, KIND_LAYOUT, &A::m_HdmiLayout, &A::m_HdmiClass, MARK_DIGITAL},
        {"st2110inputaudioMode", ACCEPT_TWO_UP, KIND_NUMBER, &A::m_IpmxSourceType, nullptr,
         MARK_UNMUTE | MARK_DIGITAL},
        {"st2110inputaudioSampleRate", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_IpmxRate, nullptr, MARK_DIGITAL},
        {"st2110inputaudioBitDepth", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_IpmxDepth, nullptr,
         MARK_UNMUTE | MARK_DIGITAL},
        {"st2110inputaudioPacketInterval", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_PacketInterval, nullptr, MARK_DIGITAL},
        {"st2110inputaudioChannelNumber", ACCEPT_ANY, KIND_NUMBER, &A::m_IpmxChannels, nullptr, MARK_DIGITAL},
        {"st2110inputaudioChannelLayout", ACCEPT_ANY, KIND_LAYOUT, &A::m_IpmxLayout, &A::m_IpmxClass, MARK_DIGITAL},
        {"inputselectionAudioSourceType", ACCEPT_TWO_UP, KIND_NUMBER, &A::m_SelSourceType, nullptr, MARK_DIGITAL},
        {"inputselectionAudioSource", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_AudioSource, nullptr,
         MARK_DIGITAL | MARK_DANTE},
        {"inputselectionAudioSampleRate", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_SelRate, nullptr, MARK_DIGITAL},
        {"inputselectionAudioBitDepth", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_SelDepth, nullptr,
         MARK_UNMUTE | MARK_DIGITAL},
        {"inputselectionAudioChannelNumber", ACCEPT_ANY, KIND_NUMBER, &A::m_SelChannels, nullptr, MARK_DIGITAL},
        {"inputselectionAudioChannelLayout", ACCEPT_ANY, KIND_LAYOUT, &A::m_SelLayout, &A::m_SelClass, MARK_DIGITAL},
        {"audiodecodeNativeCodecType", ACCEPT_ANY, KIND_NUMBER, &A::m_RecvCodec, nullptr, MARK_NONE},
        {"audioencodeOutputCodecType", ACCEPT_ANY, KIND_NUMBER, &A::m_SentCodec, nullptr, MARK_NONE},
        {"inputselectionAudioIpGroup", ACCEPT_ANY, KIND_NUMBER, &A::m_AudioIpGroup, nullptr, MARK_NONE},
        {"danteaudioinputSampleRate", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_DanteRate, nullptr,
         MARK_DIGITAL | MARK_DANTE},
        {"danteaudiooutputAudioSource", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_DanteSendSource, nullptr, MARK_DANTE},
        {"danteaudiooutputEnable", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_DanteSendEnable, nullptr, MARK_DANTE},
        {"hdmioutputAudioVolumeControl", ACCEPT_ANY, KIND_LEVEL, &A::m_HdmiVolume, nullptr, MarkVolume(OUTPUT_HDMI)},
        {"hdmioutputAudioOutputMuteEnable", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_HdmiMute, nullptr,
         MarkVolume(OUTPUT_HDMI)},
        {"danteaudiooutputVolumeControl", ACCEPT_ANY, KIND_LEVEL, &A::m_DanteVolume, nullptr,
         MarkVolume(OUTPUT_DANTE)},
        {"danteaudiooutputMuteEnable", ACCEPT_NON_ZERO, KIND_NUMBER, &A::m_DanteMute, nullptr,
         MarkVolume(OUTPUT_DANTE)},
    };
    for (const VarRule& rule : RULES)
        if (label == rule.label)
            return &rule;
    return nullptr;
}

// Dante work gets a schedule of its own, driven by m_DanteThread but on the shared schedule's
// clock, so that its runs do not hold up commits and status updates.
AudioController::AudioController(const TRM::COid& oid, TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                 IpmxFpgaHal& ipmx, DigitalAudioHal& digital, AnalogAudioHal& analog,
                                 DanteAudioHal& dante)
    : m_Logger(log4cpp::Category::getInstance("qrl.audioController"))
    , m_DataEngine(server.GetDataEngine())
    , m_DanteSchedule(&schedule.GetClock())
    , m_DanteThread(m_DataEngine, "QRL-AudioDante",
                    m_DanteSchedule, ZQ::CThread::GetPriority())
    , m_Schedule(schedule)
    , m_Ipmx(ipmx)
    , m_Digital(digital)
    , m_Analog(analog)
    , m_Dante(dante)
    , m_Oid(oid)
{
    server.RegTrmEventHandler(this);
    m_DanteThread.Run();
    // The mode has to be known before BuildDataGroup and the tasks below, which choose variables
    // and hardware calls by it.
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    BuildDataGroup();
    // The order matters: the stored values must be in the members before the first commit applies
    // them, and the input must be opened or the output muted before that commit as well.
    AddSharedTask(&AudioController::UpdateVars, 0, false);
    AddSharedTask(&AudioController::Initialize, 0, false);
    AddSharedTask(&AudioController::CommitConfig, 0, false);
    AddSharedTask(&AudioController::UpdateStatus, STATUS_PERIOD_MS, true);
}

AudioController::~AudioController()
{
    // No operation, event or notification reaches the controller once it is
    // gone, and none of its tasks runs afterwards: the shared schedule's
    // first (a commit may queue a supervision run), then the private thread.
    m_DataEngine.UnregHandler(this);
    m_DataEngine.UnsubscribeAll(this);
    std::vector<ZQ::CSchedule::CEvent> shared;
    {
        // The handles are moved out under the lock but cancelled without it, since a commit still
        // in progress takes m_EventLock when it queues its Dante run.
        std::lock_guard<std::mutex> g(m_EventLock);
        shared.swap(m_SharedEvents);
    }
    for (auto& event : shared)
        event.Cancel();
    m_DanteThread.Cancel();
    CancelDante();
}

// Registers the groups whose settings arrive in ExecuteOp and subscribes to the variables that
// arrive in HandleEvent. The analog and Dante groups exist in every mode, the ST 2110 output group
// on transmitters and the input group on receivers.
void AudioController::BuildDataGroup()
{
    m_DataEngine.CreateGroup("AnalogAudio", m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    m_DataEngine.CreateGroup("DanteDevice", m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    const std::string unit = UNIT_INST.OidStr();
    const std::string own = m_Oid.OidStr();
    // The instance here should agree with what InstOf returns for the same label, or the value
    // read at start and the later notifications would belong to different instances.
    const std::pair<const char*, std::string> followed[] = {
        {"inputselectionActiveSrc", ".%"},
        {"outputState", unit},
        {"inputselectionAudioSource", unit},
        {"inputselectionAudioSourceType", unit},
        {"inputselectionAudioChannelSamples", unit},
        {"inputselectionAudioBitDepth", unit},
        {"inputselectionAudioChannelNumber", unit},
        {"inputselectionAudioChannelLayout", unit},
        {"inputselectionAudioSampleRate", unit},
        {"danteaudioinputSampleRate", own},
        {"hdmiinputAudioSourceType", own},
        {"hdmiinputAudioChannelSamples", own},
        {"hdmiinputAudioBitDepth", own},
        {"hdmiinputAudioChannelNumber", own},
        {"hdmiinputAudioChannelLayout", own},
        {"danteaudiooutputAudioSource", own},
        {"danteaudiooutputEnable", own},
        {"danteaudiooutputVolumeControl", own},
        {"danteaudiooutputMuteEnable", own},
    };
    for (const auto& f : followed)
        m_DataEngine.Subscribe(f.first, this, f.second);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        m_DataEngine.CreateGroup("St2110OutputAudio", m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
        m_DataEngine.Subscribe("audioencodeOutputCodecType", this, own);
    } else if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_DataEngine.CreateGroup("St2110InputAudio", m_Oid, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
        for (const char* label : {"st2110inputaudioMode", "st2110inputaudioSampleRate", "st2110inputaudioBitDepth",
                                  "st2110inputaudioPacketInterval", "st2110inputaudioChannelNumber",
                                  "st2110inputaudioChannelLayout", "hdmioutputAudioVolumeControl",
                                  "hdmioutputAudioOutputMuteEnable", "audiodecodeNativeCodecType"})
            m_DataEngine.Subscribe(label, this, own);
        m_DataEngine.Subscribe("inputselectionAudioIpGroup", this, unit);
    }
}

uint32_t AudioController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void AudioController::WriteVar(const char* label, const TRM::COid& inst, const std::string& text)
{
    m_DataEngine.UpdateVar(label, inst, text, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// Returns a copy made under the lock. The two strings cannot be atomic like the numeric members,
// and a caller could otherwise read one while Load replaces it.
DanteDep::Config_t AudioController::DanteConfig() const
{
    std::lock_guard<std::mutex> g(m_DanteConfigLock);
    return m_DanteConfig;
}

void AudioController::UpdateVars()
{
    // The stored values, by the rules of their settings and notifications
    // but without their checks and marks: the first commit applies all.
    static const char* const EVERY_MODE[] = {
        "outputState", "inputselectionAudioSource", "inputselectionAudioSourceType",
        // The rate member is an AudioSampleRate_e, as the notifications bring it.
        "inputselectionAudioSampleRate", "inputselectionAudioBitDepth", "inputselectionAudioChannelNumber",
        "inputselectionAudioChannelLayout", "analogaudioDirection", "analogaudioInputAudioSource",
        "analogaudioOutputEnable", "dantedevicePrefix", "dantedeviceNic", "danteaudiooutputAudioSource",
        "danteaudiooutputEnable", "danteaudiooutputVolumeControl", "danteaudiooutputMuteEnable",
        "hdmiinputAudioSourceType", "hdmiinputAudioChannelSamples", "hdmiinputAudioBitDepth",
        "analogaudioOutputVolumeControl", "analogaudioOutputMuteEnable",
        // The HDMI output exists in every unit mode; its level is read in each.
        "hdmioutputAudioVolumeControl", "hdmioutputAudioOutputMuteEnable"};
    static const char* const TRANSMITTER[] = {
        "hdmiinputAudioChannelNumber", "hdmiinputAudioChannelLayout", "st2110outputaudioChannelSelect",
        "audioencodeOutputCodecType", "st2110outputaudioVolumeControl", "st2110outputaudioMuteEnable"};
    static const char* const RECEIVER[] = {
        "st2110inputaudioMode", "st2110inputaudioSampleRate", "st2110inputaudioBitDepth",
        "st2110inputaudioPacketInterval", "st2110inputaudioChannelNumber", "st2110inputaudioChannelLayout",
        "audiodecodeNativeCodecType", "inputselectionAudioIpGroup"};
    const auto load = [this](const char* label) {
        if (const VarRule* rule = FindRule(label))
            Load(*rule, m_DataEngine.GetVar(DB_AUTH_USER, label, InstOf(label)).GetValue().ToString(""));
    };
    for (const char* label : EVERY_MODE)
        load(label);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        // m_HdmiRate was filled by the loop above and already holds an AudioSampleRate_e, not Hz,
        // so the cast is valid. This block therefore has to follow that loop.
        const AudioPacketInterval_e interval =
            IpmxCommon::GetAudioPacketInterval(static_cast<AudioSampleRate_e>(m_HdmiRate.load()));
        m_PacketInterval = interval;
        UpdateAudioPacketInterval(interval);
        for (const char* label : TRANSMITTER)
            load(label);
        // Load keeps just the layout code, so at start the channel class comes from its own
        // variable. Later notifications derive it from the layout in Store.
        m_HdmiClass = ReadVar("hdmiinputAudioChannelNumberLayout", m_Oid);
    } else if (m_UnitMode == UNIT_MODE_RECEIVER) {
        for (const char* label : RECEIVER)
            load(label);
    }
}

// A transmitter takes its audio from the I2S input. In other modes the output starts muted and
// stays so until a commit finds m_UnmutePending, which Store raises for rules with MARK_UNMUTE.
void AudioController::Initialize()
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        m_Digital.OpenI2sInput();
    else
        m_Ipmx.SetAudioOutputMute(true);
}

// The rfind call with position 0 is a test for the prefix. "inputselectionAudioBitDepth" gives
// UNIT_INST, while "danteaudiooutputEnable" gives m_Oid.
TRM::COid AudioController::InstOf(const std::string& label) const
{
    return label.rfind("inputselection", 0) == 0 || label == "outputState" ? UNIT_INST : m_Oid;
}

// Levels and layout codes are read as 8-bit numbers, the other numeric kinds as 32-bit. An HDMI
// rate is still in Hz here and Load translates it. The two string kinds do not come this way,
// since Load and Store branch off before the call.
uint32_t AudioController::Convert(const VarRule& rule, const std::string& text)
{
    switch (rule.kind) {
    case KIND_LEVEL:
    case KIND_LAYOUT: return TRM::TextToNumber<uint8_t>(text);
    default: return TRM::TextToNumber<uint32_t>(text);
    }
}

// Stores the value without any check or mark and returns whether it differs from the one held
// before. UpdateVars ignores the result; Store uses it to decide if a commit is needed.
bool AudioController::Load(const VarRule& rule, const std::string& text)
{
    // Both string kinds share m_DanteConfig. The network port is translated to its interface name
    // before the lock is taken, so the lock covers just the comparison and the assignment.
    if (rule.kind == KIND_PREFIX || rule.kind == KIND_NIC) {
        const std::string value = rule.kind == KIND_PREFIX
            ? text
            : CommonInterface::GetTranslateNetworkName(TRM::TextToNumber<NetworkConnector_e>(text));
        std::lock_guard<std::mutex> g(m_DanteConfigLock);
        std::string& stored = rule.kind == KIND_PREFIX ? m_DanteConfig.devicePrefix : m_DanteConfig.interfaceName;
        const bool differs = stored != value;
        stored = value;
        return differs;
    }
    uint32_t value = Convert(rule, text);
    if (rule.kind == KIND_HDMI_RATE)
        value = IpmxCommon::GetTranslateAudioSampleRate(value);
    // The exchange compares and replaces in one step, so a value written by another thread in
    // between cannot be missed in the comparison.
    return (this->*rule.member).exchange(value) != value;
}

// Checks a value by its rule, stores it and raises the marks for the next commit. Returns false,
// with nothing changed, when the rule refuses the value, and true for an accepted value even if it
// equals the old one.
bool AudioController::Store(const VarRule& rule, const std::string& text)
{
    if (rule.kind != KIND_PREFIX && rule.kind != KIND_NIC) {
        const uint32_t value = Convert(rule, text);
        // With ACCEPT_TWO_UP both 0 and 1 are refused and the last good source type stays in
        // force; with ACCEPT_NON_ZERO only 0 is.
        if ((rule.accept == ACCEPT_NON_ZERO && value == 0) || (rule.accept == ACCEPT_TWO_UP && value < 2))
            return false;
    }
    if (Load(rule, text))
        m_Changed = true;
    // On a transmitter the packet interval follows from the HDMI sample rate. It is worked out
    // after Load, because m_HdmiRate must already hold the translated rate, and is published at
    // once rather than at the commit.
    if (rule.kind == KIND_HDMI_RATE && m_UnitMode == UNIT_MODE_TRANSMITTER) {
        const AudioPacketInterval_e interval =
            IpmxCommon::GetAudioPacketInterval(static_cast<AudioSampleRate_e>(m_HdmiRate.load()));
        m_PacketInterval = interval;
        UpdateAudioPacketInterval(interval);
    }
    // Reads the layout back from the member that Load has just set, so this must come after Load.
    if (rule.classMember)
        (this->*rule.classMember) = CommonInterface::GetTranslateAudioChannelNumberLayout(
            static_cast<AudioChannelLayout_e>((this->*rule.member).load()));
    if (rule.marks & MARK_DIGITAL)
        m_DigitalChanged = true;
    if (rule.marks & MARK_ANALOG)
        m_AnalogChanged = true;
    if (rule.marks & MARK_DANTE_CONFIG)
        m_DanteConfigChanged = true;
    if (rule.marks & MARK_DANTE)
        m_DanteChanged = true;
    if (rule.marks & MARK_UNMUTE)
        m_UnmutePending = true;
    // Added to the bits already there, so a volume change of another output that still waits for
    // its commit is kept.
    if (const unsigned volume = rule.marks >> VOLUME_SHIFT)
        m_VolumeChanged |= volume;
    return true;
}

// Only stores the value; the hardware is left alone until HandleTrmEvent reports the transaction
// as committed, so several settings of one transaction can share one commit. The operation is
// marked executed even when its label has no rule.
void AudioController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    m_Logger.debug("%s(%u) %s", "ExecuteOp", unsigned(__LINE__), op.GetLabel().c_str());
    if (const VarRule* rule = FindRule(op.GetLabel()))
        Store(*rule, op.GetValueText());
    op.MarkExecuted();
}

void AudioController::HandleTrmEvent(TrmEvent_e event)
{
    // Cleared before the commit is queued: a change stored meanwhile asks
    // for the next one.
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed.exchange(false))
        return;
    // The pending Dante run is dropped because it would work from the state before this change.
    // CommitConfig queues a fresh one as its last step.
    CancelDante();
    ScheduleCommit();
}

// The instance is only logged: the label alone selects the member. An accepted value takes the
// same path as a committed transaction, so one that equals the stored value does not by itself
// queue a commit.
void AudioController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                  const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const VarRule* rule = FindRule(label);
    if (!rule || !Store(*rule, newVal))
        return;
    HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
}

// Queues a commit without looking at m_Changed and marks digital audio, so that part is set again
// even if no value has changed.
void AudioController::ResetConfig()
{
    m_Logger.debug("%s(%u)", "ResetConfig", unsigned(__LINE__));
    m_DigitalChanged = true;
    CancelDante();
    ScheduleCommit();
}

// Applies the members to the hardware. Sources are set before the analog direction, since
// SetAnalogAudio may end in CheckConfig, which replaces a source that the new direction rules out
// and applies it once more.
void AudioController::CommitConfig()
{
    // While the output is off these steps are skipped and the analog and digital marks stay set,
    // so a commit after it is turned on still finds them. Unmuting, volumes and the Dante run do
    // not depend on this state.
    if (m_OutputState != ENABLE_OFF) {
        SetAudioSource();
        SetAudioSelection();
        SetAnalogAudio();
        if (m_DigitalChanged)
            SetDigitalAudio();
    }
    // The exchange comes first in the condition, so a transmitter clears the request too, though
    // it has no effect there. The mute is lifted after the sources and formats above have been
    // set.
    if (m_UnmutePending.exchange(false) && m_UnitMode != UNIT_MODE_TRANSMITTER)
        m_Ipmx.SetAudioOutputMute(false);
    if (m_VolumeChanged != 0)
        SetOutputVolume();
    ScheduleDante(0);
}

// Passes the sources on with each commit while the output is on, without a mark to guard it. All
// three outputs get the received codec type; only the digital one also needs the unit mode.
void AudioController::SetAudioSource()
{
    const auto codec = static_cast<AudioCodecType_e>(m_RecvCodec.load());
    m_Digital.SetAudioSource(m_UnitMode, static_cast<InputAudioSource_e>(m_AudioSource.load()), codec);
    m_Analog.SetAudioSource(static_cast<InputAudioSource_e>(m_AnalogSource.load()), codec);
    m_Dante.SetAudioSource(static_cast<InputAudioSource_e>(m_DanteSendSource.load()), codec);
}

// A receiver chooses which incoming IP audio path to play; other modes choose which codec's stream
// to send.
void AudioController::SetAudioSelection()
{
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        // IP group 1 is path 0 and any other value, 0 included, is path 1. The clock channel below
        // is derived from the same path, so audio and its clock come from the same stream.
        const unsigned path = m_AudioIpGroup == 1 ? 0 : 1;
        m_Ipmx.SetAudioIpmxInputSeletion(path);
        m_Ipmx.SetAudioClockRcvChannel(
            IpmxCommon::GetFpgaRtpChannel(static_cast<uint8_t>(path), IpmxCommon::IPMX_TYPE_AUDIO));
    } else {
        // The hardware call takes 1 for PCM and 2 for any other codec type.
        m_Ipmx.SetAudioIpmxOutputCodecType(m_SentCodec == AUDIO_CODEC_TYPE_PCM ? 1 : 2);
    }
}

// Does nothing unless an analog mark is pending. The mark is cleared before the members are read,
// so a change that arrives during the work raises it again for the next commit.
void AudioController::SetAnalogAudio()
{
    if (!m_AnalogChanged.exchange(false))
        return;
    m_Logger.debug("%s(%u) Analog audio config is changed", "SetAnalogAudio", unsigned(__LINE__));
    // Direction 1 is input; other values set the port as output, with the enable setting passed
    // along.
    if (m_AnalogDirection == 1) {
        m_Analog.SetDirectionAsInput();
    } else {
        m_Analog.SetDirectionAsOutput(static_cast<Enable_e>(m_AnalogOutputEnable.load()));
        CheckConfig();
    }
}

// When the analog port is an output (direction 2) it cannot also be an audio source. Any of the
// three sources still set to it falls back to HDMI on a transmitter, or to IPMX in other modes.
void AudioController::CheckConfig()
{
    if (m_AnalogDirection != 2)
        return;
    const InputAudioSource_e fallback =
        m_UnitMode == UNIT_MODE_TRANSMITTER ? INPUT_AUDIO_SOURCE_HDMI : INPUT_AUDIO_SOURCE_IPMX;
    const std::string text = TRM::NumberToText(fallback);
    const auto codec = static_cast<AudioCodecType_e>(m_RecvCodec.load());
    // Each source that is the analog port itself goes back to the default,
    // in the hardware and in its variable.
    const auto rewrite = [&](std::atomic<uint32_t>& source, const char* message, const char* label,
                             const TRM::COid& inst, const std::function<void()>& apply) {
        if (source != INPUT_AUDIO_SOURCE_ANALOG)
            return;
        m_Logger.debug(message, "CheckConfig", unsigned(__LINE__));
        // The member is changed before the variable is written. If the write comes back as a
        // notification, Load finds no difference and no further commit is queued for it.
        source = fallback;
        apply();
        WriteVar(label, inst, text);
    };
    rewrite(m_AudioSource,
            "%s(%u) The analog audio direction is output and digital audio input source is analog, default input "
            "source",
            "inputselectionAudioSource", UNIT_INST, [&] { m_Digital.SetAudioSource(m_UnitMode, fallback, codec); });
    rewrite(m_AnalogSource,
            "%s(%u) The analog audio direction is output and analog audio input source is analog, default input "
            "source",
            "analogaudioInputAudioSource", m_Oid, [&] { m_Analog.SetAudioSource(fallback, codec); });
    rewrite(m_DanteSendSource,
            "%s(%u) The analog audio direction is output and dante output input source is analog, default input "
            "source",
            "danteaudiooutputAudioSource", m_Oid, [&] { m_Dante.SetAudioSource(fallback, codec); });
}

uint8_t AudioController::CalculateVolume(uint8_t level)
{
    // Rounded to the nearest step, halves up: 0-100 onto 0-16, 101-255 onto 17-32.
    const unsigned v = level;
    // Adding 100, half the divisor, before the division does the rounding. Level 3 gives 196 / 200
    // = 0, level 4 gives 228 / 200 = 1, level 50 gives 1700 / 200 = 8 and level 100 gives 3300 /
    // 200 = 16.
    if (v <= 100)
        return static_cast<uint8_t>((v * 16 * 2 + 100) / 200);
    return static_cast<uint8_t>(((v - 101) * 15 * 2 + 99) / 198 + 17);
}

// Walks the outputs and sends a new volume to those whose bit is set in m_VolumeChanged, leaving
// the others untouched.
void AudioController::SetOutputVolume()
{
    struct Output {
        const char* message;
        std::atomic<uint32_t> AudioController::*volume;
        std::atomic<uint32_t> AudioController::*mute;
    };
    // Indexed by Output_e, so the rows must keep its order: IPMX, HDMI, analog, Dante.
    static const Output OUTPUTS[] = {
        {"%s(%u) The ipmx output volume is changed", &AudioController::m_IpmxVolume, &AudioController::m_IpmxMute},
        {"%s(%u) The digital audio output volume is changed", &AudioController::m_HdmiVolume,
         &AudioController::m_HdmiMute},
        {"%s(%u) The analog audio output volume is changed", &AudioController::m_AnalogVolume,
         &AudioController::m_AnalogMute},
        {"%s(%u) The dante audio output volume is changed", &AudioController::m_DanteVolume,
         &AudioController::m_DanteMute},
    };
    for (unsigned output = OUTPUT_IPMX; output <= OUTPUT_DANTE; ++output) {
        const uint32_t bit = 1u << output;
        // fetch_and clears this output's bit and returns the previous bits in one step. A change
        // stored after this point sets the bit again and is handled by the next commit instead of
        // being lost.
        if (!(m_VolumeChanged.fetch_and(~bit) & bit))
            continue;
        const Output& o = OUTPUTS[output];
        m_Logger.debug(o.message, "SetOutputVolume", unsigned(__LINE__));
        // Mute is sent as volume 0 while the level stays in its member. Turning mute off marks the
        // same output, so the next pass restores the former level.
        const uint8_t value =
            (this->*o.mute) == ENABLE_ON ? 0 : CalculateVolume(static_cast<uint8_t>((this->*o.volume).load()));
        switch (output) {
        case OUTPUT_IPMX: m_Ipmx.SetAudioIpmxOutputVolume(value); break;
        case OUTPUT_HDMI: m_Digital.SetOutputVolume(value); break;
        case OUTPUT_ANALOG: m_Analog.SetOutputVolume(value); break;
        default: m_Dante.SetOutputVolume(value); break;
        }
    }
}

void AudioController::UpdateAudioPacketInterval(uint32_t interval)
{
    WriteVar("st2110outputaudioPacketInterval", m_Oid, TRM::NumberToText(interval));
}

// Runs every STATUS_PERIOD_MS. The analog port states are published in all modes, the measured
// transmit rate on transmitters only.
void AudioController::UpdateStatus()
{
    WriteVar("analogaudioInputStatus", m_Oid, TRM::NumberToText(m_Analog.GetInputStatus()));
    WriteVar("analogaudioOutputStatus", m_Oid, TRM::NumberToText(m_Analog.GetOutputStatus()));
    if (m_UnitMode != UNIT_MODE_TRANSMITTER)
        return;
    const uint32_t measured = m_Ipmx.GetAudioTxSampleRate();
    // The larger value is always the one subtracted from, as an unsigned difference would
    // otherwise wrap round to a huge number.
    const uint32_t move = measured > m_HeldTxRate ? measured - m_HeldTxRate : m_HeldTxRate - measured;
    // Small jitter is held back: with 48000 held, a reading of 48500 moves by 500 and 48000 is
    // published again, while 44100 moves by 3900 and replaces it.
    if (move > 1023)
        m_HeldTxRate = measured;
    WriteVar("st2110outputaudioMeasuredSampleRate", m_Oid, TRM::NumberToText(m_HeldTxRate));
}

// Queues a member function on the shared schedule and keeps its handle so that the destructor can
// cancel it.
void AudioController::AddSharedTask(void (AudioController::*task)(), uint32_t delayMs, bool repeat)
{
    ZQ::CSchedule::CEvent event = m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), delayMs, repeat);
    std::lock_guard<std::mutex> g(m_EventLock);
    // Handles of tasks that are no longer pending are dropped here; without this the list would
    // grow by one with each commit.
    m_SharedEvents.erase(std::remove_if(m_SharedEvents.begin(), m_SharedEvents.end(),
                                        [](const ZQ::CSchedule::CEvent& e) { return !e.IsPending(); }),
                         m_SharedEvents.end());
    m_SharedEvents.push_back(event);
}

void AudioController::ScheduleCommit()
{
    AddSharedTask(&AudioController::CommitConfig, 0, false);
}

// Replaces the kept handle without cancelling the earlier event, so a caller that wants the old
// run gone must call CancelDante first, as HandleTrmEvent and ResetConfig do.
void AudioController::ScheduleDante(uint32_t delayMs)
{
    // Added under the lock: the run may start at once and keep the handle
    // of its next period, which must not be overwritten by this one's.
    std::lock_guard<std::mutex> g(m_EventLock);
    m_DanteEvent =
        m_DanteSchedule.AddEvent(ZQ::CSchedule::Task(this, &AudioController::UpdateDanteAudio), delayMs, false);
}

void AudioController::CancelDante()
{
    // A run in progress may queue the next one while it is cancelled: cancel
    // until no new handle was kept meanwhile.
    for (;;) {
        ZQ::CSchedule::CEvent event;
        {
            std::lock_guard<std::mutex> g(m_EventLock);
            std::swap(event, m_DanteEvent);
        }
        if (event.IsEmpty())
            return;
        // Called with the lock released, because a run in progress needs m_EventLock in
        // ScheduleDante to keep its next handle. The loop then picks up that handle and ends once
        // the swap yields an empty one.
        event.Cancel();
    }
}
