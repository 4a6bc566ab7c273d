/*
 * Takes control connections from units that export USB devices, attaches the devices they announce
 * to the virtual host controller and passes the ready ones to subscribers. A device goes through
 * two stages: an export message has it attached and recorded as unready, then the monitor's
 * arrival notice, matched by remote host and bus id, makes it ready and writes its row. The TCP
 * and monitor callbacks only queue; the schedule and the notify thread do the work. m_ClientsMutex
 * guards the peers with their devices and is taken before m_ListMutex. StartClient and StopClient
 * bracket the whole.
 */
#include "usb/usbip/UsbIpClient.h"

#include "sys/CommandRunner.h"
#include "sys/FixedPort.h"
#include "trm/DataEngine.h"
#include "trm/Param.h"
#include "trm/TrmServer.h"
#include "usb/usbip/UsbIpBusId.h"
#include "usb/usbip/UsbIpSettings.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"

#include <log4cpp/Category.hh>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

const char* const GROUP = "UsbIpClient";
const char* const DEVICE_LIST = "UsbDevice";
const char* const USER = "trm.server";
const char* const LABEL_ENABLE = "usbipclientEnable";
const char* const LABEL_NIC = "usbipclientNic";
const char* const LABEL_STATUS = "usbipclientConnectStatus";
// Subscribed and unsubscribed in a loop; a further label also needs its branch in HandleEvent,
// which ignores labels it does not know.
const char* const SETTINGS[] = {LABEL_ENABLE, LABEL_NIC};
const char* const ONE_INSTANCE = ".1";

const char* const HBEAT = "[hbeat]";
const char* const EXPORT = "export:";
const char* const DISCONNECT = "disconnect";

const size_t NOTIFY_SLOTS = 16;
const size_t RX_SLOTS = 64;
const size_t DISCONNECT_SLOTS = 16;
const unsigned RX_NEXT_WAIT_MS = 5;
// The accept waits until a unit connects: a stop ends the wait (it polls
// through CThread::Poll), and the longest wait poll takes is no limit here.
const unsigned ACCEPT_WAIT_S = INT_MAX / 1000;
const unsigned ACCEPT_RETRY_MS = 1000;
// Both texts are compared with the message of the exception from acceptClient, the first in full
// and the second as a prefix, so they have to follow its wording.
const char* const ACCEPT_TIMEOUT = "Timeout waiting for client";
const char* const ACCEPT_REFUSED = "Refused client ";
// Ten tries 100 ms apart give a late attach record about a second to appear.
const unsigned RECORD_RETRIES = 10;
const unsigned RECORD_RETRY_MS = 100;

} // namespace

UsbIpClient::UsbIpClient(TRM::CTrmServer& server, ZQ::CSchedule& schedule)
    : m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_NotifyQueue(NOTIFY_SLOTS)
    , m_RxQueue(RX_SLOTS)
    , m_DisconnectQueue(DISCONNECT_SLOTS)
    , m_AcceptThread("QRL-UsbIpCAccept", ZQ::CThread::Body(this, &UsbIpClient::ProcessTcpServerAcceptThread),
                     ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_NotifyThread("QRL-UsbIpCNotify", ZQ::CThread::Body(this, &UsbIpClient::ProcessDeviceNotifyThread),
                     ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_Oid(1)
    , m_Logger(log4cpp::Category::getInstance("qrl.usbipclient"))
    , m_Events(schedule, EVENT_COUNT)
    , m_DeviceFunctor(this, &UsbIpClient::GetDeviceNotifyMsg)
{
    m_NotifyThread.SetWaker(ZQ::CFunctor<void()>(&m_NotifyQueue, &ZQ::CMessageQueue<UsbDeviceNotifyMsg_t>::Wake));
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup(GROUP, m_Oid, this);
    m_DataEngine.CreateList(DEVICE_LIST, m_Oid, this);
    {
        // These are the starting values; later changes arrive through HandleEvent on the engine's
        // thread, hence the lock.
        ZQ::CAutoLock g(m_SettingsMutex);
        const auto read = [&](const char* label) {
            return m_DataEngine.GetVar(USER, label, m_Oid).GetValue().ToString("");
        };
        m_Enable = UsbIpSettings::IsOn(read(LABEL_ENABLE));
        m_NetworkInterface = UsbIpSettings::Number(read(LABEL_NIC));
        m_SettingsChanged = false;
    }
    for (const char* label : SETTINGS)
        m_DataEngine.Subscribe(label, this, ONE_INSTANCE);
    m_DeviceMonitor.SubscribeNotifyMsg(m_DeviceFunctor);
}

// Cuts the sources of new work first (engine events, threads, monitor), then the scheduled events,
// and closes the server last. It neither detaches devices nor unloads modules; StopClient does
// that.
UsbIpClient::~UsbIpClient()
{
    for (const char* label : SETTINGS)
        m_DataEngine.Unsubscribe(label, this, ONE_INSTANCE);
    m_DataEngine.UnregHandler(this);
    // Whatever the owner left running ends before the members go.
    m_NotifyThread.Cancel();
    m_AcceptThread.Cancel();
    m_DeviceMonitor.StopMonitor();
    m_DeviceMonitor.UnsubscribeNotifyMsg(m_DeviceFunctor);
    m_DeviceListDelegate.Clear();
    m_HeartbeatEvent.Cancel();
    m_Events.Close();
    m_TcpServer.close();
}

// The order matters: the kernel modules are loaded before the utilities that work with them, and
// the notify thread runs before the monitor, so that the first notices find a reader on their
// queue.
void UsbIpClient::StartClient()
{
    m_Logger.info("start usbip client");
    InitUsbipModules();
    UsbIpUtils::ClientInit();
    // Without its listener (the port taken) the side accepts nothing: no
    // accept loop failing on a closed socket, unless the port is another
    // unit's of this machine, which the accept loop tries again quietly.
    m_Listening = InitTcpServer();
    m_NotifyThread.Run();
    if (m_Listening || m_RetryListen)
        m_AcceptThread.Run();
    m_DeviceMonitor.StartMonitor();
    m_HeartbeatEvent = m_Schedule.AddEvent(Task(this, &UsbIpClient::ScheduleHeartBeatEvent), HEARTBEAT_MS, true);
    m_Started = true;
}

// Ends whatever could add a peer or a device before dropping those that are left, otherwise an
// accept or a late export message could bring one back. Devices are detached before the modules
// are unloaded, as a module in use cannot be removed.
void UsbIpClient::StopClient()
{
    m_Logger.info("stop usbip client");
    m_NotifyThread.Cancel();
    m_AcceptThread.Cancel();
    m_DeviceMonitor.StopMonitor();
    // Nothing scheduled runs on a stopped side.
    m_HeartbeatEvent.Cancel();
    m_Events.Close();
    UninitDevices();
    UninitUsbipModules();
    // Keeps ClientUninit paired with the ClientInit of StartClient when a stop comes without a
    // start, or twice.
    if (m_Started)
        UsbIpUtils::ClientUninit();
    m_Started = false;
}

long UsbIpClient::SubscribeDeviceList(const DeviceListFunctor& functor)
{
    return m_DeviceListDelegate.Subscribe(functor);
}

long UsbIpClient::UnsubscribeDeviceList(const DeviceListFunctor& functor)
{
    return m_DeviceListDelegate.Unsubscribe(functor);
}

// Keeps copies of the settings, so that other threads read them under m_SettingsMutex without
// asking the engine. Switching on or changing the interface touches no existing connection: the
// new value counts from the next accept or attach.
void UsbIpClient::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                              const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("%s label %s, inst %s, oldVal %s, newVal %s", "HandleEvent", label.c_str(),
                   inst.OidStr().c_str(), oldVal.c_str(), newVal.c_str());
    if (label != LABEL_ENABLE && label != LABEL_NIC)
        return;
    bool enabled = false;
    {
        ZQ::CAutoLock g(m_SettingsMutex);
        if (label == LABEL_ENABLE)
            m_Enable = UsbIpSettings::IsOn(newVal);
        else
            m_NetworkInterface = UsbIpSettings::Number(newVal);
        m_SettingsChanged = true;
        // Copied out so that the decision below is made without holding the lock.
        enabled = m_Enable;
    }
    // Switched off: the peers go with their devices (on the schedule, not
    // on the engine's thread, since it writes rows).
    if (label == LABEL_ENABLE && !enabled) {
        m_Logger.info("usbip client disabled");
        m_Events.Post(Task(this, &UsbIpClient::UninitDevices), 0);
    }
}

bool UsbIpClient::IsEnabled()
{
    ZQ::CAutoLock g(m_SettingsMutex);
    return m_Enable;
}

// ---------------------------------------------------------------------------
// Control connections

bool UsbIpClient::InitTcpServer()
{
    const pipe_ret_t ret = m_TcpServer.start(CONTROL_PORT, MAX_CLIENT_NUM, true);
    if (!ret.isSuccessful()) {
        // The server reports a failure as text, so an address in use is recognised by comparing
        // with strerror's wording. Only when FixedPort confirms it as well is the accept loop told
        // to keep trying.
        if (ret.message() == std::strerror(EADDRINUSE) && Sys::FixedPort::Taken(CONTROL_PORT, "USB/IP control"))
            m_RetryListen = true;
        else
            m_Logger.error("start tcp server failed: %s", ret.message().c_str());
        return false;
    }
    server_observer_t observer;
    observer.onMessage = [this](const std::string& address, uint16_t port, const std::string& message) {
        IncomingMsg(address, port, message);
    };
    observer.onDisconnected = [this](const std::string& address, uint16_t port, const std::string& reason) {
        Disconnected(address, port, reason);
    };
    // Reached only after a successful start, so repeated attempts do not subscribe the observer
    // twice.
    m_TcpServer.subscribe(observer);
    return true;
}

// One pass of the accept loop: get the listener if it is still missing, wait for a connection,
// then refuse it or make it the only peer. Failures return true as well, so that the loop goes on.
bool UsbIpClient::ProcessTcpServerAcceptThread()
{
    if (!m_Listening) {
        m_Listening = InitTcpServer();
        if (!m_Listening) {
            m_AcceptThread.SleepWhileActive(ACCEPT_RETRY_MS);
            return true;
        }
        m_Logger.info("port %d free again, listening", CONTROL_PORT);
    }
    std::string address;
    uint16_t port = 0;
    int fd = -1;
    try {
        // INT_MAX / 1000 is 2147483 seconds, which as 2147483000 milliseconds still fits the int
        // that poll takes.
        fd = m_TcpServer.acceptClient(ACCEPT_WAIT_S, address, port);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == ACCEPT_TIMEOUT)
            return true;
        m_Logger.error("accept client failed: %s", e.what());
        // A connection past the listener's bounds is closed; the next one
        // is taken at once.
        if (std::string(e.what()).rfind(ACCEPT_REFUSED, 0) != 0)
            m_AcceptThread.SleepWhileActive(ACCEPT_RETRY_MS);
        return true;
    }

    // The listener stays open while the side is switched off, so a connection is accepted and
    // closed at once. Peers that are still recorded go with it.
    if (!IsEnabled()) {
        m_Logger.warn("usbip client disabled: close connection from %s:%d(%d)", address.c_str(), port, fd);
        m_TcpServer.close(fd);
        UninitDevices();
        return true;
    }
    // A second connection from a known address drops the new connection and the recorded peer
    // alike. The unit is taken on its next attempt, when its entry is gone.
    if (IsClientIpExsit(address)) {
        m_Logger.info("remove exist client [%s]", address.c_str());
        m_TcpServer.close(fd);
        UninitDevices();
        return true;
    }
    // A new address displaces the present peer, so the map holds a single entry afterwards. The
    // mutex is free between this call and the lock below, which does no harm to that rule because
    // peers are added on this thread alone.
    DisconnectUsbipClients();
    ZQ::CAutoLock g(m_ClientsMutex);
    Client_t& client = m_Clients[address];
    client = Client_t();
    client.address = address;
    client.port = port;
    client.connection = fd;
    m_Logger.info("add client %s:%d(%d)", address.c_str(), port, fd);
    UpdateConnectStatus();
    return true;
}

bool UsbIpClient::IsClientIpExsit(const std::string& address)
{
    ZQ::CAutoLock g(m_ClientsMutex);
    return m_Clients.count(address) != 0;
}

// The message goes out before RemoveClient closes the connection it needs. begin() is fetched anew
// in each round because RemoveClient erases the entry.
void UsbIpClient::DisconnectUsbipClients()
{
    ZQ::CAutoLock g(m_ClientsMutex);
    while (!m_Clients.empty()) {
        auto at = m_Clients.begin();
        // The displaced unit switches its export off.
        m_Logger.warn("disconnect %s:%d(%d): another exporting unit took over", at->second.address.c_str(),
                      at->second.port, at->second.connection);
        m_TcpServer.sendToClient(at->second.address, DISCONNECT, std::strlen(DISCONNECT));
        RemoveClient(at);
    }
}

// m_ClientsMutex is taken here and once more further down, through RemoveClient,
// RemoveDevicesInClient, NotifyUsbGadget and RefreshDeviceList, so it has to stay a recursive
// mutex.
void UsbIpClient::UninitDevices()
{
    ZQ::CAutoLock g(m_ClientsMutex);
    while (!m_Clients.empty())
        RemoveClient(m_Clients.begin());
}

// Call it with m_ClientsMutex held; the iterator is invalid afterwards. The status depends on
// whether the map is empty, so its update has to follow the erase.
void UsbIpClient::RemoveClient(std::map<std::string, Client_t>::iterator at)
{
    CloseTcpClient(at->second);
    RemoveDevicesInClient(at->second);
    m_Clients.erase(at);
    UpdateConnectStatus();
}

// "1" stands for at least one peer, "2" for none, written only on a change. When one unit
// displaces another, the variable goes to "2" in RemoveClient and back to "1" once the new peer is
// in the map.
void UsbIpClient::UpdateConnectStatus()
{
    const bool connected = !m_Clients.empty();
    if (connected == m_StatusConnected)
        return;
    m_StatusConnected = connected;
    m_Logger.info("usbip client %s", connected ? "connected" : "not connected");
    m_DataEngine.AttachThread();
    m_DataEngine.UpdateVar(LABEL_STATUS, m_Oid, connected ? "1" : "2");
    m_DataEngine.DetachThread();
}

// The -1 left behind makes a second call do nothing; otherwise it could close a descriptor number
// that has been given out again.
void UsbIpClient::CloseTcpClient(Client_t& client)
{
    if (client.connection == -1)
        return;
    m_TcpServer.close(client.connection);
    client.connection = -1;
}

// Runs in the server's callback, so it only queues the message and leaves the attaching to the
// schedule.
void UsbIpClient::IncomingMsg(const std::string& address, uint16_t port, const std::string& message)
{
    m_RxQueue.Put(TcpRxMsg_t{address, port, message}, MSG_ENQUEUE_WAIT_MS);
    m_Events.Post(Task(this, &UsbIpClient::ScheduleTcpRxMsgEvent), 0);
}

void UsbIpClient::Disconnected(const std::string& address, uint16_t port, const std::string&)
{
    m_Logger.info("disconnected %s:%d by the client", address.c_str(), port);
    m_DisconnectQueue.Put(TcpDisconnectMsg_t{address, port}, MSG_ENQUEUE_WAIT_MS);
    m_Events.Post(Task(this, &UsbIpClient::ScheduleDisconnectEvent), 0);
}

// Empties the queue in one run, waiting up to 5 ms for a further message. Events posted for
// messages already handled then find nothing to do.
void UsbIpClient::ScheduleTcpRxMsgEvent()
{
    TcpRxMsg_t msg;
    while (m_RxQueue.Get(msg, RX_NEXT_WAIT_MS)) {
        {
            ZQ::CAutoLock g(m_ClientsMutex);
            const auto found = m_Clients.find(msg.address);
            // Address and port both have to match, so a message left over from an earlier
            // connection of the same unit is dropped.
            if (found == m_Clients.end() || found->second.port != msg.port)
                continue;
            // A message of whatever content counts as a sign of life, not only a heartbeat.
            found->second.heartbeatCount = 0;
        }
        // A disabled side attaches nothing (its peers are being dropped).
        if (IsEnabled())
            ProcessTcpServerRxMsg(msg.address, msg.message);
    }
}

// Picks the bus ids out of a message that may hold several entries. In
// "[export:1-1.2][export:1-3]" the first marker is found at 1, its id starts at 8 and ends before
// the ']' at 13, which gives "1-1.2"; the search goes on at 14 and gives "1-3". Other text is
// skipped, and an entry without its ']' ends the scan.
void UsbIpClient::ProcessTcpServerRxMsg(const std::string& address, const std::string& message)
{
    size_t at = 0;
    for (;;) {
        const size_t start = message.find(EXPORT, at);
        if (start == std::string::npos)
            return;
        const size_t busStart = start + std::strlen(EXPORT);
        const size_t end = message.find(']', busStart);
        if (end == std::string::npos)
            return;
        AttachRemoteDevice(address, message.substr(busStart, end - busStart));
        at = end + 1;
    }
}

void UsbIpClient::ScheduleDisconnectEvent()
{
    TcpDisconnectMsg_t msg;
    while (m_DisconnectQueue.Get(msg, 0)) {
        ZQ::CAutoLock g(m_ClientsMutex);
        const auto found = m_Clients.find(msg.address);
        // A late notice about an older connection must not remove the peer that has since
        // connected from the same address.
        if (found == m_Clients.end() || found->second.port != msg.port)
            continue;
        Client_t& client = found->second;
        // CloseTcpClient sets the field to -1, while the log line below still needs the number.
        const int connection = client.connection;
        CloseTcpClient(client);
        RemoveDevicesInClient(client);
        m_Logger.info("remove client %s:%d(%d)", client.address.c_str(), client.port, connection);
        m_Clients.erase(found);
        UpdateConnectStatus();
    }
}

// Each run sends a heartbeat and counts one more interval without a message; ScheduleTcpRxMsgEvent
// sets the count back to 0. With a limit of 3, counts 1 to 3 would keep the peer and the fourth
// silent run would drop it.
void UsbIpClient::ScheduleHeartBeatEvent()
{
    ZQ::CAutoLock g(m_ClientsMutex);
    for (auto at = m_Clients.begin(); at != m_Clients.end();) {
        Client_t& client = at->second;
        m_TcpServer.sendToClient(client.address, HBEAT, std::strlen(HBEAT));
        if (++client.heartbeatCount <= HEARTBEAT_LIMIT) {
            ++at;
            continue;
        }
        const int connection = client.connection;
        m_Logger.info("disconnect %s:%d(%d) because heartbeat timeout", client.address.c_str(), client.port,
                      connection);
        CloseTcpClient(client);
        RemoveDevicesInClient(client);
        m_Logger.info("remove client %s:%d(%d)", client.address.c_str(), client.port, connection);
        // The loop needs the next entry, which RemoveClient does not hand back, so its steps are
        // written out here.
        at = m_Clients.erase(at);
        UpdateConnectStatus();
    }
}

// ---------------------------------------------------------------------------
// Devices

void UsbIpClient::AttachRemoteDevice(const std::string& address, const std::string& busId)
{
    // The attach runs without m_ClientsMutex, so a slow unit does not hold up the threads that
    // need the peers. That is why the peer is looked up only afterwards.
    m_Logger.info("try to attach %s/%s", address.c_str(), busId.c_str());
    unsigned networkInterface = 0;
    {
        ZQ::CAutoLock g(m_SettingsMutex);
        networkInterface = m_NetworkInterface;
    }
    const int fd = UsbIpUtils::AttachDevice(address, busId, static_cast<NetworkConnector_e>(networkInterface));
    if (fd < 0)
        return;

    // From its insertion on, the record owns the descriptor, and CloseSocket ends it when the
    // record goes. The local bus id is not known yet; it comes with the arrival notice.
    Device_t device;
    device.remoteBusId = busId;
    device.host = address;
    device.socket = fd;
    {
        ZQ::CAutoLock g(m_ClientsMutex);
        const auto found = m_Clients.find(address);
        // A peer gone meanwhile: the device is detached where it shows up
        // (the virtual host controller holds the connection till then).
        if (found == m_Clients.end()) {
            ::close(fd);
            return;
        }
        auto& devices = found->second.devices;
        const auto old = devices.find(busId);
        // The same bus id announced again replaces its record. The old one has to be erased first,
        // since emplace leaves an existing entry as it is and the new descriptor would have no
        // owner.
        if (old != devices.end()) {
            Device_t& previous = old->second;
            m_Logger.info("remove old %s dev %s/%s(%d)", previous.ready ? "ready" : "unready", previous.host.c_str(),
                          busId.c_str(), previous.socket);
            // An unready one is not on the virtual host controller yet.
            if (!previous.localBusId.empty())
                UsbIpUtils::DetachDevice(previous.localBusId);
            CloseSocket(previous.socket);
            if (previous.ready)
                RemoveDeviceFromDatabase(previous.localBusId);
            devices.erase(old);
        }
        devices.emplace(busId, device);
        m_Logger.info("add unready dev %s/%s(%d)", address.c_str(), busId.c_str(), fd);
    }
    // Counted from the latest attach.
    m_Events.ArmNoWait(EVENT_UNREADY_CLEAR, Task(this, &UsbIpClient::ScheduleClearUnreadyDeviceEvent),
                       UNREADY_CLEAR_MS);
}

// Drops attached devices whose arrival notice did not come in time. Should one still turn up
// later, ProcessDeviceNotifyMsg finds no record for it and detaches it.
void UsbIpClient::ScheduleClearUnreadyDeviceEvent()
{
    ZQ::CAutoLock g(m_ClientsMutex);
    for (auto& peer : m_Clients) {
        auto& devices = peer.second.devices;
        for (auto at = devices.begin(); at != devices.end();) {
            Device_t& device = at->second;
            if (device.ready) {
                ++at;
                continue;
            }
            m_Logger.info("remove unready dev %s/%s after timeout", device.host.c_str(), at->first.c_str());
            // Not on the virtual host controller yet: only its connection goes.
            if (!device.localBusId.empty())
                UsbIpUtils::DetachDevice(device.localBusId);
            CloseSocket(device.socket);
            at = devices.erase(at);
        }
    }
}

// Called by the monitor. It waits a limited time for a free slot; a notice that finds none is
// logged and dropped.
void UsbIpClient::GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    if (!m_NotifyQueue.Put(msg, MSG_ENQUEUE_WAIT_MS))
        m_Logger.error("enqueue device notify msg failed");
}

bool UsbIpClient::ProcessDeviceNotifyThread()
{
    UsbDeviceNotifyMsg_t msg;
    // Waits until a device comes or goes; a stop ends the wait through the
    // queue's Wake (the thread's waker).
    if (m_NotifyQueue.Get(msg))
        ProcessDeviceNotifyMsg(msg);
    return true;
}

void UsbIpClient::ProcessDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    // Devices of the virtual host controller are recognised by bus 3: "3-1" passes, "1-1.2" and
    // "13-1" are ignored. Comparing from position 0 also copes with an empty bus id.
    if (msg.busId.compare(0, 2, "3-") != 0) {
        m_Logger.info("ignore local dev %s", msg.busId.c_str());
        return;
    }

    if (!msg.attached) {
        // A device that was already taken out with its peer has no record here, so its departure
        // needs nothing more.
        if (RemoveReadyDevice(msg.busId)) {
            m_Logger.info("remove dev %s", msg.busId.c_str());
            NotifyUsbGadget(DEPARTURE_PUSH_MS);
        } else {
            m_Logger.info("ignore removing %s", msg.busId.c_str());
        }
        return;
    }

    std::string host, remoteBusId;
    int fd = -1;
    // The attach writes the port's record right after the kernel took the
    // connection; a device enumerated quicker than that is looked for again
    // for a moment instead of being left unready on the port for good (its
    // exporter does not announce it again while the connection lives).
    bool recorded = UsbIpUtils::GetRemoteInfo(msg.busId, host, remoteBusId, fd);
    // The sleep is part of the condition, so a stopping thread leaves the loop at once. With the
    // first look above, the record is read up to eleven times.
    for (unsigned i = 0; !recorded && i < RECORD_RETRIES && m_NotifyThread.SleepWhileActive(RECORD_RETRY_MS); ++i)
        recorded = UsbIpUtils::GetRemoteInfo(msg.busId, host, remoteBusId, fd);
    if (!recorded) {
        m_Logger.warn("get remote info failed for %s, will re-attach it later", msg.busId.c_str());
        return;
    }

    Device_t stray;
    // Taken as stray until its record is found: only then is localBusId cleared. A device that
    // still carries it is detached below, after the lock is released.
    stray.localBusId = msg.busId;
    stray.socket = fd;
    {
        ZQ::CAutoLock g(m_ClientsMutex);
        const auto peer = m_Clients.find(host);
        if (peer == m_Clients.end()) {
            m_Logger.info("ignore adding dev %s, the tcp client has been erased", msg.busId.c_str());
        } else {
            const auto found = peer->second.devices.find(remoteBusId);
            if (found == peer->second.devices.end()) {
                m_Logger.info("ignore adding dev %s, never happen", msg.busId.c_str());
            } else {
                Device_t& device = found->second;
                device.id = msg.id;
                device.localBusId = msg.busId;
                // Set together with localBusId: the bus id tells the removal code that there is
                // something to detach, ready tells it that a row exists.
                device.ready = true;
                AddDeviceToDatabase(msg);
                m_Logger.info("add remote dev %s(%d) %04x:%04x <- %s/%s", msg.busId.c_str(), device.socket,
                              msg.id.vendorId, msg.id.productId, host.c_str(), remoteBusId.c_str());
                stray.localBusId.clear();
            }
        }
    }
    if (!stray.localBusId.empty()) {
        // The record's descriptor was the attach's own: closed already (with
        // its device record, or when the attach found its peer gone), and
        // its number may serve another connection now. The detach ends it.
        stray.socket = -1;
        CloseUsbipDevice(stray);
        return;
    }
    NotifyUsbGadget(0);
}

// Searches the devices of all peers, since a departure notice names only the local bus id.
// Returning right after the erase keeps the loops from using the erased iterator.
bool UsbIpClient::RemoveReadyDevice(const std::string& localBusId)
{
    ZQ::CAutoLock g(m_ClientsMutex);
    for (auto& peer : m_Clients) {
        auto& devices = peer.second.devices;
        for (auto at = devices.begin(); at != devices.end(); ++at) {
            Device_t& device = at->second;
            if (device.localBusId != localBusId)
                continue;
            UsbIpUtils::DetachDevice(localBusId);
            CloseSocket(device.socket);
            RemoveDeviceFromDatabase(localBusId);
            devices.erase(at);
            return true;
        }
    }
    return false;
}

void UsbIpClient::CloseUsbipDevice(Device_t& device)
{
    UsbIpUtils::DetachDevice(device.localBusId);
    CloseSocket(device.socket);
}

void UsbIpClient::CloseSocket(int& fd)
{
    if (fd == -1)
        return;
    ::close(fd);
    fd = -1;
}

// Expects m_ClientsMutex to be held. A device without a local bus id only has its descriptor
// closed; a ready one is detached and loses its row too. Subscribers are notified once, after the
// loop, and only if a ready device went, as unready ones are not on their list.
void UsbIpClient::RemoveDevicesInClient(Client_t& client)
{
    bool readyWent = false;
    auto& devices = client.devices;
    for (auto at = devices.begin(); at != devices.end();) {
        Device_t& device = at->second;
        m_Logger.info("close %s/%s(%d)", device.host.c_str(), at->first.c_str(), device.socket);
        if (!device.localBusId.empty())
            UsbIpUtils::DetachDevice(device.localBusId);
        CloseSocket(device.socket);
        if (device.ready) {
            RemoveDeviceFromDatabase(device.localBusId);
            readyWent = true;
        }
        m_Logger.info("remove dev %s/%s", device.host.c_str(), at->first.c_str());
        at = devices.erase(at);
    }
    if (readyWent)
        NotifyUsbGadget(DEPARTURE_PUSH_MS);
}

// ---------------------------------------------------------------------------
// The list of ready devices

void UsbIpClient::RefreshDeviceList(bool& unready)
{
    // The list is built aside and swapped in, so m_ListMutex is held just for the swap. Taking
    // m_ClientsMutex first is the lock order to keep. unready reports whether a device still waits
    // for its arrival notice.
    std::vector<UsbDeviceId_t> ids;
    unready = false;
    ZQ::CAutoLock g(m_ClientsMutex);
    for (const auto& peer : m_Clients)
        for (const auto& entry : peer.second.devices) {
            if (entry.second.ready)
                ids.push_back(entry.second.id);
            else
                unready = true;
        }
    ZQ::CAutoLock l(m_ListMutex);
    m_DeviceList.swap(ids);
}

// The list is taken now, the push comes later. While a device is unready, UNREADY_PUSH_MS replaces
// delayMs, so the 0 passed after an arrival turns into a wait in which further devices can join
// the same push.
void UsbIpClient::NotifyUsbGadget(uint32_t delayMs)
{
    bool unready = false;
    RefreshDeviceList(unready);
    m_Events.ArmNoWait(EVENT_LIST_PUSH, Task(this, &UsbIpClient::PutDeviceListFunctor),
                       unready ? UNREADY_PUSH_MS : delayMs);
}

void UsbIpClient::PutDeviceListFunctor()
{
    // Subscribers run with m_ListMutex held. One that waited for m_ClientsMutex here would take
    // the two in the opposite order to RefreshDeviceList and could deadlock.
    ZQ::CAutoLock g(m_ListMutex);
    m_Logger.info("put %lu devs to subscriber", static_cast<unsigned long>(m_DeviceList.size()));
    m_DeviceListDelegate(m_DeviceList);
}

// The row's instance comes from the local bus id, so "3-1" becomes row .3.1, and
// RemoveDeviceFromDatabase finds it again through the same conversion.
void UsbIpClient::AddDeviceToDatabase(const UsbDeviceInfo_t& info)
{
    std::string manufacturer, product;
    m_DeviceMonitor.GetStringDescriptors(info.id, manufacturer, product);
    const TRM::CParam row = MakeUsbDeviceRow(info, manufacturer, product);
    m_DataEngine.AttachThread();
    m_DataEngine.InsertRow(DEVICE_LIST, m_Oid, GetOidFromBusid(info.busId), row);
    m_DataEngine.DetachThread();
}

void UsbIpClient::RemoveDeviceFromDatabase(const std::string& busId)
{
    m_DataEngine.AttachThread();
    m_DataEngine.RemoveRow(DEVICE_LIST, m_Oid, GetOidFromBusid(busId));
    m_DataEngine.DetachThread();
}

// ---------------------------------------------------------------------------
// Kernel modules

void UsbIpClient::InitUsbipModules()
{
    // vhci-hcd builds on usbip-core, so the core is loaded first. A failed modprobe is logged and
    // the start goes on.
    for (const char* module : {"usbip-core", "vhci-hcd"})
        if (Sys::CommandRunner::Run({"modprobe", module}) != 0)
            m_Logger.error("modprobe %s failed", module);
}

void UsbIpClient::UninitUsbipModules()
{
    // The reverse order of loading: usbip-core cannot be unloaded while vhci-hcd uses it.
    for (const char* module : {"vhci-hcd", "usbip-core"})
        if (Sys::CommandRunner::Run({"modprobe", "-r", module}) != 0)
            m_Logger.error("modprobe -r %s failed", module);
}
