// The selection half of the input controller: its groups, the input
// endpoints, the settings, the commit and the FPGA's seamless switching.
// The status half is in InputStatus.cpp.

#include "control/InputController.h"

#include "audio/DanteAudioInput.h"
#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "common/IpmxCommon.h"
#include "endpoints/GeneratorInput.h"
#include "endpoints/HdmiInputSource.h"
#include "endpoints/IpmxInputSource.h"
#include "endpoints/NdiTables.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

const TRM::COid ONE(1);

// The followed variables of a unit mode (label, instance).
struct Followed {
    const char* label;
    const char* inst;
    bool receiver; // followed in unit mode 1 only, else in other modes only
};
// The unit mode picks the rows: a receiver follows the four marked true, any other mode the single
// one marked false.
const Followed FOLLOWED_BY_MODE[] = {
    {"videodecodeNativeChromaFormat", ".1", true},
    {"ipmxinputConnectionStatus", ".1.1.1.1", true},
    {"ipmxinputConnectionStatus", ".2.1.1.1", true},
    {"testmodedecodeEnable", ".1", true},
    {"testmodeencodeEnable", ".1", false},
};
// Follow applies this entry without testing its receiver field, so the value there has no effect.
const Followed FOLLOWED_ALWAYS = {"hdmiinputConnectionStatus", ".1", false};

} // namespace

InputController::InputController(TRM::CTrmServer& server, ZQ::CSchedule& schedule, IpFpgaHal& ip,
                                 St20227FpgaHal& st20227, Lt8668sxControlHal& rx, MipiControlHal& mipi,
                                 DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio,
                                 VideoInputFpgaHal& videoInput)
    : m_Logger(log4cpp::Category::getInstance("qrl.InputController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_Ip(ip)
    , m_St20227(st20227)
    , m_Mipi(mipi)
    , m_VideoInput(videoInput)
    , m_VideoPreview(server.GetDataEngine())
    , m_Instance(0)
    , m_IpmxStatus1(".1.1.1.1")
    , m_IpmxStatus2(".2.1.1.1")
{
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup("InputSelection", m_Instance, this);
    m_DataEngine.CreateGroup("Igmp", ONE, this);
    m_DataEngine.CreateList("IpmxInput", m_Instance, this);
    m_DataEngine.CreateList("IpmxInputIgmp", m_Instance, this);
    // Has to be known before UpdateVars and Follow, which both choose their variables by it.
    m_UnitMode = CommonInterface::GetUnitMode(m_DataEngine, m_Logger);
    BuildInputs(server, schedule, rx, digitalAudio, danteAudio);
    UpdateVars();
    Follow(true);
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
        // The owner is registered before SwitchingConfig writes the shared switch register in its
        // name.
        fpga.RegisterCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, SWITCH_OWNER, false);
        fpga.WriteBitField(SWITCH_CONTROL_REG, SWITCH_CONTROL_BIT, true);
        SwitchingConfig();
    }
    CancelStatusEvent();
    CommitConfig();
}

InputController::~InputController()
{
    // No operation, event 7 or notification reaches the controller any more
    // (a notification could commit and re-arm the status task), then the
    // status task ends; the inputs go last.
    m_DataEngine.UnregHandler(this);
    Follow(false);
    CancelStatusEvent();
    m_DanteAudioInputs.clear();
    m_NdiInputs.clear();
    m_IpmxInputs.clear();
    m_HdmiInputs.clear();
    m_GeneratorInputs.clear();
}

void InputController::BuildInputs(TRM::CTrmServer& server, ZQ::CSchedule& schedule, Lt8668sxControlHal& rx,
                                  DigitalAudioHal& digitalAudio, DanteAudioHal& danteAudio)
{
    // The order of the IPMX list built below matters: index 0 is IP group 1 and index 1 is IP
    // group 2, and the stream subscriptions address the second by its index.
    m_HdmiInputs.emplace_back(new HdmiInputSource(server, ONE, schedule, rx, m_Mipi, digitalAudio));
    m_NdiInputs.emplace_back(new NdiInput(server, ONE, schedule));
    m_DanteAudioInputs.emplace_back(new DanteAudioInput(server, ONE, schedule, m_Ip, danteAudio));
    // ".0.1" (IP group 1) and ".0.2" (IP group 2), below the instance ".0".
    for (uint32_t group = 1; group <= 2; ++group)
        m_IpmxInputs.emplace_back(new IpmxInputSource(server, TRM::COid(0u, group), schedule, m_Ip, m_St20227));
}

// One routine serves both directions, so the destructor drops the same set the constructor took.
// This relies on m_UnitMode being the same at both calls.
void InputController::Follow(bool follow)
{
    auto apply = [&](const Followed& f) {
        if (follow)
            m_DataEngine.Subscribe(f.label, this, f.inst);
        else
            m_DataEngine.Unsubscribe(f.label, this, f.inst);
    };
    // With the entry that is followed in every mode, a receiver ends up with five subscriptions
    // and any other unit with two.
    for (const auto& f : FOLLOWED_BY_MODE)
        if (f.receiver == (m_UnitMode == UNIT_MODE_RECEIVER))
            apply(f);
    apply(FOLLOWED_ALWAYS);
}

uint32_t InputController::ReadVar(const char* label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToUInt32(0);
}

void InputController::WriteVar(const char* label, uint32_t value)
{
    // Writes into the controller's own instance \".0\" only; a variable of another instance cannot
    // be set through here.
    m_DataEngine.UpdateVar(label, m_Instance, TRM::NumberToText(value));
}

bool InputController::Store(std::atomic<uint32_t>& field, uint32_t value)
{
    // Stores and compares in one atomic step. With 1 stored, a first call with 2 returns true and
    // a second call with 2 returns false, so repeating a setting causes no commit.
    return field.exchange(value) != value;
}

void InputController::UpdateVars()
{
    m_Primary = ReadVar("inputselectionPrimary", m_Instance);
    m_IpGroup = ReadVar("inputselectionIpGroup", m_Instance);
    m_Secondary = ReadVar("inputselectionSecondary", m_Instance);
    m_SwitchOn = ReadVar("inputselectionSwitchOn", m_Instance);
    m_RestoreOn = ReadVar("inputselectionRestoreOn", m_Instance);
    m_SwitchOverInterval = ReadVar("inputselectionSwitchOverInterval", m_Instance);
    m_SeamlessSwitchingState = ReadVar("inputselectionSeamlessSwitchingState", m_Instance);
    m_SwitchingDisplay = ReadVar("inputselectionSwitchingDisplay", m_Instance);
    // The test mode variable differs by unit mode but lands in the same field. The native chroma
    // format is read on a receiver only, where SwitchingConfig uses it.
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        m_NativeChromaFormat = ReadVar("videodecodeNativeChromaFormat", ONE);
        m_TestModeEnable = ReadVar("testmodedecodeEnable", ONE);
    } else {
        m_TestModeEnable = ReadVar("testmodeencodeEnable", ONE);
    }
    m_InputActive = ReadVar("inputSelectionActive", m_Instance);
    // The manual switchover toggles between 1 and 2, so any other stored value, such as 0, is
    // replaced by 1 and published again.
    if (m_InputActive != 1 && m_InputActive != 2) {
        m_InputActive = 1;
        WriteVar("inputSelectionActive", 1);
    }
    // Lets the constructor's CommitConfig pass its test for pending changes; without it the status
    // task would not be armed at the start.
    m_Changed = true;
}

long InputController::SubscribeStreamChanged(const ZQ::CFunctor<void()>& functor)
{
    // Index 1 is the input of IP group 2. BuildInputs creates both groups in every unit mode, so
    // the entry exists until the destructor clears the list.
    return m_IpmxInputs[1]->SubscribeStreamChanged(functor);
}

long InputController::UnsubscribeStreamChanged(const ZQ::CFunctor<void()>& functor)
{
    return m_IpmxInputs[1]->UnsubscribeStreamChanged(functor);
}

bool InputController::SubscribeFlow(InputType_e type, unsigned long index, const FlowReceiver_t& receiver)
{
    // Only the test generator offers flows here. Another type or an index past the list is refused
    // with false and touches no input.
    if (type != INPUT_TYPE_TEST_GENERATOR || index >= m_GeneratorInputs.size())
        return false;
    // The receiver is attached before the generator is enabled, so it is in place when the flow
    // starts. UnsubscribeFlow takes the same steps in reverse.
    m_GeneratorInputs[index]->SubscribeFlow(receiver);
    m_GeneratorInputs[index]->Enable();
    return true;
}

bool InputController::UnsubscribeFlow(InputType_e type, unsigned long index, const FlowReceiver_t& receiver)
{
    if (type != INPUT_TYPE_TEST_GENERATOR || index >= m_GeneratorInputs.size())
        return false;
    m_GeneratorInputs[index]->Disable();
    m_GeneratorInputs[index]->UnsubscribeFlow(receiver);
    return true;
}

void InputController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    // The operation's instance is passed along, but HandleVars tells the settings apart by label
    // alone.
    HandleVars(op.GetLabel(), op.GetInst(), TRM::CParam(op.GetValueText()));
}

void InputController::HandleVars(const std::string& label, const TRM::COid&, const TRM::CParam& param)
{
    m_Logger.debug("%s  %s", "HandleVars", label.c_str());
    // Operations only store values and raise m_Changed; the hardware waits until HandleTrmEvent
    // sees the transaction committed. Several settings changed in one transaction thus share one
    // commit. A label not listed below changes nothing.
    const uint32_t value = param.ToUInt32(0);
    bool changed = false;
    if (label == "inputselectionPrimary") {
        // The status is published even when the value is the same as before; only the commit
        // depends on a real change.
        changed = Store(m_Primary, value);
        WriteVar("inputselectionActiveInputStatus", GetActiveSrcStatus());
    } else if (label == "inputselectionIpGroup") {
        // The group bears on the published status only while IPMX is the primary input; otherwise
        // the value is just stored for later.
        changed = Store(m_IpGroup, value);
        if (m_Primary == INPUT_TYPE_IPMX)
            WriteVar("inputselectionActiveInputStatus", GetActiveSrcStatus());
    } else if (label == "inputselectionSecondary") {
        changed = Store(m_Secondary, value);
    } else if (label == "inputSelectionManualSwitchover") {
        // Acts as a trigger: the value written is not looked at. Two requests before one commit
        // count as one switchover, not as two that cancel out. The request is stored before
        // m_Changed is raised, so a commit that sees the mark also sees the request.
        changed = !m_ManualSwitchover.exchange(true);
    } else if (label == "inputselectionSwitchOn") {
        changed = Store(m_SwitchOn, value);
    } else if (label == "inputselectionRestoreOn") {
        changed = Store(m_RestoreOn, value);
    } else if (label == "inputselectionSwitchOverInterval") {
        changed = Store(m_SwitchOverInterval, value);
    } else if (label == "inputselectionSeamlessSwitchingState") {
        changed = Store(m_SeamlessSwitchingState, value);
    } else if (label == "inputselectionSwitchingDisplay") {
        changed = Store(m_SwitchingDisplay, value);
    }
    if (changed)
        m_Changed = true;
}

void InputController::HandleTrmEvent(TrmEvent_e event)
{
    // A transaction that changed none of these settings stops here and leaves the running status
    // task alone.
    if (event != TRM_EVENT_TXN_COMMITTED || !m_Changed)
        return;
    CancelStatusEvent();
    CommitConfig();
}

void InputController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                  const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    const uint32_t value = TRM::TextToNumber<uint32_t>(newVal, 0);
    // Text that is not a number also reads as 0, so neither an unset nor an unreadable value can
    // overwrite a stored one.
    if (value == 0)
        return;
    if (label == "videodecodeNativeChromaFormat") {
        if (Store(m_NativeChromaFormat, value))
            m_Changed = true;
        // Takes the path of a finished transaction, because the format must reach the chroma
        // register without waiting for a client. If the value was the same and nothing else is
        // pending, the call returns at once.
        HandleTrmEvent(TRM_EVENT_TXN_COMMITTED);
    } else if (label == "testmodeencodeEnable" || label == "testmodedecodeEnable") {
        if (Store(m_TestModeEnable, value))
            m_Changed = true;
    } else if (label == "ipmxinputConnectionStatus" || label == "hdmiinputConnectionStatus") {
        // Both IP groups report under the same label, so the instance goes along to tell
        // \".1.1.1.1\" from \".2.1.1.1\".
        UpdateActiveSrcStatus(label, inst, static_cast<Lock_e>(value));
    }
}

void InputController::CancelStatusEvent()
{
    // The handle is taken out and replaced by an empty one under m_EventLock, so two callers
    // cannot both take the same task. The cancel itself runs outside the lock.
    ZQ::CSchedule::CEvent status;
    {
        std::lock_guard<std::mutex> g(m_EventLock);
        status = m_StatusEvent;
        m_StatusEvent = ZQ::CSchedule::CEvent();
    }
    // The handle may be empty: the constructor calls this before it has armed a task of its own.
    status.Cancel();
}

void InputController::CommitConfig()
{
    // Commits can come from a transaction and from a notification; the lock keeps their register
    // writes and the toggle of the active input from mixing.
    std::lock_guard<std::mutex> commit(m_CommitLock);
    // The mark is cleared before the settings are read, so a value stored while this commit runs
    // raises it again and is left for the next one.
    if (!m_Changed.exchange(false)) {
        m_Logger.debug("%s", "CommitConfig");
        return;
    }
    if (m_ManualSwitchover.exchange(false)) {
        const uint32_t old = m_InputActive;
        // Relies on UpdateVars having limited the value to 1 or 2: 1 becomes 2, and 2 becomes 1.
        const uint32_t active = old == 1 ? 2 : 1;
        m_Logger.info("%s inputActive: %u -> %u", "CommitConfig", old, active);
        m_InputActive = active;
        WriteVar("inputSelectionActive", active);
    }
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        SwitchingConfig();
    // Replaces the task a commit on another thread may have armed meanwhile.
    ZQ::CSchedule::CEvent status =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &InputController::UpdateStatus), STATUS_PERIOD_MS, true);
    ZQ::CSchedule::CEvent previous;
    {
        // The new task is already armed when it replaces the old handle; the old one is cancelled
        // after the lock is released, so m_StatusEvent refers to the newest task.
        std::lock_guard<std::mutex> g(m_EventLock);
        previous = m_StatusEvent;
        m_StatusEvent = status;
    }
    previous.Cancel();
    m_Logger.debug("%s", "CommitConfig");
}

void InputController::SwitchingConfig()
{
    // Read once, so the switching mode and the display register below follow the same state even
    // if a client changes it in between.
    const uint32_t seamless = m_SeamlessSwitchingState;
    SetSeamlessSwitchingMode(static_cast<Enable_e>(seamless));
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // The conditional covers the whole test: 0 is written only with seamless switching on and
    // display 2. Display 2 with switching off gives 1, as does any other display value.
    fpga.Write(SWITCH_DISPLAY_REG, seamless == ENABLE_ON && m_SwitchingDisplay == 2 ? 0 : 1);
    // The register takes the FPGA's own code for the format, so the stored value is translated
    // first.
    fpga.Write(CHROMA_REG,
               IpmxCommon::GetTranslateChromaFormatValue(static_cast<VideoChromaFormat_e>(m_NativeChromaFormat.load())));
}

void InputController::SetSeamlessSwitchingMode(Enable_e mode)
{
    FpgaMemAdapter& fpga = FpgaMemAdapter::Instance();
    // This register and the delay get the same values in either mode; only the shared switch
    // register below depends on the mode.
    fpga.Write(SWITCH_MODE_REG, 1);
    fpga.Write(SWITCH_DELAY_REG, 0x21);
    // The register is shared, so the write names its owner. A state that is neither on nor off
    // writes nothing and leaves this owner's earlier setting in place.
    if (mode == ENABLE_ON)
        fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, SWITCH_OWNER, true);
    else if (mode == ENABLE_OFF)
        fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, SWITCH_OWNER, false);
}
