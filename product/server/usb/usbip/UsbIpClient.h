#pragma once
// The attaching side of USB over IP (a transmitter, every unit mode but 1).
// It listens on the control port 65128 for exporting units and keeps one
// at a time as its peer (the last to connect wins; the ones it displaces
// get "disconnect"), attaches every bus id a peer announces through the
// virtual host controller, watches its own buses for the imported devices
// to show up on bus 3 and leave again, publishes the ready ones as
// `UsbDevice` rows and hands their ids to its subscribers (the gadget
// builder), coalescing bursts of changes into one push. Whether an
// exporting unit is connected is published as `usbipclientConnectStatus`.
//
// `usbipclientEnable` switches the side: while it is not on, new control
// connections are closed at once, the peers are dropped and nothing is
// attached.
//
// Threads: "QRL-UsbIpCAccept" (accepts; peer mutex), "QRL-UsbIpCNotify"
// (device arrivals and departures; peer mutex, engine, list mutex), the
// control server's receive threads and the monitor's thread (they only
// queue), the engine's thread (HandleEvent: settings mutex) and the
// schedule given at construction, which runs message handling, attaches,
// heartbeats, the unready clear and the list pushes one at a time. Lock
// order: peer mutex (recursive) before list mutex; the settings mutex is
// never held with another.

#include "common/MediaTypes.h"
#include "net/TcpServer.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UsbDeviceMonitor.h"
#include "zq/Delegate.h"
#include "zq/EventSlots.h"
#include "zq/MessageQueue.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace TRM {
class CServerDataEngine;
class CTrmServer;
} // namespace TRM
namespace log4cpp { class Category; }

class UsbIpClient : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr unsigned MSG_ENQUEUE_WAIT_MS = 400;
    static constexpr int MAX_CLIENT_NUM = 8;
    static constexpr int CONTROL_PORT = 65128;
    static constexpr uint32_t HEARTBEAT_MS = 1000;
    // Heartbeats in a row without a message before the peer is dropped.
    static constexpr unsigned HEARTBEAT_LIMIT = 8;
    static constexpr uint32_t UNREADY_CLEAR_MS = 4000;
    static constexpr uint32_t UNREADY_PUSH_MS = 3000;
    static constexpr uint32_t DEPARTURE_PUSH_MS = 2000;

    struct TcpRxMsg_t {
        std::string address;
        uint16_t port = 0;
        std::string message;
    };
    struct TcpDisconnectMsg_t {
        std::string address;
        uint16_t port = 0;
    };
    struct Device_t {
        std::string localBusId;
        std::string remoteBusId;
        std::string host;
        UsbDeviceId_t id;
        int socket = -1;
        bool ready = false;
    };
    struct Client_t {
        unsigned heartbeatCount = 0;
        std::string address;
        uint16_t port = 0;
        int connection = -1;
        std::map<std::string, Device_t> devices;
    };

    using DeviceListFunctor = ZQ::CFunctor<void(const std::vector<UsbDeviceId_t>&)>;

    UsbIpClient(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    ~UsbIpClient() override;
    UsbIpClient(const UsbIpClient&) = delete;
    UsbIpClient& operator=(const UsbIpClient&) = delete;

    void StartClient();
    void StopClient();

    // Called on the schedule's thread with the list of ready devices; a
    // subscriber must not call back into this side. Returns the number of
    // subscribers.
    long SubscribeDeviceList(const DeviceListFunctor& functor);
    long UnsubscribeDeviceList(const DeviceListFunctor& functor);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

private:
    using Task = ZQ::CSchedule::Task;

    void GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg);
    bool ProcessDeviceNotifyThread();
    void ProcessDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg);

    void IncomingMsg(const std::string& address, uint16_t port, const std::string& message);
    void Disconnected(const std::string& address, uint16_t port, const std::string& reason);
    void ScheduleTcpRxMsgEvent();
    void ScheduleDisconnectEvent();
    void ScheduleHeartBeatEvent();
    void ProcessTcpServerRxMsg(const std::string& address, const std::string& message);
    void AttachRemoteDevice(const std::string& address, const std::string& busId);
    void ScheduleClearUnreadyDeviceEvent();
    bool ProcessTcpServerAcceptThread();

    bool IsEnabled();
    bool IsClientIpExsit(const std::string& address);
    void DisconnectUsbipClients();
    // Peer mutex held by the caller for the two below.
    void RemoveDevicesInClient(Client_t& client);
    void CloseTcpClient(Client_t& client);
    void RemoveClient(std::map<std::string, Client_t>::iterator at);
    // Publishes `usbipclientConnectStatus`: "1" while an exporting unit's
    // control connection is kept, "2" otherwise (peer mutex held).
    void UpdateConnectStatus();
    void UninitDevices();
    // Detaches the device at that local bus id and drops its record and
    // row; false when no record holds it.
    bool RemoveReadyDevice(const std::string& localBusId);
    void CloseUsbipDevice(Device_t& device);
    void CloseSocket(int& fd);

    void NotifyUsbGadget(uint32_t delayMs);
    void RefreshDeviceList(bool& unready);
    void PutDeviceListFunctor();
    void AddDeviceToDatabase(const UsbDeviceInfo_t& info);
    void RemoveDeviceFromDatabase(const std::string& busId);

    void InitUsbipModules();
    void UninitUsbipModules();
    // Listens on the control port; false when it cannot.
    bool InitTcpServer();

    enum Event_e : size_t { EVENT_LIST_PUSH, EVENT_UNREADY_CLEAR, EVENT_COUNT };

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CMessageQueue<UsbDeviceNotifyMsg_t> m_NotifyQueue;
    ZQ::CMessageQueue<TcpRxMsg_t> m_RxQueue;
    ZQ::CMessageQueue<TcpDisconnectMsg_t> m_DisconnectQueue;
    ZQ::CThread m_AcceptThread;
    ZQ::CThread m_NotifyThread;
    const TRM::COid m_Oid;
    log4cpp::Category& m_Logger;

    // Settings (settings mutex).
    bool m_Enable = false;
    unsigned m_NetworkInterface = 0;
    bool m_SettingsChanged = false;
    ZQ::CMutex m_SettingsMutex;

    std::map<std::string, Client_t> m_Clients;
    bool m_StatusConnected = false; // as last published (peer mutex)
    ZQ::CMutex m_ClientsMutex;

    std::vector<UsbDeviceId_t> m_DeviceList;
    ZQ::CMutex m_ListMutex;

    // The list push and the unready clear in slots (a newer request
    // replaces the pending one, from any thread), every one-shot task of
    // this side, and the heartbeat; closed when the side stops.
    ZQ::CEventSlots m_Events;
    ZQ::CSchedule::CEvent m_HeartbeatEvent;
    bool m_Started = false;

    TcpServer m_TcpServer;
    // The control port listens; a port another unit of this machine holds is
    // tried again by the accept thread (StartClient, then that thread).
    bool m_Listening = false;
    bool m_RetryListen = false;
    UsbDeviceMonitor m_DeviceMonitor;
    ZQ::CDelegate<void(const std::vector<UsbDeviceId_t>&)> m_DeviceListDelegate;
    UsbDeviceMonitor::NotifyFunctor m_DeviceFunctor;
};
