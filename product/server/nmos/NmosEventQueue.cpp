// The node's event queue and its worker "NMOS-EVENT-PROC": producers on any
// thread queue a copy; the worker takes the events one at a time in queue
// order and runs each handler without holding the queue's lock.

#include "nmos/NmosSubsystemController.h"

#include "common/DbAuthUser.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"

#include <log4cpp/Category.hh>

#include <set>

namespace {

// Turns requests and variable changes into NmosEvent_t records and later routes each one to its
// handler. The Insert methods set a numeric type plus the fields that type needs, and they meet in
// InsertNmosEvent. HandleNmosEvent takes one record per call and switches on the type. Type 6 goes
// on to HandleVarsEvent, which picks a step by variable label, using the two sets below for labels
// that share a handler. m_EventMutex guards the queue alone, so handlers take the resource,
// configuration or peer locks themselves.
const std::set<std::string> SENDER_AUDIO = {"st2110outputaudioPacketInterval", "inputselectionAudioSampleRate",
                                            "inputselectionAudioChannelNumberLayout",
                                            "st2110outputaudioMeasuredSampleRate"};
const std::set<std::string> SENDER_VIDEO = {
    "videoencodeOutputChromaFormat", "videoencodeOutputFormat",   "videoencodeOutputTimingStandard",
    "videoencodeOutputColorDepth",   "videoencodeOutBitrateStatus", "videoencodeOutputProfile",
    "videoencodeOutputLevel",        "videoencodeOutputSublevel", "videoencodeOutputMeasuredClock",
    "hdmiinputVideoColorimetry",     "hdrStatus"};

} // namespace

void NmosSubsystemController::InsertNmosEvent(const NmosEvent_t& event)
{
    std::lock_guard<std::mutex> g(m_EventMutex);
    m_Events.push_back(event);
    m_EventCond.notify_all();
}

// Drops what is still pending. The notify alone does not end a wait: with the queue empty, the
// waiter goes back to sleep unless m_StopEvents is already set.
void NmosSubsystemController::ClearNmosEvent()
{
    std::lock_guard<std::mutex> g(m_EventMutex);
    m_Events.clear();
    m_EventCond.notify_all();
}

// Type 2 carries no data, so the other fields stay at their defaults.
void NmosSubsystemController::InsertNmosReRegisterEvent()
{
    NmosEvent_t event;
    event.type = 2;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertResourceStatusEvent(const Nmos::NmosBroadcaster::ResourceStatus_t& status)
{
    NmosEvent_t event;
    event.type = 5;
    event.resourceStatus = status;
    InsertNmosEvent(event);
}

void NmosSubsystemController::InsertReceiveP2pInfoEvent(const Nmos::NmosBroadcaster::P2pStatus_t& status)
{
    NmosEvent_t event;
    event.type = 4;
    event.p2pStatus = status;
    InsertNmosEvent(event);
}

// The instance is stored as a COid and turned back into text by HandleNmosEvent, so
// HandleVarsEvent sees the text OidStr() writes, not the caller's own spelling.
void NmosSubsystemController::InsertHandleVarsEvent(const std::string& label, const std::string& inst,
                                                    const std::string& value)
{
    NmosEvent_t event;
    event.type = 6;
    event.label = label;
    event.inst = TRM::COid(inst);
    event.value = value;
    InsertNmosEvent(event);
}

// Only queues the change, so the calling thread returns without running the handler or waiting for
// its locks.
void NmosSubsystemController::ProcessVarsEvent(const std::string& label, const std::string& inst,
                                               const std::string& value)
{
    InsertHandleVarsEvent(label, inst, value);
}

void NmosSubsystemController::InsertUpdateResourceEvent(Nmos::Update_e kind, NmosResourceType_e type, bool flag)
{
    NmosEvent_t event;
    event.type = 7;
    event.updateType = kind;
    event.resourceType = type;
    event.updateFlag = flag;
    InsertNmosEvent(event);
}

// Handles at most one event per call. False means stop; true means call again, also after an event
// of unknown type.
bool NmosSubsystemController::HandleNmosEvent()
{
    NmosEvent_t event;
    {
        std::unique_lock<std::mutex> g(m_EventMutex);
        // Producers and the stop (which clears the queue) notify.
        m_EventCond.wait(g, [this] { return !m_Events.empty() || m_StopEvents; });
        // The stop is tested before the queue, so events still pending at that moment are not
        // handled.
        if (m_StopEvents)
            return false;
        if (m_Events.empty())
            return true;
        // Taken out before the lock is released, so a handler may itself call InsertNmosEvent.
        // std::mutex is not recursive, and doing so under the lock would deadlock.
        event = m_Events.front();
        m_Events.pop_front();
    }
    // Types 2 to 6 run with the worker attached to the data engine; 0, 1, 7, 8 and 9 run without
    // this attach. A new type number falls on one side or the other by its value, so check this
    // range when adding one.
    const bool attach = event.type >= 2 && event.type <= 6;
    if (attach)
        m_DataEngine.AttachThread();
    switch (event.type) {
    case 0:
        // The previous stream is released before the new one is connected. If m_LastConnectOid
        // names no mirrored peer stream, DisconnectStream returns without doing anything.
        DisconnectStream(m_LastConnectOid.OidStr());
        ConnectToStream(event.streamInst, true);
        break;
    case 1:
        DisconnectStream(event.streamInst);
        break;
    case 4:
        m_Logger.debug("ReceiveP2pInfo");
        ReceiveP2pInfo(event.p2pStatus);
        break;
    case 2:
        m_Logger.debug("ExecuteReRegister");
        ExecuteReRegister();
        break;
    case 6:
        HandleVarsEvent(event.label, event.inst.OidStr(), event.value);
        break;
    case 7:
        m_Logger.debug("Update Resource");
        UpdateResource(event.updateType, event.resourceType, event.updateFlag);
        break;
    case 3:
        m_Logger.debug("ApplyRemoteProfile");
        ApplyRemoteProfile();
        break;
    case 5:
        m_Logger.debug("ReceiveResourceStatus");
        UpdateEnabledStatus(event.resourceStatus);
        UpdateConnectionInfo(event.resourceStatus);
        break;
    // A message to be retried comes back later as a new event at the end of the queue, so the
    // worker does not sleep through the delay and other events go on.
    case 8:
        PostPrivateCtl(event);
        break;
    case 9:
        // A temporary profile created or deleted in the profile store.
        SendProfileOperation(event.label, event.value);
        break;
    default:
        break;
    }
    // Uses the flag computed before the switch, so attach and detach stay paired. A case that
    // returned early would leave the worker attached.
    if (attach)
        m_DataEngine.DetachThread();
    return true;
}

// State "1" is reported as locked; another number, such as "2", as not locked.
void NmosSubsystemController::PublishPtpStatus(const std::string& state)
{
    Nmos::NmosBroadcaster::PtpStatus_t status;
    status.locked = TRM::TextToNumber<uint32_t>(state, 0) == 1;
    // Read when the worker gets here, not when the state changed, so it is the identity current at
    // publishing time.
    status.clockIdentity = ReadText("ptpCurrentClockIdentity", TRM::COid(1));
    m_Configurator.SetPtpStatus(status);
}

// At most one branch of the chain runs, the first that matches. HandleTagStep then runs for every
// label, including those that matched nothing, so a branch must not return early.
void NmosSubsystemController::HandleVarsEvent(const std::string& label, const std::string& inst,
                                              const std::string& value)
{
    if (label == "networksettingsHostnameNew") {
        if (!value.empty()) {
            // Held over the whole rename, so that code taking this lock does not find the device
            // under one name and its senders or receivers under another.
            std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
            // The removal goes out while m_Device still has the old name; the device is added
            // again only after the name is changed.
            m_Configurator.UpdateDevice(Nmos::UPDATE_REMOVE, m_Device, false);
            {
                // Taken inside m_ResourceMutex. Code that needs both locks must take them in this
                // order, or two threads can block each other.
                std::lock_guard<std::mutex> c(m_ConfigLock);
                m_GeneralConfig.hostName = value;
            }
            m_Device.device = value;
            m_Configurator.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
            for (auto& r : m_VideoSenders)
                r.second.device = value;
            for (auto& r : m_AudioSenders)
                r.second.device = value;
            for (auto& r : m_AncSenders)
                r.second.device = value;
            for (auto& r : m_VideoReceivers)
                r.second.device = value;
            for (auto& r : m_AudioReceivers)
                r.second.device = value;
            for (auto& r : m_AncReceivers)
                r.second.device = value;
            // The senders and receivers were only renamed in memory. This flag leaves their
            // registration to the next "networksettingsApplyNew" of "0".
            m_HostNamePending.store(true, std::memory_order_release);
        }
    } else if (label == "networksettingsApplyNew" && value == "0") {
        // The exchange clears the flag as it reads it, so several renames before one apply lead to
        // a single ReRegister, and an apply without a rename does nothing here.
        if (m_HostNamePending.exchange(false, std::memory_order_acq_rel))
            ReRegister();
    } else if (label == "ipmxoutputDestinationIpAddress" || label == "ipmxoutputDestinationPort" ||
               label == "ipmxoutputConnector") {
        HandleConnectionInfo(label, TRM::COid(inst), value);
    } else if (label == "ipmxoutputState") {
        HandleEnabled(label, TRM::COid(inst), value);
    } else if (label == "ipmxinputIpAddress" || label == "ipmxinputPort" || label == "ipmxinputConnector") {
        HandleReceiverConnectionInfo(label, TRM::COid(inst), value);
    } else if (label == "ipmxinputState") {
        HandleReceiverEnabled(label, TRM::COid(inst), value);
    } else if (label == "nmosStartup") {
        // A value that is neither ENABLE_OFF nor ENABLE_ON changes nothing.
        const Enable_e startup = TRM::TextToNumber<Enable_e>(value, ENABLE_NONE);
        if (startup == ENABLE_OFF) {
            // Off stops the node before its device and peers are taken away; on goes the other way
            // and starts it only once configuration and device are in place.
            m_Configurator.StopNmos();
            RemoveDevice();
            ClearPeers();
        } else if (startup == ENABLE_ON) {
            // Settings changed while the node was off start with it.
            m_Configurator.SetGeneralConfig(GetGeneralConfig());
            AddDevice();
            m_Configurator.StartNmos();
        }
    } else if (label == "usbipserverServerIpAddress" || label == "usbipserverEnable") {
        // The caller takes the lock here because ReceiveP2pInfo calls the same update with
        // m_PeerMutex already held.
        std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
        UpdateUsbSubscriptionId();
    } else if (label == "serialConnectIpAddress" || label == "serialConnectState") {
        std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
        UpdateSerialSubscriptionId();
    } else if (label == "ptpState") {
        PublishPtpStatus(value);
    } else if (SENDER_AUDIO.count(label)) {
        HandleSenderAudioInfo(label, TRM::COid(inst), value);
    } else if (SENDER_VIDEO.count(label)) {
        HandleSenderVideoInfo(label, TRM::COid(inst), value);
    } else if (label == "nmosGroupName") {
        RewriteGroupHints(value);
    } else {
        m_Logger.debug("HandleVarsEvent %s%s: no step", label.c_str(), inst.c_str());
    }
    HandleTagStep(label, inst, value);
}
