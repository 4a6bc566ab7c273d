// Stream rows, receive channels, status and gratuitous ARP of an IPMX input.
// The IGMP side is in IpmxInputIgmp.cpp.

#include "endpoints/IpmxInputSource.h"

#include "common/CommonInterface.h"
#include "dlv/Arp.h"
#include "endpoints/IpmxNetwork.h"
#include "endpoints/IpmxStreamRows.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"
#include "hal/St20227FpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/NetworkSettings.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

const char* const USER = "trm.server";
const char* const LIST = "IpmxInput";

// Followed labels of the own group's rows.
const char* const ROW_LABELS[] = {
    "ipmxinputState", "ipmxinputConnector",     "ipmxinputStreamMode",     "ipmxinputIpAddress",
    "ipmxinputPort",  "ipmxinputVlanId",        "ipmxinputIgmpFilterMode", "ipmxinputSendIgmpReport",
};

// FPGA video switch trigger: bit 31 pulsed before a video channel changes.
constexpr unsigned VIDEO_SWITCH_REGISTER = 0x9a090;
constexpr unsigned VIDEO_SWITCH_BIT = 31;

// Text that is no number is read as 0, which is also what an absent variable with its empty text
// gives.
uint32_t ToNumber(const std::string& text)
{
    return TRM::TextToNumber<uint32_t>(text, 0);
}

// Every field the receive programming depends on, the source list by content.
bool SameSetUp(const IpmxInputSource::IpConfig_t& a, const IpmxInputSource::IpConfig_t& b)
{
    // State and connector are missing here because UpdateRx compares them itself. The source lists
    // are compared in order, so the same sources in another order count as a difference.
    return a.streamMode == b.streamMode && a.ipAddress == b.ipAddress && a.port == b.port && a.vlanId == b.vlanId &&
           a.interfaceName == b.interfaceName && a.interfaceIp == b.interfaceIp &&
           a.interfaceMac == b.interfaceMac && a.igmpFilterMode == b.igmpFilterMode &&
           a.sourceList == b.sourceList;
}

// Together with CopyOtherFields this makes applied equal to pending at the end of UpdateRx. A new
// field must go into one of the two, or applied keeps an old value and later comparisons go wrong.
void CopyChannelFields(const IpmxInputSource::IpConfig_t& from, IpmxInputSource::IpConfig_t& to)
{
    to.state = from.state;
    to.setting = from.setting;
    to.connector = from.connector;
    to.streamMode = from.streamMode;
    to.ipAddress = from.ipAddress;
}

// Includes joined, which SendIgmpJoin sets in the pending configuration. Without this copy the
// next leave, which works on applied, would not know of the membership.
void CopyOtherFields(const IpmxInputSource::IpConfig_t& from, IpmxInputSource::IpConfig_t& to)
{
    to.port = from.port;
    to.vlanId = from.vlanId;
    to.interfaceName = from.interfaceName;
    to.interfaceIp = from.interfaceIp;
    to.interfaceMac = from.interfaceMac;
    to.sendIgmpReport = from.sendIgmpReport;
    to.igmpFilterMode = from.igmpFilterMode;
    to.sourceList = from.sourceList;
    to.joined = from.joined;
}

} // namespace

// The first digit of the instance names the list, the second the IP group counted from 1, while
// m_Index counts from 0. An instance with the digits 1 and 2 is list 1, group 2, index 1.
IpmxInputSource::IpmxInputSource(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule,
                                 IpFpgaHal& ip, St20227FpgaHal& st20227)
    : m_Server(server),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_ListInstance(TRM::COid(instance.GetDigitL(0))),
      m_GroupInstance(TRM::COid(instance.GetDigitL(1))),
      m_Index(m_GroupInstance.GetDigitL(0) - 1u),
      m_Ip(ip),
      m_St20227(st20227),
      m_Logger(log4cpp::Category::getInstance("qrl.IpmxInputSource" + instance.OidStr())),
      m_UnitMode(UNIT_MODE_NONE)
{
    m_Server.RegTrmEventHandler(this);
    m_Logger.info("construct IpmxInput inst %s index %lu", m_Instance.OidStr().c_str(),
                  static_cast<unsigned long>(m_Index));
    // Needed before the calls below: BuildDataGroup and UpdateVars both decide by the unit mode
    // what they follow and read.
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Logger);

    CreateSocket();
    // The rows must exist before UpdateVars reads them. The subscriptions are made in here too,
    // ahead of that read, so a change between the two is still notified.
    BuildDataGroup();
    UpdateVars();
    UpdateSt20227Config();
    if (m_Index == 0)
        SetIgmpVersion(m_IgmpVersion);
    // Forced, so that each entry is programmed once even if its settings equal the defaults in
    // applied. The socket and the entries have to be ready by now.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        UpdateRx(true);
}

IpmxInputSource::~IpmxInputSource()
{
    // No callback of the engine after this: registrations first, then follows.
    m_Engine.UnregHandler(this);
    // Labels and patterns mirror the subscriptions in BuildDataGroup, with the same conditions on
    // index and unit mode; a change there needs its counterpart here.
    const std::string rows = m_GroupInstance.OidStr() + ".%";
    for (const char* label : ROW_LABELS)
        m_Engine.Unsubscribe(label, this, rows);
    m_Engine.Unsubscribe("inputselectionIpGroup", this, ".0");
    m_Engine.Unsubscribe("inputselectionAudioIpGroup", this, ".0");
    m_Engine.Unsubscribe("networkinterfaceChangeIndicator", this, ".%");
    if (m_Index == 0)
        m_Engine.Unsubscribe("igmpVersion", this, ".1");
    m_StatusEvent.Cancel();
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        m_Engine.Unsubscribe("outputState", this, ".0");
    // Memberships are not left one by one: closing the socket makes the kernel drop them.
    DestroySocket();
    m_ArpEvent.Cancel();
}

// Subscribers are called from SetIpRxChannel, before a video channel is programmed and while
// UpdateRx holds m_Mutex, so a functor must not wait for something that needs this lock.
long IpmxInputSource::SubscribeStreamChanged(const ZQ::CFunctor<void()>& functor)
{
    return m_StreamChanged.Subscribe(functor);
}

long IpmxInputSource::UnsubscribeStreamChanged(const ZQ::CFunctor<void()>& functor)
{
    return m_StreamChanged.Unsubscribe(functor);
}

// Returns a copy made under the lock, so the caller can walk through it while events go on
// changing the entries.
std::map<unsigned, IpmxInputSource::StreamConfig_t> IpmxInputSource::GetStreamConfig() const
{
    ZQ::CAutoLock g(m_Mutex);
    return m_StreamConfig;
}

// The handlers for the source rows are registered for the whole list instance, not for the group;
// EditSourceList sorts out the rows of other groups.
void IpmxInputSource::BuildDataGroup()
{
    m_Engine.RegRecordRowHandler("IpmxInputIgmp", m_ListInstance, this);
    m_Engine.RegRowCreateHandler("IpmxInputIgmp", m_ListInstance, this);
    m_Engine.RegRowDestroyHandler("IpmxInputIgmp", m_ListInstance, this);

    InsertRow(IpmxCommon::IPMX_TYPE_VIDEO);
    InsertRow(IpmxCommon::IPMX_TYPE_AUDIO);
    InsertRow(IpmxCommon::IPMX_TYPE_DATA);

    // Limits the notifications to rows below this group's own instance.
    const std::string rows = m_GroupInstance.OidStr() + ".%";
    for (const char* label : ROW_LABELS)
        m_Engine.Subscribe(label, this, rows);
    m_Engine.Subscribe("inputselectionIpGroup", this, ".0");
    m_Engine.Subscribe("inputselectionAudioIpGroup", this, ".0");
    m_Engine.Subscribe("networkinterfaceChangeIndicator", this, ".%");
    // One input is enough for a setting that concerns the whole system, otherwise each input would
    // write the same file.
    if (m_Index == 0)
        m_Engine.Subscribe("igmpVersion", this, ".1");
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        m_Engine.Subscribe("outputState", this, ".0");
}

void IpmxInputSource::InsertRow(IpmxCommon::IpmxType_e type)
{
    IpmxStreamRows::InsertRows(m_Engine, LIST, m_ListInstance, m_GroupInstance, type, "ipmxinput",
                               "ipmxinputIpAddress");
}

// Builds the entries from the engine's present values: one query fetches the seven columns, then
// each row found under ipmxinputState becomes an entry. The source lists are not read here; they
// arrive through the row handlers.
void IpmxInputSource::UpdateVars()
{
    m_Logger.debug("%s inst %s", "UpdateVars", m_GroupInstance.OidStr().c_str());
    const std::string rows = m_GroupInstance.OidStr() + ".%";
    const char* const labels[] = {"ipmxinputState",     "ipmxinputConnector", "ipmxinputStreamMode",
                                  "ipmxinputIpAddress", "ipmxinputPort",      "ipmxinputIgmpFilterMode",
                                  "ipmxinputVlanId"};
    std::vector<std::string> patterns;
    for (const char* label : labels)
        patterns.push_back(label + rows);
    const TRM::CParam tables = m_Engine.GetVars(USER, patterns).GetValue();
    auto text = [&](const char* label, const std::string& inst) { return tables[label][inst].ToString(""); };

    std::map<unsigned, StreamConfig_t> entries;
    for (const std::string& inst : tables["ipmxinputState"].GetMemberNames()) {
        // The map is keyed by channel id, and 0 marks an instance that is no channel of this
        // group.
        const unsigned c = ChannelIdOf(TRM::COid(inst));
        if (c == 0)
            continue;
        IpConfig_t pending;
        pending.setting = ToNumber(text("ipmxinputState", inst));
        pending.connector = static_cast<NetworkConnector_e>(ToNumber(text("ipmxinputConnector", inst)));
        pending.streamMode = ToNumber(text("ipmxinputStreamMode", inst));
        pending.ipAddress = ZQ::CIpAddress(text("ipmxinputIpAddress", inst));
        pending.port = static_cast<uint16_t>(ToNumber(text("ipmxinputPort", inst)));
        pending.vlanId = ToNumber(text("ipmxinputVlanId", inst));
        pending.igmpFilterMode = ToNumber(text("ipmxinputIgmpFilterMode", inst));
        GetNetworkInterfaceInfo(pending.connector, pending.vlanId, pending.interfaceName, pending.interfaceIp,
                                pending.interfaceMac);
        // Counts as a requested report; UpdateRx takes it back once it has seen the difference to
        // applied.
        pending.sendIgmpReport = true;
        StreamConfig_t& entry = entries[c];
        entry.pending = pending;
        // A default applied configuration stands for "nothing programmed yet". With changed set,
        // the first UpdateRx takes up the entry.
        entry.applied = IpConfig_t();
        entry.changed = true;
    }
    {
        // The engine was read without the lock; it is held just while the finished map is moved
        // in.
        ZQ::CAutoLock g(m_Mutex);
        m_StreamConfig = std::move(entries);
    }
    // Selections and output state matter to a receiver alone, as UpdateRx is not called in another
    // mode.
    if (m_UnitMode == UNIT_MODE_RECEIVER) {
        auto read = [&](const char* label, const TRM::COid& inst) {
            return ToNumber(m_Engine.GetVar(USER, label, inst).GetValue().ToString(""));
        };
        m_OutputState = read("outputState", TRM::COid(0));
        m_IpGroup = read("inputselectionIpGroup", TRM::COid(0));
        m_AudioIpGroup = read("inputselectionAudioIpGroup", TRM::COid(0));
        m_IgmpVersion = read("igmpVersion", TRM::COid(1));
    }
}

unsigned IpmxInputSource::ChannelIdOf(const TRM::COid& inst) const
{
    return IpmxStreamRows::ChannelIdOf(m_GroupInstance, inst);
}

TRM::COid IpmxInputSource::RowInstance(unsigned channelId) const
{
    return IpmxStreamRows::RowInstance(m_GroupInstance, channelId);
}

void IpmxInputSource::ExecuteOp(TRM::COpS&, TRM::CTxnS&, TRM::CServerDataEngine&) {}

// Row changes merely mark entries while a transaction runs; the hardware is programmed at its
// commit. A transaction that sets both address and port thus leads to one programming, not to a
// stop between two half-finished states.
void IpmxInputSource::HandleTrmEvent(TrmEvent_e event)
{
    if (m_UnitMode == UNIT_MODE_RECEIVER && event == TRM_EVENT_TXN_COMMITTED && m_Changed)
        UpdateRx(false);
}

// Sorts the notifications three ways: selections and output state take effect at once, an
// interface change and the row settings wait for the next commit.
void IpmxInputSource::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                  const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // The selections: mark the entries they decide and re-program at once.
    auto markAll = [&](IpmxCommon::IpmxType_e type) {
        // The lock ends with the lambda, before UpdateRx takes it again.
        ZQ::CAutoLock g(m_Mutex);
        for (auto& entry : m_StreamConfig)
            if (type == IpmxCommon::IPMX_TYPE_NONE || IpmxCommon::GetIpmxTypeByChannelId(entry.first) == type)
                entry.second.changed = true;
    };
    if (label == "outputState" || label == "inputselectionIpGroup" || label == "inputselectionAudioIpGroup") {
        // The output state concerns each channel, the two selections just their own type. Data
        // channels follow neither selection, so they are marked by the output state alone.
        if (label == "outputState") {
            m_OutputState = ToNumber(newVal);
            markAll(IpmxCommon::IPMX_TYPE_NONE);
        } else if (label == "inputselectionIpGroup") {
            m_IpGroup = ToNumber(newVal);
            markAll(IpmxCommon::IPMX_TYPE_VIDEO);
        } else {
            m_AudioIpGroup = ToNumber(newVal);
            markAll(IpmxCommon::IPMX_TYPE_AUDIO);
        }
        // The selected group is no part of an entry's settings. The marks set above and the forced
        // call make UpdateRx derive the state anew.
        m_Changed = true;
        if (m_UnitMode == UNIT_MODE_RECEIVER)
            UpdateRx(true);
        return;
    }
    if (label == "networkinterfaceChangeIndicator") {
        HandleNetworkInterfaceChange(inst, newVal);
        m_Changed = true;
        return;
    }
    HandleVars(label, inst, newVal);
}

namespace {
// Unlike SameSetUp this looks at the switch and the connector but not at the source list, which
// HandleVars does not edit.
bool SameSettings(const IpmxInputSource::IpConfig_t& a, const IpmxInputSource::IpConfig_t& b)
{
    return a.setting == b.setting && a.connector == b.connector && a.streamMode == b.streamMode &&
           a.ipAddress == b.ipAddress && a.port == b.port && a.vlanId == b.vlanId &&
           a.interfaceName == b.interfaceName && a.interfaceIp == b.interfaceIp &&
           a.interfaceMac == b.interfaceMac && a.igmpFilterMode == b.igmpFilterMode;
}
} // namespace

// Edits the pending configuration alone and marks the entry; applied goes on describing what the
// hardware has until UpdateRx runs.
void IpmxInputSource::HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value)
{
    ZQ::CAutoLock g(m_Mutex);
    m_Logger.debug("%s label %s inst %s value %s", "HandleVars", label.c_str(), inst.OidStr().c_str(),
                   value.c_str());
    // Belongs to no row, so it is written at once and does not mark an entry.
    if (label == "igmpVersion") {
        m_IgmpVersion = ToNumber(value);
        SetIgmpVersion(m_IgmpVersion);
        return;
    }
    auto found = m_StreamConfig.find(ChannelIdOf(inst));
    if (found == m_StreamConfig.end())
        return;
    IpConfig_t& pending = found->second.pending;
    // Kept to find out after the edit whether the notification changed anything.
    const IpConfig_t before = pending;
    if (label == "ipmxinputState") {
        pending.setting = ToNumber(value);
    } else if (label == "ipmxinputConnector" || label == "ipmxinputVlanId") {
        if (label == "ipmxinputConnector")
            pending.connector = static_cast<NetworkConnector_e>(ToNumber(value));
        else
            pending.vlanId = ToNumber(value);
        // Connector and VLAN together decide the interface, so a change of either one fetches
        // name, address and MAC again as a set.
        GetNetworkInterfaceInfo(pending.connector, pending.vlanId, pending.interfaceName, pending.interfaceIp,
                                pending.interfaceMac);
    } else if (label == "ipmxinputStreamMode") {
        pending.streamMode = ToNumber(value);
    } else if (label == "ipmxinputIpAddress") {
        pending.ipAddress = ZQ::CIpAddress(value);
    } else if (label == "ipmxinputPort") {
        pending.port = static_cast<uint16_t>(ToNumber(value));
    } else if (label == "ipmxinputIgmpFilterMode") {
        pending.igmpFilterMode = ToNumber(value);
    } else if (label == "ipmxinputSendIgmpReport") {
        // Works as a trigger: the value written does not matter, and the check below lets it
        // through even when nothing else differs.
        pending.sendIgmpReport = true;
    } else {
        return;
    }
    // A notification of the value already pending (the rows' own start-up
    // writes may arrive after the start-up read) changes nothing.
    if (label != "ipmxinputSendIgmpReport" && SameSettings(before, pending))
        return;
    found->second.changed = true;
    // Without this flag the commit would not lead to UpdateRx, whatever the entry says.
    m_Changed = true;
}

// An output switched off overrides the rest. For index 1, which is group 2, a video selection of 2
// gives on, while an audio selection of 1 gives off for the audio channel.
uint32_t IpmxInputSource::ReceiveState(IpmxCommon::IpmxType_e type) const
{
    if (m_OutputState == ENABLE_OFF)
        return ENABLE_OFF;
    // Data has no selection of its own, so it receives as long as the output is not off.
    if (type == IpmxCommon::IPMX_TYPE_DATA)
        return ENABLE_ON;
    // The selections count groups from 1, hence the + 1 below. A selection of 0 matches no input.
    const uint32_t selected = type == IpmxCommon::IPMX_TYPE_VIDEO ? m_IpGroup.load() : m_AudioIpGroup.load();
    return selected == m_Index + 1 ? ENABLE_ON : ENABLE_OFF;
}

// Brings the hardware and the memberships from applied to pending for each marked entry. The order
// is: leave the old group, stop the old port if it changed, program the new channel, join the new
// group, then record pending as applied.
void IpmxInputSource::UpdateRx(bool force)
{
    m_Logger.debug("%s()", "UpdateRx");
    if (!force && !m_Changed)
        return;
    // Cleared before the work, so a change that arrives meanwhile sets it again and is picked up
    // at the next commit.
    m_Changed = false;
    m_StatusEvent.Cancel();
    ZQ::CAutoLock g(m_Mutex);
    for (auto& item : m_StreamConfig) {
        StreamConfig_t& entry = item.second;
        if (!entry.changed)
            continue;
        // Type and path both follow from the channel id; the type picks the selection that
        // applies, the path decides whether there is hardware to program.
        const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(item.first);
        const IpmxCommon::PathChannel_e path = IpmxCommon::GetPathChnByChannelId(item.first);
        IpConfig_t& applied = entry.applied;
        IpConfig_t& pending = entry.pending;
        // A row switched off receives nothing, whichever IP group is selected.
        pending.state = pending.setting == ENABLE_ON ? ReceiveState(type) : uint32_t(ENABLE_OFF);

        // A port change disables the old entry, when one was written.
        const bool portChanged = applied.connector != pending.connector;
        // NONE in applied means that no port was written yet, so there is no old entry to disable.
        const bool stopOld = portChanged && applied.connector != NETWORK_CONNECTOR_NONE;
        // The state is compared as derived just above, not as configured: a row switched on while
        // the output is off still results in off and causes no programming.
        bool differs = portChanged || applied.state != pending.state || !SameSetUp(applied, pending);
        // Clearing the flag here lets a request act once. With applied false and pending true the
        // entry differs; afterwards both are false, and the next write of the variable is seen as
        // a new request.
        if (applied.sendIgmpReport != pending.sendIgmpReport) {
            differs = true;
            pending.sendIgmpReport = false;
        }

        // The second path is merely logged and recorded: neither the channel registers nor a
        // membership are touched.
        if (path == IpmxCommon::PATH_CHANNEL_2) {
            IsConfigSupported(path);
            // Recorded all the same, so that the next comparison starts from the latest settings.
            CopyChannelFields(pending, applied);
        } else if (!differs && !force) {
            CopyChannelFields(pending, applied);
        } else {
            if (type == IpmxCommon::IPMX_TYPE_VIDEO)
                TriggerSwitching(type);
            // Uses applied, since address and interface in pending may already be new ones for
            // which no membership exists.
            SendIgmpLeaveReport(applied);
            // The membership as the leave left it; a join below sets it again.
            pending.joined = applied.joined;
            // On an unchanged port the call below writes the same channel again. After a port
            // change the old port would go on receiving without this stop.
            if (stopOld)
                StopIpRxChannel(type, path, applied);
            // The channel is programmed before the join, so it is ready when the group's packets
            // begin to arrive.
            SetIpRxChannel(type, path, pending);
            SendIgmpJoinReport(pending);
            CopyChannelFields(pending, applied);
        }
        CopyOtherFields(pending, applied);
        // Reset after the copy, while the lock is still held, so an edit cannot slip in between
        // and lose its mark.
        entry.changed = false;
    }
    // Replaces the task cancelled at the start, so one status task remains however often this
    // method runs.
    m_StatusEvent = m_Schedule.AddEvent(ZQ::CFunctor<void()>(this, &IpmxInputSource::UpdateStatus),
                                        STATUS_PERIOD_MS, true);
}

// Raises and then clears the bit, in this order, so that the next call can raise it again.
// UpdateRx does this before it touches the video channel.
void IpmxInputSource::TriggerSwitching(IpmxCommon::IpmxType_e)
{
    FpgaMemAdapter& window = FpgaMemAdapter::Instance();
    window.WriteBitField(VIDEO_SWITCH_REGISTER, VIDEO_SWITCH_BIT, true);
    window.WriteBitField(VIDEO_SWITCH_REGISTER, VIDEO_SWITCH_BIT, false);
}

// Refuses the second path alone and logs it. UpdateRx calls this for the warning and does not look
// at the result.
bool IpmxInputSource::IsConfigSupported(IpmxCommon::PathChannel_e path)
{
    if (path != IpmxCommon::PATH_CHANNEL_2)
        return true;
    m_Logger.warn("%s(): pathChannel %s is unsupported", "IsConfigSupported",
                  IpmxCommon::GetPathChannelLabel(path).c_str());
    return false;
}

// Programs one receive channel from the given configuration. A state of off is written as well, so
// this is also the way a row on an unchanged port is switched off.
void IpmxInputSource::SetIpRxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                                     const IpConfig_t& cfg)
{
    const unsigned channel = IpmxCommon::GetFpgaRtpChannel(static_cast<uint8_t>(m_Index), type);
    // In stream mode 2 packets are addressed to the unit itself, so the filter takes the
    // interface's own address. Another mode uses the configured one.
    const ZQ::CIpAddress destination = cfg.streamMode == 2 ? cfg.interfaceIp : cfg.ipAddress;
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(type);
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(path);
    // Shows the configured address, which in stream mode 2 need not be the destination programmed
    // below.
    m_Logger.info("Set Ip: Inst %s, fpgaChannel %u, %s:%u, ipmxType %s, pathChannel %s",
                  m_GroupInstance.OidStr().c_str(), channel, cfg.ipAddress.ToString().c_str(),
                  static_cast<unsigned>(cfg.port), typeLabel.c_str(), pathLabel.c_str());
    // The two log messages tell an unsupported path from an invalid one; the last check then lets
    // nothing but path 1 reach the hardware.
    if (path == IpmxCommon::PATH_CHANNEL_2) {
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is unsupported", "SetIpRxChannel", typeLabel.c_str(),
                       pathLabel.c_str());
        return;
    }
    if (path == IpmxCommon::PATH_CHANNEL_UNKNOWN) {
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is invalid", "SetIpRxChannel", typeLabel.c_str(),
                       pathLabel.c_str());
        return;
    }
    if (path != IpmxCommon::PATH_CHANNEL_1)
        return;
    // Subscribers hear of the change before the registers are written, and for video alone.
    if (type == IpmxCommon::IPMX_TYPE_VIDEO)
        m_StreamChanged();
    m_Ip.SetRxDestinationIpAndPort(cfg.connector, static_cast<Enable_e>(cfg.state), channel, channel, 5, 5,
                                   destination, cfg.port, 1);
}

// Writes the entry of the old port with the same values as SetIpRxChannel but with the enable off.
// It must get the applied configuration, because pending already names the new connector.
void IpmxInputSource::StopIpRxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path,
                                      const IpConfig_t& cfg)
{
    const unsigned channel = IpmxCommon::GetFpgaRtpChannel(static_cast<uint8_t>(m_Index), type);
    // Derived as in SetIpRxChannel, so that the entry switched off carries the destination it was
    // set up with.
    const ZQ::CIpAddress destination = cfg.streamMode == 2 ? cfg.interfaceIp : cfg.ipAddress;
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(type);
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(path);
    m_Logger.info("Stop Ip: Inst %s, fpgaChannel %u, %s:%u, ipmxType %s, pathChannel %s",
                  m_GroupInstance.OidStr().c_str(), channel, cfg.ipAddress.ToString().c_str(),
                  static_cast<unsigned>(cfg.port), typeLabel.c_str(), pathLabel.c_str());
    if (path == IpmxCommon::PATH_CHANNEL_2) {
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is unsupported", "StopIpRxChannel", typeLabel.c_str(),
                       pathLabel.c_str());
        return;
    }
    if (path == IpmxCommon::PATH_CHANNEL_UNKNOWN) {
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is invalid", "StopIpRxChannel", typeLabel.c_str(),
                       pathLabel.c_str());
        return;
    }
    if (path != IpmxCommon::PATH_CHANNEL_1)
        return;
    m_Ip.SetRxDestinationIpAndPort(cfg.connector, ENABLE_OFF, channel, channel, 5, 5, destination, cfg.port, 1);
}

// Runs once, from the constructor, so the caches are set up before the first UpdateRx enables a
// channel. Index 0 passes explicit values for its video and audio channels; another index passes
// zeros with the third argument true.
void IpmxInputSource::UpdateSt20227Config()
{
    const unsigned video = IpmxCommon::GetFpgaRtpChannel(static_cast<uint8_t>(m_Index), IpmxCommon::IPMX_TYPE_VIDEO);
    const unsigned audio = IpmxCommon::GetFpgaRtpChannel(static_cast<uint8_t>(m_Index), IpmxCommon::IPMX_TYPE_AUDIO);
    if (m_Index == 0) {
        m_St20227.SetAvDataCache(video, true, false, 0x70000000, 0x7fff, 1);
        m_St20227.SetAvDataCache(audio, true, false, 0x5f000000, 0x3ff, 0);
    } else {
        m_St20227.SetAvDataCache(video, true, true, 0, 0, 1);
        m_St20227.SetAvDataCache(audio, true, true, 0, 0, 0);
    }
}

// Runs periodically and publishes two status values per row. The connectors are copied under the
// lock first, so that it is not held during the hardware reads and the engine's updates.
void IpmxInputSource::UpdateStatus()
{
    std::map<unsigned, NetworkConnector_e> connectors;
    {
        ZQ::CAutoLock g(m_Mutex);
        for (const auto& entry : m_StreamConfig)
            connectors[entry.first] = entry.second.applied.connector;
    }
    for (const auto& entry : connectors) {
        // These zeros are what a row on a path other than 1 reports, so its variables are still
        // refreshed.
        unsigned connection = 0;
        unsigned continuity = 0;
        if (IpmxCommon::GetPathChnByChannelId(entry.first) == IpmxCommon::PATH_CHANNEL_1) {
            const unsigned channel = IpmxCommon::GetFpgaRtpChannel(
                static_cast<uint8_t>(m_Index), IpmxCommon::GetIpmxTypeByChannelId(entry.first));
            connection = m_Ip.GetRxConnectionStatus(entry.second, channel);
            continuity = m_Ip.GetRxContinuityStatus(true, channel);
        }
        const TRM::COid row = RowInstance(entry.first);
        m_Engine.UpdateVar("ipmxinputConnectionStatus", row, std::to_string(connection));
        m_Engine.UpdateVar("ipmxinputContinuityStatus", row, std::to_string(continuity));
    }
}

// A single task serves the whole input, because SendGratuitousArp goes through each entry itself.
// Calling this for a second row merely restarts the period.
void IpmxInputSource::SubscribeAll()
{
    // One announcement task per input: the one it replaces must not run on.
    m_ArpEvent.Cancel();
    m_ArpEvent = m_Schedule.AddEvent(ZQ::CFunctor<void()>(this, &IpmxInputSource::SendGratuitousArp), ARP_PERIOD_MS,
                                     true);
}

void IpmxInputSource::UnsubscribeAll()
{
    m_ArpEvent.Cancel();
}

// Announces the unit's address so that switches and neighbours keep its MAC known while streams
// are received.
void IpmxInputSource::SendGratuitousArp()
{
    std::vector<IpConfig_t> announced;
    {
        ZQ::CAutoLock g(m_Mutex);
        for (const auto& entry : m_StreamConfig) {
            const IpConfig_t& applied = entry.second.applied;
            // Leaves out entries that are off or whose interface lacks an address, a name or a
            // valid MAC; there is nothing usable to announce for them.
            if (applied.state == ENABLE_ON && !applied.interfaceIp.IsEmpty() && !applied.interfaceName.empty() &&
                applied.interfaceMac.IsValid())
                announced.push_back(applied);
        }
    }
    // Sent from the copies, after the lock is released, so that slow network output does not hold
    // up HandleVars or UpdateRx.
    for (const IpConfig_t& cfg : announced)
        Dlv::SendGratuitousArp(cfg.interfaceIp, cfg.interfaceName, cfg.interfaceMac);
}

std::string IpmxInputSource::ReadText(const std::string& label, const TRM::COid& inst)
{
    return IpmxNetwork::ReadText(m_Engine, label, inst);
}

// Overwrites the three outputs with whatever the lookup returned and reports true in each case, so
// the result does not tell whether an interface was found.
bool IpmxInputSource::GetNetworkInterfaceInfo(NetworkConnector_e connector, uint32_t vlanId, std::string& name,
                                              ZQ::CIpAddress& ip, ZQ::CMacAddress& mac)
{
    const IpmxNetwork::Interface_t found = IpmxNetwork::GetNetworkInterfaceInfo(m_Engine, connector, vlanId);
    name = found.name;
    ip = found.ip;
    mac = found.mac;
    return true;
}

void IpmxInputSource::GetNetworkInterface(const std::string& inst, std::string& name, ZQ::CIpAddress& ip,
                                          ZQ::CIpAddress& mask, ZQ::CIpAddress& gateway, LinkStatus_e& link,
                                          ZQ::CMacAddress& mac)
{
    const TRM::COid oid(inst);
    // Type 1 refers to a row of the adapter variables, type 2 to one of the VLAN adapter
    // variables; the reference instance names that row.
    const uint32_t type = ToNumber(ReadText("networkinterfaceType", oid));
    const TRM::COid ref(ReadText("networkinterfaceRefInst", oid));
    const char* prefix = type == 1 ? "networkadapter" : type == 2 ? "networkadaptervlan" : nullptr;
    // For another type the outputs stay untouched. HandleNetworkInterfaceChange depends on this
    // and takes an empty name as "no interface".
    if (!prefix)
        return;
    // The variable names are put together from prefix and suffix: type 2 reads its address from
    // "networkadaptervlanIpAddress".
    const std::string p(prefix);
    name = ReadText(p + "Name", ref);
    ip = ZQ::CIpAddress(ReadText(p + "IpAddress", ref));
    mask = ZQ::CIpAddress(ReadText(p + "SubnetMask", ref));
    gateway = ZQ::CIpAddress(ReadText(p + "Gateway", ref));
    // Link status and MAC are looked up by interface name, so the name has to be read first.
    link = static_cast<LinkStatus_e>(TRM::CNetworkInterface::GetInterfaceLinkStatus(name));
    mac = ZQ::CMacAddress(TRM::CNetworkInterface::GetInterfaceMacAddress(name));
    m_Logger.debug("%s::%s, ifname %s, source ip %s, ip mask %s, gw %s, link status %d, mac address %s.",
                   "IpmxInputSource", "GetNetworkInterface", name.c_str(), ip.ToString().c_str(),
                   mask.ToString().c_str(), gateway.ToString().c_str(), static_cast<int>(link),
                   mac.ToString().c_str());
}

// Carries a changed interface address into the pending configurations. HandleEvent then sets
// m_Changed, and at the next commit SameSetUp sees the new address, which leads to a new
// programming.
void IpmxInputSource::HandleNetworkInterfaceChange(const TRM::COid& inst, const std::string&)
{
    std::string name;
    ZQ::CIpAddress ip, mask, gateway;
    LinkStatus_e link = LINK_STATUS_NONE;
    ZQ::CMacAddress mac;
    GetNetworkInterface(inst.OidStr(), name, ip, mask, gateway, link, mac);
    if (name.empty())
        return;
    ZQ::CAutoLock g(m_Mutex);
    // Goes through the whole map, since several channels can share one interface.
    for (auto& entry : m_StreamConfig) {
        if (entry.second.pending.interfaceName == name) {
            entry.second.pending.interfaceIp = ip;
            entry.second.changed = true;
        }
    }
}
