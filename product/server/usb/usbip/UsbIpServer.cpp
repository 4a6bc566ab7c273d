/*
 * Offers the USB devices plugged into this unit to one configured attaching unit over USB/IP.
 * Monitor callbacks queue arrivals and departures, the notify thread turns them into records and
 * engine rows, and a one-second tick posts work to the schedule that connects, binds selected
 * devices and announces those nobody has imported yet. The daemon thread accepts the import
 * connections that answer these announcements and stores their sockets in the device records.
 * Records and the score total share the device mutex, pending kernel arrivals the early mutex and
 * the configuration the settings mutex. Devices that do not enumerate or unbind lead to a power
 * cycle of the ports, and repeated bind failures to a reload of the kernel modules.
 */
#include "usb/usbip/UsbIpServer.h"

#include "common/CommonInterface.h"
#include "sys/CommandRunner.h"
#include "tinyalsa/asoundlib.h"
#include "trm/Convert.h"
#include "trm/DataEngine.h"
#include "trm/Param.h"
#include "trm/TrmServer.h"
#include "usb/hidapi_backend.h"
#include "usb/usbip/UsbIpBusId.h"
#include "usb/usbip/UsbIpSettings.h"
#include "usb/usbip/usbip-utils/UsbIpUtils.h"
#include "zq/Time.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const char* const GROUP = "UsbIpServer";
const char* const DEVICE_LIST = "UsbDevice";
const char* const USER = "trm.server";
const char* const LABEL_ENABLE = "usbipserverEnable";
const char* const LABEL_ADDRESS = "usbipserverServerIpAddress";
const char* const LABEL_NIC = "usbipserverNic";
const char* const LABEL_STATUS = "usbipserverConnectStatus";
const char* const LABEL_CONNECT = "usbdeviceConnect";
const char* const SETTINGS[] = {LABEL_ENABLE, LABEL_ADDRESS, LABEL_NIC};
// The settings are read from instance 1, the same one m_Oid names; device rows come and go, so
// their subscription takes a wildcard instead.
const char* const ONE_INSTANCE = ".1";
const char* const EVERY_ROW = "%";

const char* const HBEAT = "hbeat";
const char* const EXPORT = "export:";
const char* const DISCONNECT = "disconnect";

const unsigned CONNECT_TIMEOUT_S = 2;
const unsigned DISABLED_SLEEP_MS = 500;
const unsigned TICK_MS = 1000;
const uint32_t CLOSE_DELAY_MS = 200;
// Must stay above CLOSE_DELAY_MS: after a settings change the old connection is closed at 200 ms
// and the new one opened at 220 ms. In the other order the open would find the old connection up
// and do nothing.
const uint32_t REOPEN_DELAY_MS = 220;
const uint32_t MODULE_RESET_DELAY_MS = 100;
const unsigned DAEMON_RETRY_MS = 2000;
const int DAEMON_WAIT_MS = 2000;
const size_t NOTIFY_SLOTS = 16;
// Longer input is not examined for a command, though it still counts as a sign of life from the
// peer.
const size_t MAX_MESSAGE = 4096;

// The IPv4 address of a configured name or address text; false when none.
bool ResolveIpv4(const std::string& text, in_addr& address)
{
    // Numeric text is converted directly, so an address in dotted form needs no name lookup.
    if (inet_aton(text.c_str(), &address) != 0)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty setting fails here without a lookup, so it matches no peer.
    if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    // The hints restrict the results to IPv4, which makes this cast valid. Just the first result
    // is used, so a name with several addresses stands for one of them.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

// Registers with the engine, takes over the stored settings and switches port power on. Threads
// and monitors stay idle until StartServer.
UsbIpServer::UsbIpServer(TRM::CTrmServer& server, ZQ::CSchedule& schedule)
    : m_DataEngine(server.GetDataEngine())
    , m_Schedule(schedule)
    , m_NotifyQueue(NOTIFY_SLOTS)
    , m_MainThread("QRL-UsbIpDMain", ZQ::CThread::Body(this, &UsbIpServer::ProcessTcpClientMainThread),
                   ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_DaemonThread("QRL-UsbIpDaemon", ZQ::CThread::Body(this, &UsbIpServer::ProcessUsbipDaemonThread),
                     ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_NotifyThread("QRL-UsbIpDNotify", ZQ::CThread::Body(this, &UsbIpServer::ProcessDeviceNotifyThread),
                     ZQ::CThread::GetPriority(), ZQ::CThread::GetPolicy())
    , m_Oid(1)
    , m_Logger(log4cpp::Category::getInstance("qrl.usbipserver"))
    , m_Events(schedule, EVENT_COUNT)
    , m_DeviceFunctor(this, &UsbIpServer::GetDeviceNotifyMsg)
    , m_EarlyFunctor(this, &UsbIpServer::GetEarlyNotifyMsg)
{
    m_NotifyThread.SetWaker(ZQ::CFunctor<void()>(&m_NotifyQueue, &ZQ::CMessageQueue<UsbDeviceNotifyMsg_t>::Wake));
    server.RegTrmEventHandler(this);
    m_DataEngine.CreateGroup(GROUP, m_Oid, this);
    m_DataEngine.CreateList(DEVICE_LIST, m_Oid, this);

    // Subscribed before the settings are read below, so that a change made between the two still
    // reaches HandleEvent, which then waits for the settings mutex.
    for (const char* label : SETTINGS)
        m_DataEngine.Subscribe(label, this, ONE_INSTANCE);
    m_DataEngine.Subscribe(LABEL_CONNECT, this, EVERY_ROW);

    {
        ZQ::CAutoLock g(m_SettingsMutex);
        const auto read = [&](const char* label) {
            return m_DataEngine.GetVar(USER, label, m_Oid).GetValue().ToString("");
        };
        m_Enable = UsbIpSettings::IsOn(read(LABEL_ENABLE));
        m_NetworkInterface = UsbIpSettings::Number(read(LABEL_NIC));
        m_ServerAddress = read(LABEL_ADDRESS);
        m_SettingsChanged = false;
    }

    m_Logger.info("turn usb vbus power on");
    m_Gpio.SetValue(USB_VBUS_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, true);
    // While this flag is set GetDeviceNotifyMsg discards notifications, so it has to be down
    // before the monitors start.
    m_VbusResetting = false;

    m_EarlyMonitor.SubscribeNotifyMsg(m_EarlyFunctor);
    m_DeviceMonitor.SubscribeNotifyMsg(m_DeviceFunctor);
}

// The engine is detached first so no new events come in, then the threads and monitors that feed
// the queue and the schedule end. Devices are not unbound and modules not unloaded here;
// StopServer does that.
UsbIpServer::~UsbIpServer()
{
    for (const char* label : SETTINGS)
        m_DataEngine.Unsubscribe(label, this, ONE_INSTANCE);
    m_DataEngine.Unsubscribe(LABEL_CONNECT, this, EVERY_ROW);
    m_DataEngine.UnregHandler(this);
    // Whatever the owner left running ends before the members go.
    m_NotifyThread.Cancel();
    m_MainThread.Cancel();
    m_DaemonThread.Cancel();
    m_EarlyMonitor.StopMonitor();
    m_DeviceMonitor.StopMonitor();
    m_EarlyMonitor.UnsubscribeNotifyMsg(m_EarlyFunctor);
    m_DeviceMonitor.UnsubscribeNotifyMsg(m_DeviceFunctor);
    m_StatusDelegate.Clear();
    m_Events.Close();
    m_TcpClient.close();
    ClearEarlyDevices();
}

// The order matters: modules are loaded before the daemon listens, the client gets its observer
// before the main thread can connect, and the monitors start last, when the notify thread is
// already there to empty the queue.
void UsbIpServer::StartServer()
{
    m_Logger.info("start usbip server");
    InitUsbipModules();
    InitUsbipDaemon();
    InitTcpClient();
    m_NotifyThread.Run();
    m_MainThread.Run();
    m_DaemonThread.Run();
    m_EarlyMonitor.StartMonitor();
    m_DeviceMonitor.StartMonitor();
}

// Threads and monitors stop first, so nothing adds devices or sockets during the teardown. Devices
// are then unbound before the modules that drive them are unloaded.
void UsbIpServer::StopServer()
{
    m_Logger.info("stop usbip server");
    m_NotifyThread.Cancel();
    m_MainThread.Cancel();
    m_DaemonThread.Cancel();
    m_EarlyMonitor.StopMonitor();
    m_DeviceMonitor.StopMonitor();
    // Nothing scheduled runs on a stopped side (a reconnection, a power
    // cycle the closing below asks for).
    m_Events.Close();
    // This leaves the devices freshly bound again; UninitDevices right after it unbinds them and
    // drops the records.
    CloseAllSockets();
    UninitDevices();
    UninitUsbipDaemon();
    UninitUsbipModules();
    ClearEarlyDevices();
    // CloseAllSockets leaves the flag alone, so it is cleared here, and the status is published
    // just when a connection was up.
    if (m_Connected.exchange(false))
        UpdateNetworkStatus();
}

// The functor is called from the notify thread after a device was added or removed, once both the
// record and the engine row are up to date and without the device mutex held.
long UsbIpServer::SubscribeUsbStatus(const ZQ::CFunctor<void()>& functor)
{
    return m_StatusDelegate.Subscribe(functor);
}

long UsbIpServer::UnsubscribeUsbStatus(const ZQ::CFunctor<void()>& functor)
{
    return m_StatusDelegate.Unsubscribe(functor);
}

// Settings are stored at once and take effect through delayed tasks. A change of a device's
// selection adjusts the bookkeeping alone; the bind or unbind follows in the next
// SendExportOrHbeatMsg.
void UsbIpServer::HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                              const std::string& newVal, const TRM::CParam&)
{
    m_Logger.debug("label %s, inst %s, oldVal %s, newVal %s", label.c_str(), inst.OidStr().c_str(), oldVal.c_str(),
                   newVal.c_str());
    if (label == LABEL_ENABLE || label == LABEL_ADDRESS || label == LABEL_NIC) {
        {
            ZQ::CAutoLock g(m_SettingsMutex);
            if (label == LABEL_ENABLE)
                m_Enable = UsbIpSettings::IsOn(newVal);
            else if (label == LABEL_ADDRESS)
                m_ServerAddress = newVal;
            else
                m_NetworkInterface = UsbIpSettings::Number(newVal);
            // Lets OpenConnections log a failure again, since the new settings may fail for
            // another reason.
            m_SettingsChanged = true;
        }
        m_Logger.info("network config changed");
        // Both tasks sit in slots, so a burst of changes ends in one reconnection: an address
        // change at 0 ms and an interface change at 150 ms close at 350 ms and open at 370 ms.
        // When the side was switched off, the open returns without connecting.
        Replace(EVENT_CLOSE, Task(this, &UsbIpServer::CloseConnections), CLOSE_DELAY_MS);
        Replace(EVENT_OPEN, Task(this, &UsbIpServer::OpenConnections), REOPEN_DELAY_MS);
    } else if (label == LABEL_CONNECT) {
        const std::string busId = GetBusidFromOid(inst);
        const bool selected = UsbIpSettings::IsOn(newVal);
        ZQ::CAutoLock g(m_DeviceMutex);
        const auto found = m_Devices.find(busId);
        if (found == m_Devices.end() || found->second.selected == selected)
            return;
        // The total stays the sum of the scores of the selected devices.
        Device_t& device = found->second;
        // The early return above keeps a repeated value from counting the score twice. The limit
        // is not consulted here: a selection made through the row is taken as it is, and
        // CheckAndSetupDevList then adds nothing while the total is at or over the limit.
        device.selected = selected;
        if (selected)
            m_ScoreTotal += device.score;
        else
            m_ScoreTotal -= device.score;
    }
}

// ---------------------------------------------------------------------------
// Device notifications

void UsbIpServer::GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg)
{
    // Read once, so that the bookkeeping below and the decision to drop agree even if power comes
    // back in between.
    const bool dropped = m_VbusResetting;
    {
        // An arrival libusb reports and that is taken: a kernel "add"
        // handled after it finds it here. One dropped is not, so that its
        // "add" still leads to the power cycle that brings it back.
        ZQ::CAutoLock g(m_EarlyMutex);
        // A departure is noted even when it is dropped; otherwise the device's next kernel event
        // would be ignored as already reported and get no deadline.
        if (!msg.attached)
            m_Reported.erase(msg.busId);
        else if (!dropped)
            m_Reported.insert(msg.busId);
    }
    // The power cycle empties the device list itself, so the departures it causes have nothing
    // left to remove.
    if (dropped) {
        m_Logger.info("drop dev %s %s msg during vbus resetting", msg.busId.c_str(),
                      msg.attached ? "attach" : "detach");
        return;
    }
    // With the queue full this waits up to MSG_ENQUEUE_WAIT_MS, after which the notification is
    // lost and logged.
    if (!m_NotifyQueue.Put(msg, MSG_ENQUEUE_WAIT_MS))
        m_Logger.error("enqueue device notify msg failed");
}

// Starts a deadline for a device the kernel has seen but libusb has not reported.
// ProcessDeviceNotifyThread cancels it when the report comes; if none does within
// USB_ENUMERATION_TIMEOUT_MS, the ports are power cycled. The kernel's sysname and libusb's bus id
// serve as the same key.
void UsbIpServer::GetEarlyNotifyMsg(const UsbEarlyNotifyMsg_t& msg)
{
    ZQ::CAutoLock g(m_EarlyMutex);
    // The kernel's event and libusb's report of one arrival reach their
    // monitors in either order: a device libusb reported already arrived,
    // and no deadline waits for it.
    if (m_Reported.count(msg.sysname) != 0) {
        m_Logger.info("ignore early dev %s, reported by libusb", msg.sysname.c_str());
        return;
    }
    auto found = m_EarlyDevices.find(msg.sysname);
    // Logged once the deadline is armed.
    if (found == m_EarlyDevices.end()) {
        EarlyDevice_t& early = m_EarlyDevices[msg.sysname];
        early.sysname = msg.sysname;
        early.time = msg.time;
        early.deadline = Post(Task(this, &UsbIpServer::ScheduleResetVbusPowerEvent), USB_ENUMERATION_TIMEOUT_MS);
        m_Logger.info("add early dev %s", msg.sysname.c_str());
        return;
    }
    found->second.time = msg.time;
    // A repeated kernel event restarts the full timeout. The cancel must not wait: the task it
    // cancels takes the early mutex in ClearEarlyDevices, and this thread holds it.
    found->second.deadline.CancelNoWait();
    found->second.deadline = Post(Task(this, &UsbIpServer::ScheduleResetVbusPowerEvent), USB_ENUMERATION_TIMEOUT_MS);
    m_Logger.info("update early dev %s", msg.sysname.c_str());
}

// Handles one notification per call. It runs on its own thread because reading descriptors,
// enumerating and binding can take long and would hold up the monitors' callbacks.
bool UsbIpServer::ProcessDeviceNotifyThread()
{
    UsbDeviceNotifyMsg_t msg;
    // Waits until a device comes or goes; a stop ends the wait through the
    // queue's Wake (the thread's waker).
    if (!m_NotifyQueue.Get(msg))
        return true;

    {
        ZQ::CAutoLock g(m_EarlyMutex);
        // Done before the type and duplicate checks and for departures too, so that a device that
        // is ignored further down does not leave a deadline behind that cuts the power.
        const auto found = m_EarlyDevices.find(msg.busId);
        if (found != m_EarlyDevices.end()) {
            m_Logger.info("remove early dev %s", msg.busId.c_str());
            found->second.deadline.CancelNoWait();
            m_EarlyDevices.erase(found);
        }
    }

    if (!msg.attached) {
        bool known = false;
        {
            ZQ::CAutoLock g(m_DeviceMutex);
            known = m_Devices.count(msg.busId) != 0;
        }
        if (known) {
            m_Logger.info("remove local dev %s", msg.busId.c_str());
            RemoveDeviceFromList(msg.busId);
            RemoveDeviceFromDatabase(msg.busId);
            m_StatusDelegate();
        } else {
            m_Logger.info("ignore removing dev %s", msg.busId.c_str());
        }
        // A departure may have freed score, so a device that did not fit before can be selected
        // now.
        CheckAndSetupDevList();
        return true;
    }

    // Such a device gets neither a record nor a row, so its later departure takes the branch for
    // unknown devices.
    if (msg.type == USB_DEVICE_TYPE_OTHER) {
        m_Logger.info("ignore unkown dev %s", msg.busId.c_str());
        return true;
    }

    bool known = false;
    {
        ZQ::CAutoLock g(m_DeviceMutex);
        known = m_Devices.count(msg.busId) != 0;
    }
    // A repeated arrival must not replace the record, which holds the bind state and the open
    // import socket.
    if (known) {
        m_Logger.info("ignore adding dev %s", msg.busId.c_str());
        CheckAndSetupDevList();
        return true;
    }

    std::string manufacturer, product;
    // A device whose strings cannot be read is not recorded; the ports are power cycled so that it
    // enumerates anew. The cycle is posted because it belongs on the schedule with the other
    // repairs.
    if (m_DeviceMonitor.GetStringDescriptors(msg.id, manufacturer, product) < 0) {
        Post(Task(this, &UsbIpServer::ScheduleResetVbusPowerEvent), 0);
        return true;
    }
    m_Logger.info("add local dev %s", msg.busId.c_str());
    AddDeviceToDatabase(msg, manufacturer, product);
    AddDeviceToList(msg);
    m_StatusDelegate();
    CheckAndSetupDevList();
    return true;
}

void UsbIpServer::AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                                      const std::string& product)
{
    const TRM::CParam row = MakeUsbDeviceRow(info, manufacturer, product);
    m_DataEngine.AttachThread();
    // The row's index is derived from the bus id. RemoveDeviceFromDatabase repeats the derivation,
    // and HandleEvent reverses it to find the record behind a changed row.
    m_DataEngine.InsertRow(DEVICE_LIST, m_Oid, GetOidFromBusid(info.busId), row);
    m_DataEngine.DetachThread();
}

void UsbIpServer::RemoveDeviceFromDatabase(const std::string& busId)
{
    m_DataEngine.AttachThread();
    m_DataEngine.RemoveRow(DEVICE_LIST, m_Oid, GetOidFromBusid(busId));
    m_DataEngine.DetachThread();
}

// The cost of a device is one point per HID entry, plus one for video and one for audio. A headset
// with two HID entries and audio costs 2 + 0 + 1 = 3; a device with none of these costs 0.
void UsbIpServer::CalculateDevResourceScore(Device_t& device)
{
    device.score = 0;
    if (HasHidFunctions(device.id)) {
        hid_device_info* list = HidBackend::Enumerate(device.id.vendorId, device.id.productId);
        for (const hid_device_info* entry = list; entry; entry = entry->next)
            ++device.score;
        HidBackend::FreeEnumeration(list);
    }
    if (HasUvcFunctions(device.id))
        ++device.score;
    if (HasUacFunctions(device.id))
        ++device.score;
}

void UsbIpServer::AddDeviceToList(const UsbDeviceInfo_t& info)
{
    Device_t device;
    device.busNumber = info.busNumber;
    device.deviceAddress = info.deviceAddress;
    device.busId = info.busId;
    device.id = info.id;
    // Scoring and mixer setup come before the lock, so other users of the device list do not wait
    // for an enumeration.
    CalculateDevResourceScore(device);
    if (HasUacFunctions(device.id))
        SetupUacControl();

    ZQ::CAutoLock g(m_DeviceMutex);
    // Checked again because the caller released the mutex after its own check.
    if (m_Devices.count(device.busId) != 0)
        return;
    // Reaching the limit exactly is allowed: with a limit of 8, a device of score 3 fits on a
    // total of 5 but not on 6. A device whose bind fails stays selected and keeps its score, and
    // SendExportOrHbeatMsg tries it again.
    if (m_ScoreTotal + device.score <= USBIP_RESOURCE_SCORE) {
        device.selected = true;
        device.bound = UsbIpUtils::BindDevice(device.busId);
        m_ScoreTotal += device.score;
    }
    device.bindFailures = device.bound ? 0 : 1;
    m_Devices.emplace(device.busId, device);
}

// No unbind is needed, as the device itself is gone. Its score is given back if it was selected,
// which keeps the total equal to the sum over the selected devices.
void UsbIpServer::RemoveDeviceFromList(const std::string& busId)
{
    ZQ::CAutoLock g(m_DeviceMutex);
    const auto found = m_Devices.find(busId);
    if (found == m_Devices.end())
        return;
    if (found->second.selected)
        m_ScoreTotal -= found->second.score;
    CloseDeviceUsbipSocket(found->second.importSocket);
    m_Devices.erase(found);
}

// Fills the free score with devices not yet selected, in the order of the map. It merely marks
// them; SendExportOrHbeatMsg binds them on a later tick.
void UsbIpServer::CheckAndSetupDevList()
{
    ZQ::CAutoLock g(m_DeviceMutex);
    if (m_ScoreTotal >= USBIP_RESOURCE_SCORE) {
        m_Logger.warn("Usbip Maximum score reached");
        return;
    }
    for (auto& entry : m_Devices) {
        if (m_ScoreTotal > USBIP_RESOURCE_SCORE - 1)
            break;
        Device_t& device = entry.second;
        if (device.selected)
            continue;
        // A device too costly is skipped, not the end of the search. With a limit of 8 and a total
        // of 5, a device of score 4 is passed over and a later one of score 3 is taken, which ends
        // the loop at 8.
        if (m_ScoreTotal + device.score > USBIP_RESOURCE_SCORE) {
            m_Logger.warn("Usbip Resource score limit of [%u] points required", m_ScoreTotal + device.score);
            continue;
        }
        device.selected = true;
        m_ScoreTotal += device.score;
    }
    m_Logger.debug("Usbip resource score :[%u]", m_ScoreTotal);
}

// Empties the list, the score and the engine rows. The device mutex is released before the engine
// is called, because HandleEvent takes the same mutex when the engine calls in.
void UsbIpServer::UninitDevices()
{
    {
        ZQ::CAutoLock g(m_DeviceMutex);
        for (auto& entry : m_Devices) {
            CloseDeviceUsbipSocket(entry.second.importSocket);
            if (entry.second.bound)
                UsbIpUtils::UnbindDevice(entry.first);
        }
        m_Devices.clear();
        m_ScoreTotal = 0;
    }
    m_DataEngine.AttachThread();
    m_DataEngine.RemoveAllRows(DEVICE_LIST, m_Oid);
    m_DataEngine.DetachThread();
}

// Takes the descriptor by reference and resets it to -1, so it is closed once, and a bound device
// counts as free to be announced again.
void UsbIpServer::CloseDeviceUsbipSocket(int& fd)
{
    if (fd == -1)
        return;
    m_Logger.info("close usbip sockfd %d", fd);
    ::close(fd);
    fd = -1;
}

void UsbIpServer::ClearEarlyDevices()
{
    ZQ::CAutoLock g(m_EarlyMutex);
    const uint64_t now = ZQ::Time::GetTicks1K();
    for (auto& entry : m_EarlyDevices) {
        // The cancel must not wait here: this also runs inside a deadline's own task, through
        // ScheduleResetVbusPowerEvent, which would then wait for itself.
        entry.second.deadline.CancelNoWait();
        m_Logger.info("remove early dev %s, waiting time %lu ms", entry.first.c_str(),
                      static_cast<unsigned long>(now - entry.second.time));
    }
    m_EarlyDevices.clear();
}

// Looks at the TCP state instead of reading, so no bytes are taken from the USB/IP stream. A peer
// that closed its end leaves the socket in CLOSE_WAIT, which counts as shut down, as does a
// descriptor that cannot be queried.
bool UsbIpServer::IsDeviceSocketShutdown(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

// Releases the device and binds it anew, which ends whatever import it was in. The caller holds
// the device mutex. The mixer is set between the two steps because a device bound to usbip-host is
// no longer a local sound card.
void UsbIpServer::RebindDevice(Device_t& device)
{
    UsbIpUtils::UnbindDevice(device.busId);
    if (HasUacFunctions(device.id))
        SetupUacControl();
    device.bound = UsbIpUtils::BindDevice(device.busId);
    device.bindFailures = device.bound ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The control connection

void UsbIpServer::SendExportOrHbeatMsg()
{
    // The work of one tick: brings each device's binding in line with its selection, drops import
    // sockets the peer has closed, then sends one message. It runs on the schedule, posted by the
    // main thread or called by OpenConnections.
    std::string message;
    {
        ZQ::CAutoLock g(m_DeviceMutex);
        for (auto& entry : m_Devices) {
            Device_t& device = entry.second;
            if (!device.selected) {
                if (device.bound) {
                    CloseDeviceUsbipSocket(device.importSocket);
                    UsbIpUtils::UnbindDevice(device.busId);
                    device.bound = false;
                }
                continue;
            }
            if (!device.bound) {
                if (HasUacFunctions(device.id))
                    SetupUacControl();
                device.bound = UsbIpUtils::BindDevice(device.busId);
                // The failure count is compared before it is raised. With a limit of 3 and a first
                // failure already counted as 1, further failed ticks compare 1, 2 and 3, and the
                // fourth compares 4 and asks for the module reload.
                if (device.bound) {
                    device.bindFailures = 0;
                } else if (device.bindFailures++ > USBIP_FAILURE_LIMIT && !m_Events.IsPending(EVENT_MODULE_RESET)) {
                    // A reload already on its way is not put off: binds that
                    // take as long as a tick would otherwise postpone it for ever.
                    Replace(EVENT_MODULE_RESET, Task(this, &UsbIpServer::ScheduleResetUsbipModulesEvent),
                            MODULE_RESET_DELAY_MS);
                    m_Logger.debug("dev %s bind failed %d times: reset usbip modules in %u ms", device.busId.c_str(),
                                   device.bindFailures, MODULE_RESET_DELAY_MS);
                }
            }
            if (device.importSocket != -1 && IsDeviceSocketShutdown(device.importSocket)) {
                m_Logger.info("dev %s(%d) socket shutdown by remote peer, will re-export it later",
                              device.busId.c_str(), device.importSocket);
                // Closing it here, before the test below, lets the same message announce the
                // device again.
                CloseDeviceUsbipSocket(device.importSocket);
            }
            if (device.bound && device.importSocket == -1)
                message += std::string("[") + EXPORT + device.busId + "]";
        }
    }
    // Two idle devices 1-1 and 1-2 give "[export:1-1][export:1-2]"; once both are imported the
    // message is "[hbeat]". Something is sent either way, since the attaching side drops a peer
    // that stays silent for too many heartbeats.
    if (message.empty())
        message = std::string("[") + HBEAT + "]";
    // Sent after the device mutex is released, so a slow connection does not block the other
    // threads.
    m_TcpClient.sendMsg(message.data(), message.size());
}

// The one-second tick. It decides what is due and posts it, so that connecting, sending and
// closing run on the schedule instead of on this thread.
bool UsbIpServer::ProcessTcpClientMainThread()
{
    bool enabled = false;
    {
        ZQ::CAutoLock g(m_SettingsMutex);
        enabled = m_Enable;
    }
    if (!enabled) {
        m_MainThread.SleepWhileActive(DISABLED_SLEEP_MS);
        return true;
    }
    if (!m_Connected) {
        Post(Task(this, &UsbIpServer::OpenConnections), 0);
    } else {
        // Counts ticks since the last data from the peer, which IncomingMsg sets back to 0. The
        // value before the increment is compared: with a limit of 3, ticks reading 0 to 3 still
        // send and the one reading 4 closes the connection. The next tick then finds it down and
        // reconnects.
        const unsigned taken = m_HeartbeatCount.fetch_add(1);
        if (taken <= HEARTBEAT_LIMIT) {
            Post(Task(this, &UsbIpServer::SendExportOrHbeatMsg), 0);
        } else {
            m_Logger.info("disconnect because heartbeat timeout");
            Replace(EVENT_CLOSE, Task(this, &UsbIpServer::CloseConnections), 0);
        }
    }
    m_MainThread.SleepWhileActive(TICK_MS);
    return true;
}

void UsbIpServer::OpenConnections()
{
    std::string address;
    bool enabled = false;
    unsigned networkInterface = 0;
    bool changed = false;
    {
        // The settings are copied so that the mutex is not held during the connection attempt,
        // which may take up to CONNECT_TIMEOUT_S.
        ZQ::CAutoLock g(m_SettingsMutex);
        address = m_ServerAddress;
        enabled = m_Enable;
        networkInterface = m_NetworkInterface;
        changed = m_SettingsChanged;
        m_SettingsChanged = false;
    }
    // A tick may post this while an earlier attempt is still running, and the side may be switched
    // off before it runs; both end here.
    if (!enabled || m_Connected)
        return;
    const pipe_ret_t ret = m_TcpClient.connectTo(
        address, CONTROL_PORT, CONNECT_TIMEOUT_S,
        CommonInterface::GetTranslateNetworkName(static_cast<NetworkConnector_e>(networkInterface)));
    // Saved at once, before a later call can overwrite errno.
    const int error = errno;
    if (ret.isSuccessful()) {
        m_Logger.info("connect to %s success", address.c_str());
        // Reset before m_Connected is set: the main thread starts counting as soon as it sees the
        // flag, and a count left from the previous connection would close the new one straight
        // away.
        m_HeartbeatCount = 0;
        m_Connected = true;
        UpdateNetworkStatus();
        SendExportOrHbeatMsg();
        return;
    }
    // The attempt is repeated on each tick while disconnected, so a failure is logged the first
    // time and after that just when the settings have changed.
    if (!m_ConnectFailureLogged || changed) {
        m_ConnectFailureLogged = true;
        m_Logger.error("connect to %s failed: %s(%d)", address.c_str(), ret.message().c_str(), error);
    }
}

void UsbIpServer::CloseConnections()
{
    m_Logger.info("close connections %d", m_Connected ? 1 : 0);
    if (!m_Connected)
        return;
    // Cleared before the sockets are closed, so the daemon thread stops keeping new imports and a
    // further close request finds nothing to do.
    m_Connected = false;
    CloseAllSockets();
    UpdateNetworkStatus();
}

// Publishes "1" for connected and "2" otherwise, read from m_Connected, so callers must change the
// flag first.
void UsbIpServer::UpdateNetworkStatus()
{
    m_DataEngine.AttachThread();
    m_DataEngine.UpdateVar(LABEL_STATUS, m_Oid, m_Connected ? "1" : "2");
    m_DataEngine.DetachThread();
}

// Does no teardown itself; the close goes through the same slot as a heartbeat timeout or a
// settings change, so requests that coincide lead to one close.
void UsbIpServer::Disconnection(const pipe_ret_t&)
{
    m_Logger.info("server disconnect event");
    Replace(EVENT_CLOSE, Task(this, &UsbIpServer::CloseConnections), 0);
}

void UsbIpServer::IncomingMsg(const char* data, size_t length)
{
    // Whatever arrives proves the peer alive, even data the parser below ignores.
    m_HeartbeatCount = 0;
    ProcessIncommingMsg(data, length);
}

void UsbIpServer::ProcessIncommingMsg(const char* data, size_t length)
{
    if (!data || length == 0 || length > MAX_MESSAGE)
        return;
    // The command is the bare word, without the brackets outgoing messages have, and must be the
    // whole of the received data.
    if (std::string(data, length) != DISCONNECT)
        return;
    m_Logger.info("Disconnect message");
    // The attaching side sends this to a unit that another one has displaced. Closing alone would
    // not do: the next tick would reconnect and displace the other unit in turn, so the side is
    // switched off.
    Replace(EVENT_DISABLE, Task(this, &UsbIpServer::DisableUsbipServer), 0);
}

// Changes the published setting instead of m_Enable, so the stored value and the running state
// agree; the subscription brings the change to HandleEvent, which schedules the close.
void UsbIpServer::DisableUsbipServer()
{
    m_DataEngine.AttachThread();
    m_DataEngine.UpdateVar(LABEL_ENABLE, m_Oid, "2");
    m_DataEngine.DetachThread();
}

// Does more than close: each device is also unbound and bound again, so that it can be exported
// anew on the next connection.
void UsbIpServer::CloseAllSockets()
{
    m_TcpClient.close();
    m_Logger.info("close all sockets");
    ZQ::CAutoLock g(m_DeviceMutex);
    for (auto& entry : m_Devices) {
        Device_t& device = entry.second;
        CloseDeviceUsbipSocket(device.importSocket);
        // A device that cannot be unbound leads to a power cycle, which discards the whole list,
        // so the remaining devices need no treatment.
        if (!UsbIpUtils::UnbindDevice(device.busId)) {
            m_Logger.error("Unbind Usb Device fail reset");
            Post(Task(this, &UsbIpServer::ScheduleResetVbusPowerEvent), 0);
            return;
        }
        if (HasUacFunctions(device.id))
            SetupUacControl();
        device.bound = UsbIpUtils::BindDevice(device.busId);
        device.bindFailures = device.bound ? 0 : 1;
    }
}

void UsbIpServer::InitTcpClient()
{
    // One observer serves for the life of the client; a second subscription on another start would
    // deliver messages twice.
    if (m_ClientObserved)
        return;
    m_ClientObserved = true;
    client_observer_t observer;
    observer.onMessage = [this](const char* data, size_t length) { IncomingMsg(data, length); };
    observer.onDisconnected = [this](const pipe_ret_t& reason) { Disconnection(reason); };
    m_TcpClient.subscribe(observer);
}

// ---------------------------------------------------------------------------
// usbipd

bool UsbIpServer::IsAttachingUnit(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Just IPv4 is compared below, so a peer of another address family is refused.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return false;
    std::string configured;
    {
        ZQ::CAutoLock g(m_SettingsMutex);
        // Copied so that the name lookup below, which can take long, runs without the settings
        // mutex. The name is resolved for each connection and so follows a changed address.
        configured = m_ServerAddress;
    }
    in_addr expected{};
    if (ResolveIpv4(configured, expected) && expected.s_addr == peer.sin_addr.s_addr)
        return true;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    m_Logger.warn("refuse usbip connection from %s: not the attaching unit [%s]", text, configured.c_str());
    return false;
}

// One round of the daemon: reopens the listening socket if it is missing, waits at most
// DAEMON_WAIT_MS and serves a single connection.
bool UsbIpServer::ProcessUsbipDaemonThread()
{
    if (m_DaemonSocket < 0) {
        // Drops what an earlier attempt may have left before initialising again.
        UsbIpUtils::DaemonUninit();
        if (UsbIpUtils::DaemonInit())
            m_DaemonSocket = UsbIpUtils::DaemonListen();
        if (m_DaemonSocket < 0) {
            m_DaemonThread.SleepWhileActive(DAEMON_RETRY_MS);
            return true;
        }
    }
    pollfd wait{m_DaemonSocket, POLLIN, 0};
    const int ready = ZQ::CThread::Poll(&wait, 1, DAEMON_WAIT_MS);
    if (ready == 0)
        return true;
    if (ready < 0) {
        m_Logger.error("select error ret %d, err: %s(%d)", ready, std::strerror(errno), errno);
        return true;
    }
    const int fd = UsbIpUtils::DaemonAccept(m_DaemonSocket);
    if (fd < 0)
        return true;
    // Only the attaching unit imports: anyone else is closed before the
    // import request is read.
    if (!IsAttachingUnit(fd)) {
        m_Logger.info("close usbip sockfd %d", fd);
        ::close(fd);
        return true;
    }
    std::string busId;
    const bool imported = UsbIpUtils::DaemonReceiveAttaching(fd, busId);
    // Hands over the descriptor, which must not be used here afterwards.
    ExportAcceptedSocket(fd, imported, busId);
    return true;
}

// Takes ownership of fd: it is either stored in the device's record or closed before the return.
// The record keeps it so that SendExportOrHbeatMsg can notice when the import ends.
void UsbIpServer::ExportAcceptedSocket(int fd, bool imported, const std::string& busId)
{
    if (imported && m_Connected) {
        ZQ::CAutoLock g(m_DeviceMutex);
        const auto found = m_Devices.find(busId);
        if (found != m_Devices.end()) {
            Device_t& device = found->second;
            // A second import of the same device replaces the first, whose socket would otherwise
            // leak.
            if (device.importSocket != -1) {
                m_Logger.info("close the dev %s old socket fd %d", busId.c_str(), device.importSocket);
                ::close(device.importSocket);
            }
            device.importSocket = fd;
            return;
        }
        // A device gone meanwhile: nothing keeps the connection.
        m_Logger.info("close usbip sockfd %d", fd);
        ::close(fd);
        return;
    }
    m_Logger.info("close usbip sockfd %d", fd);
    ::close(fd);
    // Reached when the import failed or the control connection is down. The device is bound anew
    // so that it does not stay in a half-finished import; a bus id not in the list changes
    // nothing.
    ZQ::CAutoLock g(m_DeviceMutex);
    const auto found = m_Devices.find(busId);
    if (found != m_Devices.end())
        RebindDevice(found->second);
}

// A failure is not fatal: the socket stays negative and the daemon thread tries again every
// DAEMON_RETRY_MS.
void UsbIpServer::InitUsbipDaemon()
{
    if (UsbIpUtils::DaemonInit())
        m_DaemonSocket = UsbIpUtils::DaemonListen();
}

// m_DaemonSocket has no lock, so the daemon thread must be stopped before this is called, as both
// callers do.
void UsbIpServer::UninitUsbipDaemon()
{
    UsbIpUtils::DaemonUninit();
    if (m_DaemonSocket >= 0)
        ::close(m_DaemonSocket);
    m_DaemonSocket = -1;
}

void UsbIpServer::InitUsbipModules()
{
    // usbip-host depends on usbip-core, so the core is loaded first and, when unloading, removed
    // last. Failures are logged and do not stop the sequence.
    for (const char* module : {"usbip-core", "usbip-host"})
        if (Sys::CommandRunner::Run({"modprobe", module}) != 0)
            m_Logger.error("modprobe %s failed", module);
}

void UsbIpServer::UninitUsbipModules()
{
    for (const char* module : {"usbip-host", "usbip-core"})
        if (Sys::CommandRunner::Run({"modprobe", "-r", module}) != 0)
            m_Logger.error("modprobe -r %s failed", module);
}

// ---------------------------------------------------------------------------
// Repairs

void UsbIpServer::TurnVbusPowerOff()
{
    m_Logger.info("turn usb vbus power off");
    m_Gpio.SetValue(USB_VBUS_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, false);
}

void UsbIpServer::TurnVbusPowerOn()
{
    m_Logger.info("turn usb vbus power on");
    m_Gpio.SetValue(USB_VBUS_MIO_NUM, GpioController::GPIO_PIN_TYPE_MIO, true);
    // Cleared after the power is back, so that notifications caused by the outage itself are still
    // dropped.
    m_VbusResetting = false;
}

// The power cycle itself, run as a task: ports off, bookkeeping emptied, ports on again after
// USB_VBUS_TURN_OFF_MS. The devices then enumerate and come in as new arrivals.
void UsbIpServer::ScheduleResetVbusPowerEvent()
{
    m_Logger.info("reset vbus power");
    // Set before the power goes, or the departures that follow would be queued as ordinary ones.
    m_VbusResetting = true;
    TurnVbusPowerOff();
    ClearEarlyDevices();
    UninitDevices();
    // Uses a slot, so a second reset during the off time restarts the wait and the ports still
    // come on once, after a full pause.
    Replace(EVENT_POWER_ON, Task(this, &UsbIpServer::TurnVbusPowerOn), USB_VBUS_TURN_OFF_MS);
    m_Logger.debug("turn usb vbus power on in %u ms", USB_VBUS_TURN_OFF_MS);
}

// The stronger repair, for binds that keep failing: a power cycle with the kernel modules reloaded
// while the ports are off.
void UsbIpServer::ScheduleResetUsbipModulesEvent()
{
    m_Logger.info("reset usbip modules");
    m_VbusResetting = true;
    TurnVbusPowerOff();
    ClearEarlyDevices();
    // Closes the import sockets and unbinds the devices, which would otherwise keep usbip-host in
    // use and prevent its removal.
    UninitDevices();
    // The daemon thread uses the listening socket replaced below, so it stops here and runs again
    // once the new one is in place. If listening fails, that thread keeps trying.
    m_DaemonThread.Cancel();
    UninitUsbipDaemon();
    UninitUsbipModules();
    InitUsbipModules();
    if (UsbIpUtils::DaemonInit())
        m_DaemonSocket = UsbIpUtils::DaemonListen();
    m_DaemonThread.Run();
    Replace(EVENT_POWER_ON, Task(this, &UsbIpServer::TurnVbusPowerOn), USB_VBUS_TURN_OFF_MS);
    m_Logger.debug("turn usb vbus power on in %u ms", USB_VBUS_TURN_OFF_MS);
}

void UsbIpServer::SetupUacControl()
{
    // Every card present, not only the device's own: volumes to 100 %,
    // switches on (the first value of each control).
    for (unsigned card = 0;; ++card) {
        // Cards are tried by rising index, and the first that does not open ends the scan.
        mixer* cardMixer = mixer_open(card);
        if (!cardMixer)
            break;
        const unsigned count = mixer_get_num_ctls(cardMixer);
        for (unsigned id = 0; id < count; ++id) {
            mixer_ctl* control = mixer_get_ctl(cardMixer, id);
            const char* name = control ? mixer_ctl_get_name(control) : nullptr;
            if (!name)
                continue;
            m_Logger.debug("id:[%d] control name:[%s]", id, name);
            const std::string text(name);
            const auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
            // Matched by part of the name, as the prefix differs between cards: "Mic Capture
            // Volume" is set to 100 percent, "PCM Playback Switch" to 1, and other controls are
            // left alone.
            if (has("Capture Volume") || has("Playback Volume"))
                mixer_ctl_set_percent(control, 0, 100);
            else if (has("Capture Switch") || has("Playback Switch"))
                mixer_ctl_set_value(control, 0, 1);
        }
        mixer_close(cardMixer);
    }
}

// ---------------------------------------------------------------------------
// Timed work

ZQ::CSchedule::CEvent UsbIpServer::Post(const Task& task, uint32_t delayMs)
{
    // Each call adds a task of its own, unlike Replace; the returned event lets the caller cancel
    // it, as the enumeration deadlines do.
    return m_Events.Post(task, delayMs);
}

void UsbIpServer::Replace(Event_e event, const Task& task, uint32_t delayMs)
{
    // One pending task per slot: a newer request takes the place of the older one, delay included.
    m_Events.ArmNoWait(event, task, delayMs);
}
