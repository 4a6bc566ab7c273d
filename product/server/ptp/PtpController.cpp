/*
 * Keeps the PTP stack in step with the settings stored in the data engine and writes the stack's
 * state back there. HandleEvent turns a changed variable into a new value in m_Settings plus the
 * m_Pending flag, then queues UpdatePtp, which copies both and either restarts the stack or
 * reapplies values to it. UpdateStatus polls lock and offset on the same schedule, so it does not
 * overlap a restart. Master reports arrive on the stack's own thread through VelmoraMasterCb and
 * become table rows and m_RefClock, which UpdateStatus later publishes. These paths cross threads,
 * hence the separate mutexes.
 */
#include "ptp/PtpController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "endpoints/IpmxNetwork.h"
#include "hal/FpgaMemAdapter.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <utility>

namespace {

const char* const GROUP = "Ptp";
const char* const MASTER_LIST = "PtpMaster";

// The followed variables: (label, instance pattern).
const std::pair<const char*, const char*> FOLLOWED[] = {
    {"networkadapterIpAddress", ".%"}, {"networkadapterMacAddress", ".%"}, {"ptpPortConnector", ".1"},
    {"ptpDomain", ".1"},               {"ptpLogAnnounceInterval", ".1"},   {"ptpSyncMode", ".1"},
    {"ptpLogLevel", ".1"},
};

// Modes 1 and 2 let the stack run; with another value UpdatePtp leaves it stopped after a reset
// and ignores address changes.
bool Runs(uint32_t syncMode)
{
    return syncMode == 1 || syncMode == 2;
}

// The result goes to PtpPreciseLock::Reset, which accepts null: a unit that is neither receiver
// nor transmitter has no rule of its own.
const PtpPreciseLock::Rule_t* RuleOf(UnitMode_e mode)
{
    switch (mode) {
    case UNIT_MODE_RECEIVER: return &PtpPreciseLock::VIDEO_SYNC;
    case UNIT_MODE_TRANSMITTER: return &PtpPreciseLock::LOCKED_STATUS;
    default: return nullptr;
    }
}

} // namespace

const std::array<const char*, PtpController::MASTER_FIELDS> PtpController::MASTER_LABELS = {
    "ptpmasterDomainNumber", "ptpmasterSrcIpAddress",  "ptpmasterSrcMacAddress", "ptpmasterPriority1",
    "ptpmasterPriority2",    "ptpmasterClockIdentity", "ptpmasterClockClass",    "ptpmasterClockAccuracy",
    "ptpmasterTimeSource",   "ptpmasterIsSyncMaster",
};

PtpController::PtpController(TRM::CTrmServer& server, ZQ::CSchedule& schedule)
    : PtpController(server, schedule, FpgaMemAdapter::Instance(), nullptr)
{
}

// The CSchedule argument is left unnamed: timed work goes to the private m_Schedule, which is
// built on clock.
PtpController::PtpController(TRM::CTrmServer& server, ZQ::CSchedule&, IMemAdapter& window, ZQ::IClock* clock)
    : m_Logger(log4cpp::Category::getInstance("qrl.ptpController"))
    , m_DataEngine(server.GetDataEngine())
    , m_Schedule(clock)
    , m_Thread(m_DataEngine, "QRL-PtpCtrl", m_Schedule,
               ZQ::CThread::GetPriority())
    , m_Oid(1)
    , m_Control(std::make_unique<PtpControl>(window))
    , m_UnitMode(CommonInterface::GetUnitMode(m_DataEngine, m_Logger))
    , m_PreciseLock(window, m_Logger)
{
    // The group and list exist before the subscriptions, and the master callback is in place
    // before the first start, so masters heard right after it are reported here.
    m_DataEngine.CreateGroup(GROUP, m_Oid, this);
    m_DataEngine.CreateList(MASTER_LIST, m_Oid, this);
    for (const auto& f : FOLLOWED)
        m_DataEngine.Subscribe(f.first, this, f.second);
    m_Control->SubscribeMasterCbFunc(&PtpController::VelmoraMasterCb, this);
    UpdateVars();
    m_Thread.Run();
    // The first start takes the reset path, which does not look at m_Pending; UpdateVars fills
    // m_Settings without raising that flag. It has to run before this so that UpdatePtp copies the
    // stored values.
    SchedulePtp(true);
    m_StatusEvent =
        m_Schedule.AddEvent(ZQ::CSchedule::Task(this, &PtpController::UpdateStatus), STATUS_PERIOD_MS, true);
}

PtpController::~PtpController()
{
    // Events are cut off before the schedule is cancelled: a late one would queue another
    // UpdatePtp, which could start the stack again after the stop below.
    for (const auto& f : FOLLOWED)
        m_DataEngine.Unsubscribe(f.first, this, f.second);
    m_DataEngine.UnregHandler(this);
    m_Thread.Cancel();
    m_StatusEvent.Cancel();
    m_Schedule.CancelAll();
    // The stack is stopped before the control closes it: a close alone is
    // refused while the stack runs, and its thread (which runs the master
    // callback) would outlive the controller. It ends with the close.
    m_Control->StopSynchronization();
    m_Control.reset();
}

TRM::COid PtpController::GetNetworkConnectNicOid(NetworkConnector_e connector) const
{
    return IpmxNetwork::GetNetworkConnectNicOid(m_DataEngine, connector);
}

void PtpController::ReadAddresses(NetworkConnector_e connector, ZQ::CIpAddress& ip, ZQ::CMacAddress& mac) const
{
    const TRM::COid nic = GetNetworkConnectNicOid(connector);
    ip = ZQ::CIpAddress(IpmxNetwork::ReadText(m_DataEngine, "networkadapterIpAddress", nic));
    mac = ZQ::CMacAddress(IpmxNetwork::ReadText(m_DataEngine, "networkadapterMacAddress", nic));
}

// Loads the settings once, at construction. The second arguments for connector, domain, interval
// and sync mode match the defaults in Settings_t. The log level goes straight to the control, as
// it is not part of Settings_t.
void PtpController::UpdateVars()
{
    m_Logger.debug("%s", "UpdateVars");
    auto read = [&](const char* label) { return IpmxNetwork::ReadText(m_DataEngine, label, m_Oid); };
    Settings_t s;
    s.connector = TRM::TextToNumber<NetworkConnector_e>(read("ptpPortConnector"), NETWORK_CONNECTOR_ETH0);
    s.domain = static_cast<uint8_t>(TRM::TextToNumber<uint32_t>(read("ptpDomain"), 127));
    s.interval = static_cast<int8_t>(TRM::TextToNumber<int32_t>(read("ptpLogAnnounceInterval"), 0));
    s.syncMode = TRM::TextToNumber<uint32_t>(read("ptpSyncMode"), 1);
    m_Control->SetVelmoraLogLevel(TRM::TextToNumber<uint32_t>(read("ptpLogLevel"), 3));
    ReadAddresses(s.connector, s.ip, s.mac);
    // The engine has been read by now, so the lock covers just the copy and the master callback is
    // not held up by table lookups.
    std::lock_guard<std::mutex> hold(m_SettingsLock);
    m_Settings = s;
}

// Queues with no delay and no repeat, which moves the work off the engine's thread. The flag is
// captured by value because the caller has returned by the time the task runs.
void PtpController::SchedulePtp(bool reset)
{
    m_Schedule.AddEvent(ZQ::CSchedule::Task([this, reset] { UpdatePtp(reset); }), 0, false);
}

void PtpController::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                                const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // A new log level needs neither a restart nor an update, so it bypasses m_Settings and
    // m_Pending.
    if (label == "ptpLogLevel") {
        m_Control->SetVelmoraLogLevel(TRM::TextToNumber<uint32_t>(newVal, 0));
        return;
    }
    // The adapter row is looked up before the lock: the table may change.
    const bool address = label == "networkadapterIpAddress" || label == "networkadapterMacAddress";
    NetworkConnector_e connector = NETWORK_CONNECTOR_NONE;
    if (address) {
        {
            std::lock_guard<std::mutex> hold(m_SettingsLock);
            connector = m_Settings.connector;
        }
        // Address changes of adapters other than the one PTP uses end here.
        if (inst != GetNetworkConnectNicOid(connector))
            return;
    }
    ZQ::CIpAddress ip;
    ZQ::CMacAddress mac;
    const auto newConnector = TRM::TextToNumber<NetworkConnector_e>(newVal, NETWORK_CONNECTOR_NONE);
    // A new connector brings its own addresses. They are read before the lock is taken and stored
    // together with the connector, so UpdatePtp cannot copy the new port with the old port's
    // addresses.
    if (label == "ptpPortConnector" && newConnector != NETWORK_CONNECTOR_NONE)
        ReadAddresses(newConnector, ip, mac);

    bool reset = false;
    bool pending = false;
    {
        std::lock_guard<std::mutex> hold(m_SettingsLock);
        Settings_t& s = m_Settings;
        if (label == "networkadapterIpAddress") {
            const ZQ::CIpAddress value(newVal);
            // The flag is or-ed, not assigned: if an address goes from A to B and back to A before
            // UpdatePtp runs, the second event still differs from B and the flag stays up.
            m_Pending = m_Pending || value != s.ip;
            s.ip = value;
        } else if (label == "networkadapterMacAddress") {
            const ZQ::CMacAddress value(newVal);
            m_Pending = m_Pending || value != s.mac;
            s.mac = value;
        } else if (label == "ptpPortConnector") {
            if (newConnector != NETWORK_CONNECTOR_NONE) {
                m_Pending = m_Pending || newConnector != s.connector;
                s.connector = newConnector;
                s.ip = ip;
                s.mac = mac;
            }
            // The reset follows m_Pending, not just this event's change. An event that repeats the
            // current connector while an address change is still waiting therefore asks for a
            // restart too.
            reset = m_Pending;
        } else if (label == "ptpDomain") {
            const auto value = static_cast<uint8_t>(TRM::TextToNumber<uint32_t>(newVal, 0));
            m_Pending = m_Pending || value != s.domain;
            s.domain = value;
            reset = m_Pending;
        } else if (label == "ptpSyncMode") {
            const auto value = TRM::TextToNumber<uint32_t>(newVal, 0);
            // Zero, which is also the value passed for unusable text, keeps the stored mode. A
            // value such as 3 is stored, and the restart then ends with the stack stopped.
            if (value != 0) {
                m_Pending = m_Pending || value != s.syncMode;
                s.syncMode = value;
            }
            reset = m_Pending;
        } else if (label == "ptpLogAnnounceInterval") {
            const auto value = static_cast<int8_t>(TRM::TextToNumber<int32_t>(newVal, 0));
            m_Pending = m_Pending || value != s.interval;
            s.interval = value;
            reset = m_Pending;
        }
        // Copied under the lock so that the scheduling below can happen outside it.
        pending = m_Pending;
    }
    if (pending)
        SchedulePtp(reset);
}

// With reset, stops the stack and starts it again from the stored settings, whether or not a
// change is pending. Without it, applies domain, interval and addresses to the running stack, and
// only for a pending change. If a domain event and then an address event are queued, the first
// update restarts with both values and the second finds the flag down and returns.
void PtpController::UpdatePtp(bool reset)
{
    m_Logger.debug("%s reset=%d", "UpdatePtp", reset ? 1 : 0);
    Settings_t s;
    bool pending = false;
    {
        // The flag is taken now: a change stored while the stack is being
        // set up raises it again and schedules its own update.
        std::lock_guard<std::mutex> hold(m_SettingsLock);
        s = m_Settings;
        pending = m_Pending;
        m_Pending = false;
    }
    if (reset) {
        // The stop comes before the rows are removed, since a running stack could report a master
        // in between and leave a row behind.
        m_Control->StopSynchronization();
        RemoveMasters();
        // No register keeps telling the FPGA that the stopped stack is locked.
        m_PreciseLock.Reset(RuleOf(m_UnitMode));
        if (!Runs(s.syncMode))
            return;
        // The stack makes its clock identity from the port's MAC when it
        // starts: the addresses go in first.
        m_Control->SetIpAddress(s.ip, s.mac);
        // The interface name and port number go together, eth1 with port 1. Another connector
        // starts nothing, and the stack stays stopped.
        switch (s.connector) {
        case NETWORK_CONNECTOR_ETH0: m_Control->StartSynchronization("eth0", 0); break;
        case NETWORK_CONNECTOR_ETH1: m_Control->StartSynchronization("eth1", 1); break;
        case NETWORK_CONNECTOR_ETH2: m_Control->StartSynchronization("eth2", 2); break;
        default: break;
        }
        m_Control->SetGrandMasterDomain(s.domain);
        m_Control->SetPtpLogAnnounceInterval(s.interval);
        return;
    }
    if (!Runs(s.syncMode) || !pending)
        return;
    m_Control->SetGrandMasterDomain(s.domain);
    m_Control->SetPtpLogAnnounceInterval(s.interval);
    m_Control->SetIpAddress(s.ip, s.mac);
}

void PtpController::RemoveMasters()
{
    // The rows describe the masters the running stack hears. A stopped
    // stack reports none, and its master list goes without a removal being
    // reported; a started one reports each master it hears as new.
    std::lock_guard<std::mutex> hold(m_MirrorLock);
    if (!m_Mirror.empty())
        m_Logger.info("%s: %zu master rows of the stopped stack removed", "RemoveMasters", m_Mirror.size());
    // Rows and mirror are emptied under one lock. A leftover mirror entry would make a later
    // change report be compared with a row that is gone, and its unchanged fields would not be
    // written.
    m_DataEngine.RemoveAllRows(MASTER_LIST, m_Oid);
    m_Mirror.clear();
}

void PtpController::WriteStatus(const char* label, const std::string& text)
{
    m_DataEngine.UpdateVar(label, m_Oid, text);
}

// Runs every STATUS_PERIOD_MS on the private schedule. While unlocked it publishes an empty
// reference clock and zero offsets instead of the last ones; m_RefClock itself keeps its text for
// when the lock returns.
void PtpController::UpdateStatus()
{
    const Lock_e state = m_Control->GetPtpPresence() ? LOCK_LOCKED : LOCK_UNLOCKED;
    WriteStatus("ptpState", TRM::NumberToText(state));
    int32_t seconds = 0;
    int32_t nanoseconds = 0;
    std::string refClock;
    if (state == LOCK_LOCKED) {
        m_Control->GetSampleOffset(seconds, nanoseconds);
        std::lock_guard<std::mutex> hold(m_RefClockLock);
        refClock = m_RefClock;
    }
    WriteStatus("ptpRefClock", refClock);
    // The lock rule gets unlocked samples as well, since that is how it learns of a loss. Other
    // unit modes feed no rule.
    if (m_UnitMode == UNIT_MODE_RECEIVER)
        SetVideoSyncToPtp(state, seconds, nanoseconds);
    else if (m_UnitMode == UNIT_MODE_TRANSMITTER)
        SetPtpLockedStatus(state, seconds, nanoseconds);
    WriteStatus("ptpSampleOffsetS", TRM::NumberToText(seconds));
    WriteStatus("ptpSampleOffsetNS", TRM::NumberToText(nanoseconds));
}

void PtpController::SetVideoSyncToPtp(Lock_e state, int32_t seconds, int32_t nanoseconds)
{
    m_PreciseLock.Sample(PtpPreciseLock::VIDEO_SYNC, state, seconds, nanoseconds);
}

void PtpController::SetPtpLockedStatus(Lock_e state, int32_t seconds, int32_t nanoseconds)
{
    m_PreciseLock.Sample(PtpPreciseLock::LOCKED_STATUS, state, seconds, nanoseconds);
}

void PtpController::SetVideoOutputSyncToPtp(bool on)
{
    m_PreciseLock.SetVideoOutputSync(on);
}

// Walks from the top byte down, shifting by 56, 48 and so on to 0: 0x001122FFFE334455 becomes
// "00-11-22-FF-FE-33-44-55".
std::string PtpController::GetTranslateClockIdentity(uint64_t clockIdentity)
{
    std::string text;
    for (int shift = 56; shift >= 0; shift -= 8) {
        // Two digits and the terminator; the mask to 0xff keeps the number from needing more.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", unsigned((clockIdentity >> shift) & 0xff));
        if (!text.empty())
            text += '-';
        text += pair;
    }
    return text;
}

std::string PtpController::GetRefClock(uint8_t domain, uint64_t clockIdentity)
{
    return "ptp=IEEE1588-2008:" + GetTranslateClockIdentity(clockIdentity) + ":" + std::to_string(unsigned(domain));
}

void PtpController::VelmoraMasterCb(void* user, const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                                    IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
{
    // user is the this pointer that the constructor handed to SubscribeMasterCbFunc.
    if (user)
        static_cast<PtpController*>(user)->OnMaster(info, kind);
}

void PtpController::OnMaster(const IVelmoraInterface::VelmorPtpMasterInfo_t& info,
                             IVelmoraInterface::VelmoraPtpMasterEventType_e kind)
{
    // The row index holds the low half of the identity first: 0x001122FFFE334455 gives 0xFE334455,
    // then 0x001122FF. All three kinds of event build it the same way, so they meet the same row
    // and mirror key.
    const TRM::COid row(static_cast<uint32_t>(info.clockIdentity), static_cast<uint32_t>(info.clockIdentity >> 32));
    uint8_t mac[6];
    // The address sits in the low 48 bits, first byte highest: for 0x0A1B2C3D4E5F, i = 0 shifts by
    // 40 and gives 0x0A, i = 5 shifts by 0 and gives 0x5F.
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(info.srcMacAddress >> (8 * (5 - i)));
    // The order must match MASTER_LABELS, because the loops below pair label and text by index.
    const MasterTexts_t texts = {
        std::to_string(unsigned(info.domainNumber)),
        ZQ::CIpAddress(info.srcIpAddress).ToString(),
        ZQ::CMacAddress(mac).ToString(true),
        std::to_string(unsigned(info.priority1)),
        std::to_string(unsigned(info.priority2)),
        std::to_string(info.clockIdentity),
        std::to_string(info.clockClass),
        std::to_string(unsigned(info.clockAccuracy)),
        std::to_string(info.timeSource),
        std::to_string(unsigned(info.isSyncMaster)),
    };

    // This is the stack's thread, so it is attached before the first engine write. An early return
    // added below would skip the detach at the end.
    m_DataEngine.AttachThread();
    uint8_t domain = 0;
    {
        std::lock_guard<std::mutex> hold(m_SettingsLock);
        domain = m_Settings.domain;
    }
    // Only the followed master names the reference clock: with several
    // masters in the domain, the others' events (a removal, a changed
    // priority) arrive after the stack chose and would name the wrong one.
    if (info.domainNumber == domain && info.isSyncMaster) {
        {
            std::lock_guard<std::mutex> hold(m_RefClockLock);
            m_RefClock = GetRefClock(domain, info.clockIdentity);
        }
        WriteStatus("ptpCurrentClockIdentity", GetTranslateClockIdentity(info.clockIdentity));
    }
    const std::string key = row.OidStr();
    // Held across the engine calls, so that a row and its mirror entry change together as seen by
    // RemoveMasters.
    std::lock_guard<std::mutex> hold(m_MirrorLock);
    switch (kind) {
    case IVelmoraInterface::VELMORA_PTP_MASTER_ADDED: {
        TRM::CParam values(TRM::CParam::TYPE_OBJECT);
        for (size_t i = 0; i < MASTER_FIELDS; ++i)
            values[MASTER_LABELS[i]] = texts[i];
        m_DataEngine.InsertRow(MASTER_LIST, m_Oid, row, values);
        m_Mirror[key] = texts;
        break;
    }
    case IVelmoraInterface::VELMORA_PTP_MASTER_REMOVED:
        m_DataEngine.RemoveRow(MASTER_LIST, m_Oid, row);
        m_Mirror.erase(key);
        break;
    case IVelmoraInterface::VELMORA_PTP_MASTER_CHANGED: {
        // The reference points into the map, so the comparison has to finish before the entry is
        // overwritten below. Just the differing fields are written: a new priority1 alone updates
        // one variable.
        const MasterTexts_t& old = m_Mirror[key]; // a row never inserted: empty texts
        for (size_t i = 0; i < MASTER_FIELDS; ++i)
            if (texts[i] != old[i])
                m_DataEngine.UpdateVar(MASTER_LABELS[i], row, texts[i]);
        m_Mirror[key] = texts;
        break;
    }
    default:
        break;
    }
    m_DataEngine.DetachThread();
}
