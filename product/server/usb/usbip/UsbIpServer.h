#pragma once
// The exporting side of USB over IP (a receiver, unit mode 1). It owns the
// unit's USB host port: publishes each device plugged into it as a
// `UsbDevice` row, chooses within a budget of resource points which devices
// are exported and binds those to usbip-host, serves the imports on the
// usbipd port 3240, keeps the control connection to the attaching unit
// (`usbipserverServerIpAddress`, TCP 65128: announcements "[export:<bus id>]"
// or "[hbeat]" once a second, the order "disconnect"), and repairs stuck
// states by switching the port's VBUS off for a second or reloading the
// USB/IP modules.
//
// Threads: "QRL-UsbIpDMain" (the control tick: it only schedules work),
// "QRL-UsbIpDaemon" (usbipd accepts), "QRL-UsbIpDNotify" (device arrivals
// and departures, status subscribers), the monitors' threads (they only
// queue), the control connection's receive thread (it only schedules), the
// engine's thread (HandleEvent) and the schedule given at construction,
// which runs every timed task one at a time. Locks: the settings mutex, the
// device mutex (device table and score total) and the early-table mutex; no
// path holds two at once. StopServer ends the side for good (the owner
// destroys it next).

#include "gpio/GpioController.h"
#include "net/TcpClient.h"
#include "trm/Handler.h"
#include "trm/Oid.h"
#include "usb/UsbDeviceHelpers.h"
#include "usb/UsbDeviceMonitor.h"
#include "usb/UsbEarlyMonitor.h"
#include "zq/Delegate.h"
#include "zq/EventSlots.h"
#include "zq/MessageQueue.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace TRM {
class CServerDataEngine;
class CTrmServer;
} // namespace TRM
namespace log4cpp { class Category; }

class UsbIpServer : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    static constexpr unsigned USBIP_RESOURCE_SCORE = 5;
    static constexpr int USBIP_FAILURE_LIMIT = 5;
    static constexpr uint32_t USB_VBUS_TURN_OFF_MS = 1000;
    static constexpr uint32_t USB_ENUMERATION_TIMEOUT_MS = 5000;
    static constexpr unsigned USB_VBUS_MIO_NUM = 16;
    static constexpr unsigned MSG_ENQUEUE_WAIT_MS = 400;
    static constexpr int CONTROL_PORT = 65128;
    // Ticks in a row without a message from the peer before the next closes.
    static constexpr unsigned HEARTBEAT_LIMIT = 8;

    struct Device_t {
        bool selected = false;
        bool bound = false;
        int importSocket = -1;
        uint8_t busNumber = 0;
        uint8_t deviceAddress = 0;
        std::string busId;
        UsbDeviceId_t id;
        uint8_t score = 0;
        int bindFailures = 0;
    };

    struct EarlyDevice_t {
        std::string sysname;
        uint64_t time = 0;
        ZQ::CSchedule::CEvent deadline;
    };

    UsbIpServer(TRM::CTrmServer& server, ZQ::CSchedule& schedule);
    ~UsbIpServer() override;
    UsbIpServer(const UsbIpServer&) = delete;
    UsbIpServer& operator=(const UsbIpServer&) = delete;

    void StartServer();
    void StopServer();

    // Called on "QRL-UsbIpDNotify" after every addition or removal of a
    // local device. Returns the number of subscribers.
    long SubscribeUsbStatus(const ZQ::CFunctor<void()>& functor);
    long UnsubscribeUsbStatus(const ZQ::CFunctor<void()>& functor);

    void HandleEvent(const std::string& label, const TRM::COid& inst, const std::string& oldVal,
                     const std::string& newVal, const TRM::CParam& value) override;

private:
    using Task = ZQ::CSchedule::Task;

    // Monitor subscribers.
    void GetDeviceNotifyMsg(const UsbDeviceNotifyMsg_t& msg);
    void GetEarlyNotifyMsg(const UsbEarlyNotifyMsg_t& msg);

    // The control connection's observer.
    void IncomingMsg(const char* data, size_t length);
    void ProcessIncommingMsg(const char* data, size_t length);
    void Disconnection(const pipe_ret_t& reason);

    // Thread bodies.
    bool ProcessTcpClientMainThread();
    bool ProcessUsbipDaemonThread();
    bool ProcessDeviceNotifyThread();

    void SendExportOrHbeatMsg();
    void CheckAndSetupDevList();
    void CalculateDevResourceScore(Device_t& device);
    void AddDeviceToList(const UsbDeviceInfo_t& info);
    void RemoveDeviceFromList(const std::string& busId);
    void AddDeviceToDatabase(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product);
    void RemoveDeviceFromDatabase(const std::string& busId);
    void UninitDevices();
    void CloseAllSockets();
    void CloseDeviceUsbipSocket(int& fd);
    void ClearEarlyDevices();
    // Unbinds a device and binds it again (device mutex held).
    void RebindDevice(Device_t& device);
    void ExportAcceptedSocket(int fd, bool imported, const std::string& busId);
    bool IsAttachingUnit(int fd);

    void OpenConnections();
    void CloseConnections();
    void UpdateNetworkStatus();
    void DisableUsbipServer();
    void ScheduleResetVbusPowerEvent();
    void ScheduleResetUsbipModulesEvent();
    void TurnVbusPowerOn();
    void TurnVbusPowerOff();
    void SetupUacControl();
    void InitUsbipModules();
    void UninitUsbipModules();
    void InitUsbipDaemon();
    void UninitUsbipDaemon();
    void InitTcpClient();
    static bool IsDeviceSocketShutdown(int fd);

    // The five tasks that a newer request replaces.
    enum Event_e : size_t { EVENT_OPEN, EVENT_CLOSE, EVENT_POWER_ON, EVENT_MODULE_RESET, EVENT_DISABLE, EVENT_COUNT };
    // Replaced without waiting for a run under way (that run may be what
    // the caller's thread holds up: a close joins the receive thread); every
    // task is idempotent.
    void Replace(Event_e event, const Task& task, uint32_t delayMs);
    ZQ::CSchedule::CEvent Post(const Task& task, uint32_t delayMs);

    TRM::CServerDataEngine& m_DataEngine;
    ZQ::CSchedule& m_Schedule;
    ZQ::CMessageQueue<UsbDeviceNotifyMsg_t> m_NotifyQueue;
    ZQ::CThread m_MainThread;
    ZQ::CThread m_DaemonThread;
    ZQ::CThread m_NotifyThread;
    int m_DaemonSocket = -1;
    std::atomic<unsigned> m_HeartbeatCount{0};
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_VbusResetting{false};
    unsigned m_ScoreTotal = 0; // device mutex
    const TRM::COid m_Oid;
    log4cpp::Category& m_Logger;
    TcpClient m_TcpClient;
    bool m_ClientObserved = false;

    // Settings (settings mutex).
    bool m_Enable = false;
    std::string m_ServerAddress;
    unsigned m_NetworkInterface = 0;
    bool m_SettingsChanged = false;
    bool m_ConnectFailureLogged = false;
    ZQ::CMutex m_SettingsMutex;

    std::map<std::string, Device_t> m_Devices;
    ZQ::CMutex m_DeviceMutex;
    std::map<std::string, EarlyDevice_t> m_EarlyDevices;
    // The bus ids libusb reported as arrived, taken outside a power cycle
    // (early-table mutex).
    std::set<std::string> m_Reported;
    ZQ::CMutex m_EarlyMutex;

    // Every task of this side on the schedule, the five replaceable ones in
    // slots; closed when the side stops.
    ZQ::CEventSlots m_Events;

    UsbDeviceMonitor m_DeviceMonitor;
    UsbEarlyMonitor m_EarlyMonitor;
    GpioController m_Gpio;
    ZQ::CDelegate<void()> m_StatusDelegate;

    UsbDeviceMonitor::NotifyFunctor m_DeviceFunctor;
    UsbEarlyMonitor::NotifyFunctor m_EarlyFunctor;
};
