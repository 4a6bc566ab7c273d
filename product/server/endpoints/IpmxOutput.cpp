// Stream rows, transmit entries, unicast receiver monitors and status of an
// IPMX output.

#include "endpoints/IpmxOutput.h"

#include "common/CommonInterface.h"
#include "endpoints/IpmxNetwork.h"
#include "endpoints/IpmxStreamRows.h"
#include "hal/IpFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <set>
#include <vector>

namespace {

const char* const USER = "trm.server";
const char* const LIST = "IpmxOutput";

// Passes 0 as the fallback, so an empty value, which is what a missing variable reads as, counts
// as 0.
uint32_t ToNumber(const std::string& text)
{
    return TRM::TextToNumber<uint32_t>(text, 0);
}

} // namespace

// The order matters: monitors first, then rows, then the entries read from those rows, and only
// then the first programming, which uses all of them. Rows and entries are built in every unit
// mode, while subscriptions and programming exist only in transmitter mode.
IpmxOutput::IpmxOutput(TRM::CTrmServer& server, const TRM::COid& instance, ZQ::CSchedule& schedule, IpFpgaHal& ip,
                       const ReceiverMonitor::Lookup& lookup, ZQ::IClock* monitorClock)
    : m_Server(server),
      m_Engine(server.GetDataEngine()),
      m_Schedule(schedule),
      m_Instance(instance),
      m_Index(static_cast<uint8_t>(instance.GetDigitL(0) - 1u)),
      m_Ip(ip),
      m_Logger(log4cpp::Category::getInstance("qrl.IpmxOutput" + instance.OidStr()))
{
    m_Server.RegTrmEventHandler(this);
    m_UnitMode = CommonInterface::GetUnitMode(m_Engine, m_Logger);

    for (uint8_t t = 1; t <= 3; ++t) {
        // Path 2 gets a monitor too although none is ever started for it: UpdateTx looks up the
        // monitor of every changed unicast row with at(), which throws when the entry is absent.
        for (uint8_t p = 1; p <= 2; ++p) {
            const unsigned c = IpmxCommon::GetChannelId(t, p);
            ReceiveMonitor_t& entry = m_ReceiveMonitor
                                          .emplace(std::piecewise_construct, std::forward_as_tuple(c),
                                                   std::forward_as_tuple(lookup, monitorClock))
                                          .first->second;
            entry.config.foundPeriodMs = FOUND_PERIOD_MS;
            entry.config.searchPeriodMs = SEARCH_PERIOD_MS;
            // The channel id given here comes back as the second argument of the notification,
            // which is how one method serves all the monitors.
            entry.monitor.Subscribe(
                ReceiverMonitor::Notification(this, &IpmxOutput::UpdateIpmxPathDstMacAddress), c);
        }
    }

    BuildDataGroup();
    UpdateVars();
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        // Subscribed before the first programming, so that an address or `outputState` change
        // arriving from now on leads to another pass.
        m_Engine.Subscribe("networkadapterIpAddress", this, ".%");
        m_Engine.Subscribe("outputState", this, ".0");
        UpdateTx(true);
    }
}

IpmxOutput::~IpmxOutput()
{
    // No callback of the engine after this, then no report of a monitor
    // (Unsubscribe waits for one in progress), then no re-programming a
    // report posted, then no lookups.
    m_Engine.UnregHandler(this);
    if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
        m_Engine.Unsubscribe("networkadapterIpAddress", this, ".%");
        m_Engine.Unsubscribe("outputState", this, ".0");
    }
    for (auto& entry : m_ReceiveMonitor)
        entry.second.monitor.Unsubscribe(
            ReceiverMonitor::Notification(this, &IpmxOutput::UpdateIpmxPathDstMacAddress), 0);
    m_Posted.CancelAll();
    for (auto& entry : m_ReceiveMonitor)
        entry.second.monitor.Stop();
    ZQ::CSchedule::CEvent status;
    {
        // The handle is taken out under the lock but cancelled after it is released, because a
        // running UpdateStatus may be waiting for this mutex.
        ZQ::CAutoLock g(m_Mutex);
        status = m_StatusEvent;
        m_StatusEvent.Release();
    }
    status.Cancel();
}

std::map<unsigned, IpmxOutput::StreamConfig_t> IpmxOutput::GetStreamConfig() const
{
    ZQ::CAutoLock g(m_Mutex);
    return m_StreamConfig;
}

unsigned IpmxOutput::ChannelIdOf(const TRM::COid& inst) const
{
    return IpmxStreamRows::ChannelIdOf(m_Instance, inst);
}

TRM::COid IpmxOutput::RowInstance(unsigned channelId) const
{
    return IpmxStreamRows::RowInstance(m_Instance, channelId);
}

void IpmxOutput::BuildDataGroup()
{
    m_Engine.CreateList(LIST, m_Instance, this);
    InsertRow(IpmxCommon::IPMX_TYPE_VIDEO);
    InsertRow(IpmxCommon::IPMX_TYPE_AUDIO);
    InsertRow(IpmxCommon::IPMX_TYPE_DATA);
}

void IpmxOutput::InsertRow(IpmxCommon::IpmxType_e type)
{
    IpmxStreamRows::InsertRows(m_Engine, LIST, m_Instance, m_Instance, type, "ipmxoutput",
                               "ipmxoutputDestinationIpAddress");
}

// Fills everything that follows from connector and VLAN id, so both must be set before the call.
// Destination fields and ports are left alone.
void IpmxOutput::ReadInterface(IpConfig_t& cfg)
{
    const IpmxNetwork::Interface_t found = IpmxNetwork::GetNetworkInterfaceInfo(m_Engine, cfg.connector, cfg.vlanId);
    cfg.interfaceName = found.name;
    cfg.interfaceIp = found.ip;
    cfg.subnetMask = found.mask;
    cfg.gateway = found.gateway;
    cfg.sourceMac = found.mac;
    // `nicOid` is what HandleEvent compares with the instance of an address change. The VLAN id is
    // part of it: adapter row .3 with VLAN 20 gives .3.20, so a change of the adapter's own
    // address does not touch a stream on that VLAN.
    cfg.nicOid = IpmxNetwork::GetNetworkConnectNicOid(m_Engine, cfg.connector).OidStr();
    if (cfg.vlanId != 0)
        cfg.nicOid += "." + std::to_string(cfg.vlanId);
    cfg.sourceIp = cfg.interfaceIp;
}

// Builds the stream entries from the rows in the engine. They are collected in a local map and
// moved in under the lock, so the mutex is not held while the engine is read.
void IpmxOutput::UpdateVars()
{
    const std::string rows = m_Instance.OidStr() + ".%";
    m_Logger.debug("%s inst %s", "UpdateVars", m_Instance.OidStr().c_str());
    const char* const labels[] = {"ipmxoutputState",
                                  "ipmxoutputConnector",
                                  "ipmxoutputStreamMode",
                                  "ipmxoutputDestinationIpAddress",
                                  "ipmxoutputDestinationPort",
                                  "ipmxoutputVlanId"};
    std::vector<std::string> patterns;
    for (const char* label : labels)
        patterns.push_back(label + rows);
    // One request fetches the columns of all rows of this output; `text` then picks single cells
    // out of the result by label and row instance.
    const TRM::CParam tables = m_Engine.GetVars(USER, patterns).GetValue();
    auto text = [&](const char* label, const std::string& inst) { return tables[label][inst].ToString(""); };

    std::map<unsigned, StreamConfig_t> entries;
    for (const std::string& inst : tables["ipmxoutputState"].GetMemberNames()) {
        const unsigned c = ChannelIdOf(TRM::COid(inst));
        // Id 0 marks an instance that is no stream of this output. No entry ever gets key 0, which
        // HandleVars relies on to ignore such instances.
        if (c == 0)
            continue;
        IpConfig_t pending;
        pending.setting = ToNumber(text("ipmxoutputState", inst));
        pending.connector = static_cast<NetworkConnector_e>(ToNumber(text("ipmxoutputConnector", inst)));
        pending.streamMode = ToNumber(text("ipmxoutputStreamMode", inst));
        pending.destinationIp = ZQ::CIpAddress(text("ipmxoutputDestinationIpAddress", inst));
        pending.destinationPort = static_cast<uint16_t>(ToNumber(text("ipmxoutputDestinationPort", inst)));
        pending.vlanId = ToNumber(text("ipmxoutputVlanId", inst));
        ReadInterface(pending);
        pending.sourcePort = SOURCE_PORT;
        StreamConfig_t& entry = entries[c];
        entry.pending = pending;
        // The default set stands for "nothing programmed yet": its connector is the none value, so
        // the first pass does not try to clear an old entry.
        entry.applied = IpConfig_t();
        entry.changed = true;
    }
    {
        ZQ::CAutoLock g(m_Mutex);
        m_StreamConfig = std::move(entries);
    }
    if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        m_OutputState = ToNumber(m_Engine.GetVar(USER, "outputState", TRM::COid(0)).GetValue().ToString(""));
}

// Only notes the new value in the pending set. The hardware follows when the transaction is
// committed, so several changes in one transaction lead to a single programming pass.
void IpmxOutput::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    HandleVars(op.GetLabel(), op.GetInst(), op.GetValueText());
    op.MarkExecuted();
}

void IpmxOutput::HandleVars(const std::string& label, const TRM::COid& inst, const std::string& value)
{
    // Held to the end, since the entry found below is edited in place and a pass posted by a
    // monitor may run on the schedule at the same time.
    ZQ::CAutoLock g(m_Mutex);
    m_Logger.debug("%s label %s inst %s value %s", "HandleVars", label.c_str(), inst.OidStr().c_str(),
                   value.c_str());
    auto found = m_StreamConfig.find(ChannelIdOf(inst));
    if (found == m_StreamConfig.end())
        return;
    IpConfig_t& pending = found->second.pending;
    if (label == "ipmxoutputState") {
        pending.setting = ToNumber(value);
    } else if (label == "ipmxoutputConnector" || label == "ipmxoutputVlanId") {
        if (label == "ipmxoutputConnector")
            pending.connector = static_cast<NetworkConnector_e>(ToNumber(value));
        else
            pending.vlanId = ToNumber(value);
        // Name, addresses, MAC and `nicOid` all depend on connector and VLAN id, so a change of
        // either reads the whole interface again.
        ReadInterface(pending);
    } else if (label == "ipmxoutputStreamMode") {
        pending.streamMode = ToNumber(value);
    } else if (label == "ipmxoutputDestinationIpAddress") {
        pending.destinationIp = ZQ::CIpAddress(value);
        // The old MAC belongs to the previous receiver. Until UpdateTx derives a multicast MAC or
        // a monitor reports a new one, the MAC stays invalid and SetIpTxChannel writes a cleared
        // entry.
        pending.destinationMac = ZQ::CMacAddress();
    } else if (label == "ipmxoutputDestinationPort") {
        pending.destinationPort = static_cast<uint16_t>(ToNumber(value));
    } else {
        // Other labels leave both flags alone and cause no programming.
        return;
    }
    // Both flags are needed: `m_Changed` lets UpdateTx start a pass, and the entry's own flag
    // selects the stream within it.
    found->second.changed = true;
    m_Changed = true;
}

// The commit is the point where all values of a transaction are in the pending sets. Commits that
// touched no stream of this output end here without taking the lock.
void IpmxOutput::HandleTrmEvent(TrmEvent_e event)
{
    if (m_UnitMode == UNIT_MODE_TRANSMITTER && event == TRM_EVENT_TXN_COMMITTED && m_Changed)
        UpdateTx(false);
}

void IpmxOutput::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                             const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s inst %s oldVal %s newVal %s", "HandleEvent", label.c_str(), inst.OidStr().c_str(),
                   oldVal.c_str(), newVal.c_str());
    if (label == "networkadapterIpAddress") {
        bool matched = false;
        {
            // Confined to this block: UpdateTx takes the mutex itself and must cancel the old
            // status event without it, so it may not be called with the lock held.
            ZQ::CAutoLock g(m_Mutex);
            for (auto& entry : m_StreamConfig) {
                IpConfig_t& pending = entry.second.pending;
                // Several streams can use the same adapter, so the loop goes on after a match and
                // one event may mark more than one entry.
                if (pending.nicOid != inst.OidStr())
                    continue;
                pending.interfaceIp = pending.sourceIp = ZQ::CIpAddress(newVal);
                entry.second.changed = true;
                matched = true;
            }
        }
        if (matched && m_UnitMode == UNIT_MODE_TRANSMITTER) {
            m_Changed = true;
            UpdateTx(false);
        }
    } else if (label == "outputState") {
        m_OutputState = ToNumber(newVal);
        {
            ZQ::CAutoLock g(m_Mutex);
            // Marked one by one because UpdateTx skips unmarked entries even when it is forced.
            for (auto& entry : m_StreamConfig)
                entry.second.changed = true;
        }
        if (m_UnitMode == UNIT_MODE_TRANSMITTER) {
            m_Changed = true;
            UpdateTx(true);
        }
    }
}

// Called by a receiver monitor with the MAC it resolved, or with an invalid one when the receiver
// is lost. It stores the MAC and posts a pass without touching the stream entries, so it never
// needs `m_Mutex`.
void IpmxOutput::UpdateIpmxPathDstMacAddress(const ZQ::CMacAddress& mac, unsigned channelId)
{
    const std::string type = IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(channelId));
    const std::string path = IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(channelId));
    if (!mac.IsValid()) {
        // The channel keeps sending to the last MAC.
        m_Logger.error("%s(): ipmxType %s, pathChannel %s Lost Unicast Receiver.", "UpdateIpmxPathDstMacAddress",
                       type.c_str(), path.c_str());
        return;
    }
    m_Logger.info("%s(): ipmxType %s, pathChannel %s Got new Unicast Receiver IP address %s.",
                  "UpdateIpmxPathDstMacAddress", type.c_str(), path.c_str(), mac.ToString().c_str());
    {
        std::lock_guard<std::mutex> g(m_ReportLock);
        // A newer report replaces one not yet taken, so a pass sees only the latest MAC of a
        // channel.
        m_Reports[channelId] = mac;
    }
    // Re-programmed on the shared schedule: "IpmxOutput" may be held by a
    // thread that waits for this very lookup to end.
    m_Posted.Add(m_Schedule.AddEvent(ZQ::CFunctor<void()>(this, &IpmxOutput::UpdateTxPosted), 0, false));
}

void IpmxOutput::UpdateTxPosted()
{
    UpdateTx(false);
}

// Moves the MACs reported by the monitors into the pending sets and returns the channels that
// accepted one. The caller must hold `m_Mutex`, as the entries are changed here.
std::set<unsigned> IpmxOutput::TakeReports()
{
    std::set<unsigned> taken;
    std::map<unsigned, ZQ::CMacAddress> reports;
    {
        std::lock_guard<std::mutex> g(m_ReportLock);
        // Swapped out so that `m_ReportLock` is held only briefly. Where both locks are taken, it
        // always comes after `m_Mutex`; keep that order.
        reports.swap(m_Reports);
    }
    for (const auto& report : reports) {
        auto entry = m_StreamConfig.find(report.first);
        if (entry == m_StreamConfig.end())
            continue;
        IpConfig_t& pending = entry->second.pending;
        // This is the look-up target as UpdateTx last set it. If a destination edit is pending but
        // not yet programmed, the target still names the old receiver, the comparison fails and
        // the old receiver's MAC is not used for the new one.
        const ReceiverMonitor::ReceiverMonitorConfig_t& looked = m_ReceiveMonitor.at(report.first).config;
        // A report for a receiver the stream no longer sends to is dropped:
        // its monitor is re-configured with this re-programming.
        if (pending.destinationIp.IsMulticast() || looked.interfaceName != pending.interfaceName ||
            looked.receiverIp !=
                GetTransmitDstAddress(pending.interfaceIp, pending.subnetMask, pending.gateway, pending.destinationIp))
            continue;
        pending.destinationMac = report.second;
        entry->second.changed = true;
        // Lets the pass that called this get past its early return, even when no variable has
        // changed.
        m_Changed = true;
        taken.insert(report.first);
    }
    return taken;
}

// Brings the hardware in line with the pending sets. Each marked entry is compared with its
// applied set and written only when they differ or the pass is forced. Monitors are stopped and
// restarted around the write, and the status event is renewed at the end.
void IpmxOutput::UpdateTx(bool force)
{
    ZQ::CSchedule::CEvent oldStatus;
    {
        ZQ::CAutoLock g(m_Mutex);
        m_Logger.debug("%s()", "UpdateTx");
        // Must come before the check below, since an accepted report may be the only reason for
        // this pass.
        const std::set<unsigned> reported = TakeReports();
        if (!force && !m_Changed)
            return;
        // Cleared before the work starts. HandleEvent sets the flag without holding the lock, so a
        // change flagged during the pass survives and leads to another one.
        m_Changed = false;
        oldStatus = m_StatusEvent;
        m_StatusEvent.Release();
        for (auto& item : m_StreamConfig) {
            const unsigned c = item.first;
            StreamConfig_t& entry = item.second;
            if (!entry.changed)
                continue;
            const IpmxCommon::IpmxType_e type = IpmxCommon::GetIpmxTypeByChannelId(c);
            const IpmxCommon::PathChannel_e path = IpmxCommon::GetPathChnByChannelId(c);
            IpConfig_t& applied = entry.applied;
            IpConfig_t& pending = entry.pending;
            // A row switched off sends nothing, whatever `outputState` says.
            pending.state = pending.setting == ENABLE_ON ? m_OutputState.load() : uint32_t(ENABLE_OFF);

            // A port change clears the old entry, when one was written (the
            // value-initialised set of the first programming wrote none).
            const bool portChanged = applied.connector != pending.connector;
            const bool stopOld = portChanged && applied.connector != NETWORK_CONNECTOR_NONE;
            bool differs = portChanged || pending.state != applied.state;
            differs = differs || applied.streamMode != pending.streamMode ||
                      applied.destinationIp != pending.destinationIp ||
                      applied.destinationPort != pending.destinationPort || applied.sourceIp != pending.sourceIp ||
                      applied.sourcePort != pending.sourcePort || applied.sourceMac != pending.sourceMac;

            if (pending.destinationIp.IsMulticast()) {
                m_Logger.debug("%s() destip is multicast", "UpdateTx");
                // A multicast MAC follows from the address alone, so no look-up is needed and the
                // stream can be programmed completely in this pass.
                pending.destinationMac = GetMulticastMacAddress(pending.destinationIp);
            } else {
                // Only prepares the monitor's configuration. A running monitor keeps the old one
                // until StartReceiverMonitor hands this over.
                ReceiverMonitor::ReceiverMonitorConfig_t& looked = m_ReceiveMonitor.at(c).config;
                looked.interfaceName = pending.interfaceName;
                looked.receiverIp =
                    GetTransmitDstAddress(pending.interfaceIp, pending.subnetMask, pending.gateway, pending.destinationIp);
            }
            differs = differs || applied.vlanId != pending.vlanId || applied.interfaceName != pending.interfaceName ||
                      applied.interfaceIp != pending.interfaceIp || applied.subnetMask != pending.subnetMask ||
                      applied.gateway != pending.gateway;
            // Only the MAC its own monitor just found: the monitor goes on as
            // it is (a restart would forget the MAC it reported and never
            // report its loss).
            const bool foundOnly = !differs && !force && reported.count(c) != 0;
            // Compared last on purpose: `foundOnly` has to be worked out while `differs` still
            // covers everything except the destination MAC.
            differs = differs || applied.destinationMac != pending.destinationMac;

            if (path == IpmxCommon::PATH_CHANNEL_2) {
                IsConfigSupported(path);
                // Path 2 is only recorded as applied, with a warning logged; neither hardware nor
                // monitor is touched.
                applied = pending;
            } else if (differs || force) {
                if (!foundOnly) {
                    // Must run before `applied` is overwritten, because it decides by the applied
                    // destination whether a monitor is to be stopped.
                    StopReceiverMonitor(c);
                    // What the stopped monitor reported last was for the old set-up.
                    std::lock_guard<std::mutex> r(m_ReportLock);
                    m_Reports.erase(c);
                }
                if (stopOld)
                    StopIpTxChannel(type, path, applied);
                // From here on `applied` is the new set, which both SetIpTxChannel and
                // StartReceiverMonitor work from.
                applied = pending;
                SetIpTxChannel(type, path, applied);
                if (!foundOnly)
                    StartReceiverMonitor(c);
            } else {
                // Nothing that is compared has changed, but fields outside the comparison, such as
                // `setting` and `nicOid`, are still taken over.
                applied = pending;
            }
            entry.changed = false;
        }
        // Added again by every pass that gets this far, so status reading starts afresh after each
        // programming. The forced pass of the constructor starts it for the first time.
        m_StatusEvent =
            m_Schedule.AddEvent(ZQ::CFunctor<void()>(this, &IpmxOutput::UpdateStatus), STATUS_PERIOD_MS, true);
    }
    // Outside the lock: a status pass in progress may be waiting for it.
    oldStatus.Cancel();
}

// Here for its log message: UpdateTx ignores the result and branches on the path itself.
bool IpmxOutput::IsConfigSupported(IpmxCommon::PathChannel_e path) const
{
    if (path != IpmxCommon::PATH_CHANNEL_2)
        return true;
    m_Logger.warn("%s(): pathChannel %s is unsupported", "IsConfigSupported",
                  IpmxCommon::GetPathChannelLabel(path).c_str());
    return false;
}

// The gate of both channel methods: true for path 1 alone, with the reason for a refusal logged at
// debug level.
bool IpmxOutput::CheckPath(const char* caller, IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path)
{
    const std::string typeLabel = IpmxCommon::GetIpmxTypeLabel(type);
    const std::string pathLabel = IpmxCommon::GetPathChannelLabel(path);
    m_Logger.info("%s(): config ipmxType %s, pathChannel %s", caller, typeLabel.c_str(), pathLabel.c_str());
    if (path == IpmxCommon::PATH_CHANNEL_2)
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is unsupported", caller, typeLabel.c_str(),
                       pathLabel.c_str());
    else if (path == IpmxCommon::PATH_CHANNEL_UNKNOWN)
        m_Logger.debug("%s(): ipmxType %s, pathChannel %s is invalid", caller, typeLabel.c_str(), pathLabel.c_str());
    return path == IpmxCommon::PATH_CHANNEL_1;
}

// Writes all words of one transmit entry. Port and VLAN id are separate arguments because a
// cleared entry has no set-up to take them from.
void IpmxOutput::WriteTxEntry(unsigned channel, NetworkConnector_e nic, const IpConfig_t* cfg, unsigned tos,
                              uint32_t vlanId)
{
    // Without a set-up: the entry cleared (the VLAN word kept).
    const IpConfig_t none;
    const IpConfig_t& set = cfg ? *cfg : none;
    // Only a real set-up without a source address gets the connector's default. A cleared entry
    // keeps the empty source of the default set.
    const ZQ::CIpAddress source =
        cfg && set.sourceIp.IsEmpty() ? GetDefaultIpAddress(set.connector) : set.sourceIp;
    m_Ip.SetTxSourceIp(nic, channel, source, 4, cfg ? tos : 0);
    m_Ip.SetTxSourcePortAndMac(nic, channel, set.sourcePort, set.sourceMac);
    m_Ip.SetTxDestinationIp(nic, channel, set.destinationIp, vlanId);
    m_Ip.SetTxDestinationPortAndMac(nic, channel, set.destinationPort, set.destinationMac);
}

void IpmxOutput::SetIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg)
{
    if (!CheckPath("SetIpTxChannel", type, path))
        return;
    const unsigned channel = IpmxCommon::GetFpgaRtpChannel(m_Index, type);
    // The MAC is required as well as the state: a unicast stream whose receiver is not yet
    // resolved has its entry cleared, and the pass that follows the monitor's report writes the
    // full one.
    if (cfg.state == ENABLE_ON && cfg.destinationMac.IsValid()) {
        // Only the first output (index 0) marks its packets; the others keep 0. Read as an IP TOS
        // byte, whose upper six bits are the DSCP, 0x90 gives 36 for video and data, and 0x88
        // gives 34 for audio.
        unsigned tos = 0;
        if (m_Index == 0 && (type == IpmxCommon::IPMX_TYPE_VIDEO || type == IpmxCommon::IPMX_TYPE_DATA))
            tos = 0x90;
        else if (m_Index == 0 && type == IpmxCommon::IPMX_TYPE_AUDIO)
            tos = 0x88;
        WriteTxEntry(channel, cfg.connector, &cfg, tos, cfg.vlanId);
    } else {
        WriteTxEntry(channel, cfg.connector, nullptr, 0, cfg.vlanId);
    }
    // These two calls name neither port nor channel. They repeat the same constants at every
    // programming, also when the entry was just cleared.
    m_Ip.SetTxRtpSsrc(RTP_SSRC);
    m_Ip.SetTxRtpMaxBitrate(PACING_FIRST_RATE, PACING_SECOND_RATE);
}

// Must be given the set-up that was applied before: its connector and VLAN id say which entry to
// clear.
void IpmxOutput::StopIpTxChannel(IpmxCommon::IpmxType_e type, IpmxCommon::PathChannel_e path, const IpConfig_t& cfg)
{
    if (!CheckPath("StopIpTxChannel", type, path))
        return;
    WriteTxEntry(IpmxCommon::GetFpgaRtpChannel(m_Index, type), cfg.connector, nullptr, 0, cfg.vlanId);
}

// Expects the new set to be in `applied` already. The stream's state is not looked at, so a
// unicast receiver is also looked up while the stream is switched off.
void IpmxOutput::StartReceiverMonitor(unsigned channelId)
{
    if (!m_StreamConfig.at(channelId).applied.destinationIp.IsUnicast())
        return;
    m_Logger.debug("%s ipmxType %s, pathChannel %s is unicast", "StartReceiverMonitor",
                   IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(channelId)).c_str(),
                   IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(channelId)).c_str());
    ReceiveMonitor_t& entry = m_ReceiveMonitor.at(channelId);
    // Hands over the interface and receiver that UpdateTx prepared, so it has to come before the
    // start.
    entry.monitor.Configure(entry.config);
    entry.monitor.Start();
}

void IpmxOutput::StopReceiverMonitor(unsigned channelId)
{
    // Here `applied` must still be the old set. A change from unicast to multicast would otherwise
    // leave the old monitor running.
    if (!m_StreamConfig.at(channelId).applied.destinationIp.IsUnicast())
        return;
    m_Logger.debug("%s ipmxType %s, pathChannel %s is unicast", "StopReceiverMonitor",
                   IpmxCommon::GetIpmxTypeLabel(IpmxCommon::GetIpmxTypeByChannelId(channelId)).c_str(),
                   IpmxCommon::GetPathChannelLabel(IpmxCommon::GetPathChnByChannelId(channelId)).c_str());
    m_ReceiveMonitor.at(channelId).monitor.Stop();
}

// Runs periodically on the schedule. The connectors are copied under the lock and the hardware and
// the engine are used after its release, so a slow status read does not hold up a programming
// pass.
void IpmxOutput::UpdateStatus()
{
    std::map<unsigned, NetworkConnector_e> connectors;
    {
        ZQ::CAutoLock g(m_Mutex);
        for (const auto& entry : m_StreamConfig)
            if (IpmxCommon::GetPathChnByChannelId(entry.first) == IpmxCommon::PATH_CHANNEL_1)
                connectors[entry.first] = entry.second.applied.connector;
    }
    for (const auto& entry : connectors) {
        const unsigned channel =
            IpmxCommon::GetFpgaRtpChannel(m_Index, IpmxCommon::GetIpmxTypeByChannelId(entry.first));
        const unsigned status = m_Ip.GetTxConnectionStatus(entry.second, channel);
        m_Engine.UpdateVar("ipmxoutputConnectionStatus", RowInstance(entry.first), std::to_string(status));
    }
}

// Picks the address whose MAC the frames need: the receiver itself on the own subnet, otherwise
// the gateway. With a 24-bit mask, an interface on 10.0.1 and a destination on 10.0.2 differ in
// the network part and give the gateway.
ZQ::CIpAddress IpmxOutput::GetTransmitDstAddress(const ZQ::CIpAddress& ip, const ZQ::CIpAddress& mask,
                                                 const ZQ::CIpAddress& gateway, const ZQ::CIpAddress& destination)
{
    // Without an address, mask or destination the subnets cannot be compared, so the destination
    // is returned unchanged.
    if (ip.IsEmpty() || mask.IsEmpty() || destination.IsEmpty())
        return destination;
    if (ip.GetCidrNotation(mask) != destination.GetCidrNotation(mask))
        return gateway;
    return destination;
}

// Maps the low 23 bits of an IPv4 group to the fixed prefix 01:00:5e, as Ethernet multicast
// requires. A second octet of 129 loses its top bit and becomes 0x01, so groups that differ only
// in the upper bits share one MAC.
ZQ::CMacAddress IpmxOutput::GetMulticastMacAddress(const ZQ::CIpAddress& ip)
{
    const uint8_t bytes[6] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(ip.GetOctet(1) & 0x7f), ip.GetOctet(2),
                              ip.GetOctet(3)};
    const ZQ::CMacAddress mac(bytes);
    log4cpp::Category::getInstance("qrl.IpmxOutput")
        .debug("%s()%d: MAC address %s", "GetMulticastMacAddress", __LINE__, mac.ToString().c_str());
    return mac;
}

// The source address for a stream whose interface has none, one per connector. It is empty for a
// connector that is not a usable port.
ZQ::CIpAddress IpmxOutput::GetDefaultIpAddress(NetworkConnector_e connector) const
{
    // Switched as a plain number so that value 4 can be a case without an enumerator of its own.
    switch (static_cast<uint32_t>(connector)) {
    case NETWORK_CONNECTOR_ETH0:
        return ZQ::CIpAddress("192.168.1.100");
    case NETWORK_CONNECTOR_ETH1:
        return ZQ::CIpAddress("192.168.2.100");
    case NETWORK_CONNECTOR_ETH2:
        return ZQ::CIpAddress("192.168.3.100");
    case NETWORK_CONNECTOR_NONE:
    case 4:
        m_Logger.error("%s()%d: Invalid connector", "GetDefaultIpAddress", __LINE__);
        return ZQ::CIpAddress();
    // The same empty address as for the invalid connectors above, but without an error in the log.
    default:
        return ZQ::CIpAddress();
    }
}
