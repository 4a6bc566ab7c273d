/*
 * Keeps the NMOS node in step with the database. Notifications update m_GeneralConfig and mark it
 * changed, and the commit of the transaction then triggers one re-registration; stream connections
 * and similar work are queued as events for a separate thread. The constructor subscribes and
 * reads the configuration, Start publishes the device, senders and receivers and runs the event
 * thread, and the destructor silences the sources of work before it stops that thread. The
 * configuration is guarded by m_ConfigLock, the device by m_ResourceMutex and the peer tables by
 * m_PeerMutex.
 */
#include "nmos/NmosSubsystemController.h"

#include "common/CommonInterface.h"
#include "common/DbAuthUser.h"
#include "hal/IpFpgaHal.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/Model.h"
#include "trm/TrmServer.h"

#include <log4cpp/Category.hh>

namespace {

// The instance of variables that exist once, written ".0" in the subscriptions below.
const TRM::COid ZERO(0);

// The variables the node follows from construction, in order.
const char* const FOLLOWED[][2] = {
    {"nmosStartup", ".0"},
    {"nmosNic", ".0"},
    {"nmosPort", ".0"},
    {"nmosRegistrationMode", ".0"},
    {"nmosManualAddress", ".0"},
    {"nmosManualPort", ".0"},
    {"nmosUnicastDns", ".0"},
    {"nmosUnicastDomain", ".0"},
    {"nmosMulticastDns", ".0"},
    {"nmosName", ".0"},
    {"networksettingsHostnameNew", ".0"},
    {"networksettingsApplyNew", ".0"},
    {"profilelistName", ".%"},
    {"usbipserverServerIpAddress", ".%"},
    {"usbipserverEnable", ".%"},
    {"serialConnectIpAddress", ".%"},
    {"serialConnectState", ".%"},
    {"ptpState", ".1"},
    {"st2110outputaudioPacketInterval", ".1"},
    {"st2110outputaudioMeasuredSampleRate", ".1"},
    {"ptpDomain", ".1"},
    {"hdmiinputVideoColorimetry", ".1"},
    {"hdrStatus", ".0"},
    {"inputselectionAudioSampleRate", ".0"},
    {"inputselectionAudioChannelNumberLayout", ".0"},
    {"nmosGroupName", ".0"},
};

// The message below spells out the same ports, so the two have to be changed together.
const int PUBLIC_PORTS[] = {21, 22, 80, 139, 445, 5353};
const char* const PUBLIC_PORT_MESSAGE = "The public port like 21,22,80,139,445,5353 are not supported";
const char* const PORT_RANGE_MESSAGE = "The nmos port must be a number from 1 to 65535";

// Gives the node the name; false when it had it already (the write of the
// default name at construction comes back as a notification).
bool TakeName(Nmos::GeneralConfig_t& c, const std::string& name)
{
    // Both names are compared before either is overwritten; the other way round the result would
    // always be false. HandleEvent uses the result as its change flag, so a name that merely comes
    // back causes no re-registration.
    const bool changed = c.nodeName != name || c.hostName != name;
    c.nodeName = c.hostName = name;
    return changed;
}

} // namespace

// Checks a transaction's operations for two things: a temporary profile needs a profile store, and
// a changed port must be allowed. The port is read from the image passed in rather than from the
// engine.
TRM::CRet NmosValidator::ValidateOpDependency(TRM::CDBImage& image, TRM::ValidateCondition_e,
                                              TRM::ActionOnInvalid_e)
{
    bool changes = false;
    // The loop goes through the whole transaction, since the port may be changed by any of its
    // operations. Setting the temporary profile to TEMPORARY_NONE is accepted even on a unit with
    // no profile store.
    for (const auto& op : image.GetTxn().GetOps()) {
        changes = changes || op.GetLabel() == "nmosPort";
        if (op.GetLabel() == "nmosTemporaryProfile" && op.GetValueText() != NmosSubsystemController::TEMPORARY_NONE &&
            !NmosSubsystemController::VariableExists(m_Engine, NmosSubsystemController::CREATE_PROFILE, ZERO))
            return TRM::CRet::Fail("The temporary profile cannot be created: the unit has no profile store (%s)",
                                   NmosSubsystemController::CREATE_PROFILE);
    }
    // Transactions that leave the port alone skip the query, and so cannot fail because of a port
    // already stored.
    if (!changes)
        return TRM::CRet::Ok();
    TRM::CParam found;
    if (!image.Query(DB_AUTH_USER, {"nmosPort.0"}, found))
        return TRM::CRet::Fail("Could not query database in validator.");
    // With no port in the image there is nothing to judge, so the transaction passes.
    if (found.IsNull() || !found["nmosPort"].HasMember(".0"))
        return TRM::CRet::Ok();
    long port = 0;
    if (!NmosSubsystemController::ParsePort(found["nmosPort"][".0"].ToString(""), port))
        return TRM::CRet::Fail("%s", PORT_RANGE_MESSAGE);
    // Only exact matches are refused: 80 fails, 8080 passes.
    for (int p : PUBLIC_PORTS)
        if (port == p)
            return TRM::CRet::Fail("%s", PUBLIC_PORT_MESSAGE);
    return TRM::CRet::Ok();
}

// Members are initialised in the order the class declares them, not the order written here, so
// m_DataEngine must be declared before m_Validator, which takes it. The event thread is only
// prepared at this point; Start runs it.
NmosSubsystemController::NmosSubsystemController(TRM::CTrmServer& server, ZQ::CSchedule& schedule,
                                                 IpFpgaHal& ipFpgaHal)
    : m_DataEngine(server.GetDataEngine())
    , m_Server(server)
    , m_Schedule(schedule)
    , m_Validator(m_DataEngine)
    , m_IpFpgaHal(ipFpgaHal)
    , m_EventThread("NMOS-EVENT-PROC", ZQ::CThread::Body(this, &NmosSubsystemController::HandleNmosEvent),
                    ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_Logger(log4cpp::Category::getInstance("qrl.nmos.controller"))
    , m_DownloadThread(server.GetDataEngine(), "QRL-NmosProfile",
                       ZQ::CThread::Body(this, &NmosSubsystemController::DownloadRemoteProfile),
                       ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
{
    m_Logger.debug("NmosSubsystemController begin");
    m_DataEngine.RegOpDependencyValidator(&m_Validator);
    m_Server.GetDataEngine().RegTrmEventHandler(this);
    // The subscriptions are in place before InitConfig reads the configuration, so writes made
    // from then on reach HandleEvent.
    CreateDataGroup();
    InitConfig(0);
    m_Configurator.EnableLogFile(LOG_FILE, LOG_FILE_SIZE);
    // The library calls back into this object from here on. Each of the three subscriptions has
    // its counterpart in the destructor, built from the same object and method.
    m_Configurator.SubscribeInfo(
        Nmos::NmosConfigurator::InfoFunctor(this, &NmosSubsystemController::InsertResourceStatusEvent));
    m_Configurator.SubscribeP2pUpdate(
        Nmos::NmosConfigurator::P2pFunctor(this, &NmosSubsystemController::InsertReceiveP2pInfoEvent));
    m_Configurator.SubscribePrivateCtl(
        Nmos::NmosConfigurator::PrivateCtlFunctor(this, &NmosSubsystemController::HandlePrivateCtl));
}

// Work is cut off from the outside inwards: library callbacks, database notifications, downloads,
// scheduled tasks and finally the event thread. Stopping the thread first would leave sources that
// can still queue events for it.
NmosSubsystemController::~NmosSubsystemController()
{
    m_Configurator.UnsubscribeInfo(
        Nmos::NmosConfigurator::InfoFunctor(this, &NmosSubsystemController::InsertResourceStatusEvent));
    m_Configurator.UnsubscribeP2pUpdate(
        Nmos::NmosConfigurator::P2pFunctor(this, &NmosSubsystemController::InsertReceiveP2pInfoEvent));
    m_Configurator.UnsubscribePrivateCtl(
        Nmos::NmosConfigurator::PrivateCtlFunctor(this, &NmosSubsystemController::HandlePrivateCtl));
    m_Configurator.DisableLogFile();

    // No notification, operation or validation reaches the node from here on.
    for (const auto& f : FOLLOWED)
        m_DataEngine.Unsubscribe(f[0], this, f[1]);
    for (const auto& f : m_AdapterFollows)
        m_DataEngine.Unsubscribe(f.first, this, f.second);
    UnfollowTagVariables();
    m_DataEngine.UnregTrmEventHandler(this);
    m_DataEngine.UnregHandler(this);
    m_DataEngine.UnregHandler(&m_Validator);
    StopProfileDownloads();

    // No scheduled task runs from here on.
    {
        // The flag is raised under the lock and before the cancel, so code that tests it and
        // schedules under the same lock cannot add a new event after the cancel.
        std::lock_guard<std::mutex> g(m_ReRegisterLock);
        m_Stopping = true;
    }
    m_ReRegisterEvent.Cancel();
    // Covers the tasks AfterDelay scheduled, such as a Start still waiting for its network
    // interface.
    m_Retries.Close();

    {
        // Raised before the queue is emptied and the thread cancelled, so that the stop is already
        // visible to anyone who takes the event lock afterwards.
        std::lock_guard<std::mutex> g(m_EventMutex);
        m_StopEvents = true;
    }
    ClearNmosEvent();
    m_EventThread.Cancel();
    // The stream rows are followed again at each re-registration: only now
    // that no thread of the node runs is their list final.
    for (const auto& f : m_StreamFollows)
        m_DataEngine.Unsubscribe(f.first, this, f.second);
    m_TagVariables.clear();
}

void NmosSubsystemController::CreateDataGroup()
{
    m_DataEngine.CreateGroup("Nmos", ZERO, this, TRM::CParam(), TRM::CParam(), TRM::CParam());
    // The destructor walks the same table to unsubscribe, so a variable added to FOLLOWED is
    // covered at both ends.
    for (const auto& f : FOLLOWED)
        m_DataEngine.Subscribe(f[0], this, f[1]);
    m_DataEngine.RegRowCreateHandler("SerialCustomerCmd", TRM::COid(1), this);
    m_DataEngine.RegRowDestroyHandler("SerialCustomerCmd", TRM::COid(1), this);
    m_DataEngine.CreateList("NmosDevice", ZERO, this, nullptr, TRM::CParam(), TRM::CParam());
    m_DataEngine.CreateList("NmosDeviceStream", ZERO, this, nullptr, TRM::CParam(), TRM::CParam());
    // Starts from the stored instance, so the last connection is known again after a restart.
    m_LastConnectOid = TRM::COid(ReadText("nmosLastConnectId", ZERO));
}

std::string NmosSubsystemController::ReadText(const std::string& label, const TRM::COid& inst) const
{
    return m_DataEngine.GetVar(DB_AUTH_USER, label, inst).GetValue().ToString("");
}

// An absent value and a stored 0 look the same to the caller, because 0 is the fallback.
uint32_t NmosSubsystemController::ReadNumber(const std::string& label, const TRM::COid& inst) const
{
    return TRM::TextToNumber<uint32_t>(ReadText(label, inst), 0);
}

// Works in two steps: the model must define the label, and the object holding it must exist at the
// instance. It takes the engine as a parameter and is static, so the validator can call it without
// a controller.
bool NmosSubsystemController::VariableExists(const TRM::CDataEngine& engine, const std::string& label,
                                             const TRM::COid& inst)
{
    const TRM::VarDef_t* def = engine.GetModel().FindVar(label);
    if (!def)
        return false;
    // The object is named by container and instance, so a container "abc" at ZERO is looked up as
    // "abc.0". What is tested is the object, not the variable's value.
    const std::string object = def->container + inst.OidStr();
    return engine.GetObjectVars(DB_AUTH_USER, TRM::CParam(object)).GetValue().HasMember(object);
}

void NmosSubsystemController::SetVar(const std::string& label, const TRM::COid& inst, const std::string& value)
{
    m_DataEngine.UpdateVar(label, inst, value, false, TRM::CParam(TRM::CParam::TYPE_STRING), true);
}

// Compares text, so anything but exactly "1", an empty value included, counts as off.
bool NmosSubsystemController::CheckStartUpFlag()
{
    return ReadText("nmosStartup", ZERO) == "1";
}

Nmos::GeneralConfig_t NmosSubsystemController::GetGeneralConfig() const
{
    // Returns a copy made under the lock, so the caller can use it at length without blocking
    // HandleEvent.
    std::lock_guard<std::mutex> g(m_ConfigLock);
    return m_GeneralConfig;
}

long NmosSubsystemController::SubscribeRestartEncoderStreamGop(const ZQ::CFunctor<void()>& f)
{
    return m_RestartGopDelegate.Subscribe(f);
}

// Takes the functor again, not the number the subscription returned.
void NmosSubsystemController::UnsubscribeRestartEncoderStreamGop(const ZQ::CFunctor<void()>& f)
{
    m_RestartGopDelegate.Unsubscribe(f);
}

// Takes a change of one followed variable into the configuration. Most branches do not re-register
// but leave a mark that HandleTrmEvent acts on at commit, so several variables changed together
// lead to one re-registration.
void NmosSubsystemController::HandleEvent(const std::string& label, const TRM::COid& inst,
                                          const std::string& oldVal, const std::string& newVal,
                                          const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    // Starts as true, so a branch that leaves the configuration unchanged must clear it.
    bool flag = true;
    if (label == "nmosNic") {
        // Only a new first interface changes the configuration: not the
        // choice that is no adapter, nor its correction coming back.
        flag = HandleNicUpdate(CommonInterface::GetTranslateNetworkName(TRM::TextToNumber<NetworkConnector_e>(oldVal)),
                               CommonInterface::GetTranslateNetworkName(TRM::TextToNumber<NetworkConnector_e>(newVal)));
    } else if (label == "networkadapterIpAddress") {
        // This branch re-registers by itself below; leaving the flag set would cause a second
        // round at commit.
        flag = false;
        if (newVal != "0.0.0.0") {
            const std::string name = ReadText("networkadapterName", inst);
            bool found = false;
            {
                // Held for the search only and released before ReRegister. A std::mutex is not
                // recursive, so calling anything that takes m_ConfigLock, such as
                // GetGeneralConfig, while holding it would deadlock.
                std::lock_guard<std::mutex> g(m_ConfigLock);
                for (auto& nic : m_GeneralConfig.nics) {
                    if (nic.name == name) {
                        nic.ip = ZQ::CIpAddress(newVal);
                        found = true;
                        break;
                    }
                }
            }
            if (found) {
                m_IpFpgaHal.SetMdnsLocalIp(ReadNumber("networkadapterIndex", inst), ZQ::CIpAddress(newVal));
                m_Logger.debug("nic:[%s] ip:[%s]", name.c_str(), newVal.c_str());
                ReRegister();
            }
        }
    } else if (label == "networkadapterAlias") {
        std::lock_guard<std::mutex> g(m_ConfigLock);
        flag = false;
        for (auto& nic : m_GeneralConfig.nics) {
            // The entry still carries the old alias, so it is found by oldVal. An alias that
            // belongs to none of the node's interfaces leaves the flag false.
            if (nic.alias == oldVal) {
                nic.alias = newVal;
                nic.ip = ZQ::CIpAddress(ReadText("networkadapterIpAddress", inst));
                flag = true;
                break;
            }
        }
    } else if (label == "profilelistName") {
        flag = false;
        // The exchange takes the mark and clears it in one step, so several profile names arriving
        // in a row queue a single event. Names that arrive with no remote profile pending queue
        // none.
        if (m_RemoteProfilePending.exchange(false)) {
            NmosEvent_t event;
            event.type = 3;
            InsertNmosEvent(event);
        }
    } else {
        // Followed variables not named in this chain, such as ptpState or nmosGroupName, end in
        // the last else: they change nothing here and are only passed on below.
        std::lock_guard<std::mutex> g(m_ConfigLock);
        Nmos::GeneralConfig_t& c = m_GeneralConfig;
        if (label == "nmosPort")
            c.httpPort = TRM::TextToNumber<uint16_t>(newVal, 0);
        else if (label == "nmosUnicastDomain")
            c.unicastDomain = newVal;
        else if (label == "nmosUnicastDns")
            c.unicastDns = TRM::TextToNumber<uint32_t>(newVal, 0) == 1;
        else if (label == "nmosMulticastDns")
            c.multicastDns = TRM::TextToNumber<uint32_t>(newVal, 0) == 1;
        else if (label == "nmosRegistrationMode")
            c.registrationMode =
                Translate(static_cast<RegistrationMode_e>(TRM::TextToNumber<uint32_t>(newVal, 0))) ? 1 : 0;
        else if (label == "nmosManualAddress")
            c.registryAddress = newVal;
        else if (label == "nmosManualPort")
            c.registryPort = TRM::TextToNumber<uint16_t>(newVal, 0);
        else if (label == "nmosName")
            flag = TakeName(c, newVal);
        else if (label == "ptpDomain")
            c.ptpDomain = static_cast<uint8_t>(TRM::TextToNumber<uint32_t>(newVal, 0));
        else
            flag = false;
    }
    // The release pairs with the exchange in HandleTrmEvent, so whoever takes the mark also sees
    // the configuration written before it.
    if (flag)
        m_ConfigChanged.store(true, std::memory_order_release);
    // Runs for every notification, whatever the flag says, and carries the new value but not the
    // old one.
    InsertHandleVarsEvent(label, inst.OidStr(), newVal);
}

void NmosSubsystemController::HandleTrmEvent(TrmEvent_e event)
{
    if (event != TRM_EVENT_TXN_COMMITTED)
        return;
    // The exchange comes first, so the mark is used up even when a later test stops the
    // re-registration. The changed values stay in m_GeneralConfig either way.
    if (m_ConfigChanged.exchange(false, std::memory_order_acq_rel) && CheckStartUpFlag() &&
        !m_HostNamePending.load(std::memory_order_acquire))
        ReRegister();
}

void NmosSubsystemController::ExecuteOp(TRM::COpS& op, TRM::CTxnS&, TRM::CServerDataEngine&)
{
    const std::string& label = op.GetLabel();
    const std::string value = op.GetValueText();
    if (label == "nmosdevicestreamConnect") {
        NmosEvent_t event;
        // ENABLE_ON queues type 0; any other value, including text that is no number, queues type
        // 1. The work is left to the event thread, so the operation does not wait for a peer.
        event.type = TRM::TextToNumber<Enable_e>(value, ENABLE_NONE) == ENABLE_ON ? 0 : 1;
        event.streamInst = op.GetInst().OidStr();
        InsertNmosEvent(event);
    } else if (label == "nmosLogLevel") {
        m_Configurator.SetNmosLogLevel(TRM::TextToNumber<uint32_t>(value, 0));
    } else if (label == "nmosRemoteProfileFtpPath") {
        HandleRemoteProfilePath(value);
    } else if (label == "nmosTemporaryProfile") {
        HandleTemporaryProfile(value);
    }
}

// The scheduled event is kept in m_Retries, which the destructor closes, so that no delayed task
// runs on a destroyed object.
void NmosSubsystemController::AfterDelay(void (NmosSubsystemController::*task)(), uint32_t delayMs)
{
    m_Retries.Add(m_Schedule.AddEvent(ZQ::CSchedule::Task(this, task), delayMs, false));
}

void NmosSubsystemController::Start()
{
    // Without a usable interface the method schedules itself again and returns instead of
    // blocking. Nothing has been set up by then, so each attempt starts from the beginning.
    if (!CheckNicStatus()) {
        AfterDelay(&NmosSubsystemController::Start, NIC_RETRY_MS);
        return;
    }
    DeviceConfig();
    if (CheckStartUpFlag()) {
        {
            std::lock_guard<ZQ::CMutex> g(m_ResourceMutex);
            // The device goes in before its senders and receivers, because NMOS resources of those
            // kinds refer to the device they belong to. The lock is held for this call alone and
            // is free again when AddSender runs.
            m_Configurator.UpdateDevice(Nmos::UPDATE_ADD, m_Device, false);
        }
        AddSender();
        AddReceiver();
        m_Configurator.StartNmos();
        // Set after StartNmos returns, so a reader that sees true with acquire ordering also sees
        // the resources added above.
        m_Started.store(true, std::memory_order_release);
    }
    // This part also runs with the node switched off. Events queued before this point wait until
    // the thread is running.
    FollowTagVariables();
    m_EventThread.Run();
}

// Database rows and in-memory tables are emptied under one hold of the lock, so code that takes
// m_PeerMutex never finds one cleared and the other still filled.
void NmosSubsystemController::ClearPeers()
{
    std::lock_guard<ZQ::CMutex> g(m_PeerMutex);
    m_DataEngine.RemoveAllRows("NmosDevice", ZERO);
    m_DataEngine.RemoveAllRows("NmosDeviceStream", ZERO);
    m_PeerDevices.clear();
    m_PeerStreamIds.clear();
    m_PeerStreams.clear();
}
