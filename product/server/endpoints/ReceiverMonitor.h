#pragma once
// Follows the MAC address of one unicast receiver of an IPMX stream (or of
// the gateway that leads to it): looks the address up by ARP on a named
// interface every searchPeriodMs while it is unresolved and every
// foundPeriodMs once it is known, and tells its subscribers whenever the
// result changes (with the number given at subscription). Lookups run on a
// schedule and thread "MoniterScheduler" of the monitor's own, so a slow ARP
// exchange never holds up anybody else.
//
// Threads: Start, Stop and Configure may be called from any thread;
// Subscribe and Unsubscribe from the owner's. Lookups and notifications run
// on the monitor's thread, without the monitor's mutex. "MonitorScheduler"
// guards the running flag, the configuration and the discovery event; a
// caller holding a lock of its own takes it after that lock. Stop,
// Configure and the destructor wait for a lookup in progress on the
// monitor's thread, so a subscriber must never wait for a thread that calls
// them. A lookup whose monitor was stopped or re-configured meanwhile
// reports nothing and re-arms nothing.

#include "dlv/Arp.h"
#include "zq/Clock.h"
#include "zq/Delegate.h"
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"
#include "zq/Mutex.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace log4cpp { class Category; }

class ReceiverMonitor {
public:
    struct ReceiverMonitorConfig_t {
        ZQ::CIpAddress receiverIp;
        std::string interfaceName;
        uint64_t foundPeriodMs = 0;  // lookup period while the MAC is known
        uint64_t searchPeriodMs = 0; // lookup period while it is not
    };

    using Notification = ZQ::CFunctor<void(const ZQ::CMacAddress&, unsigned)>;
    // (address, interface) -> MAC, invalid when nobody answered.
    using Lookup = std::function<ZQ::CMacAddress(const ZQ::CIpAddress&, const std::string&)>;

    // The lookup and the clock of the private schedule (default: ARP on the
    // link and the machine's monotonic clock; a clock must outlive the
    // monitor).
    explicit ReceiverMonitor(Lookup lookup = Dlv::ArpMacAddressFromIpAddress, ZQ::IClock* clock = nullptr);
    ~ReceiverMonitor();
    ReceiverMonitor(const ReceiverMonitor&) = delete;
    ReceiverMonitor& operator=(const ReceiverMonitor&) = delete;

    // Adds a subscriber; number becomes the second argument of every
    // notification.
    long Subscribe(const Notification& functor, unsigned number);
    // Removes the first subscriber equal to functor (waiting for a delivery
    // to it in progress), then sets the notification number.
    long Unsubscribe(const Notification& functor, unsigned number);

    // Takes the configuration and forgets the last result, so that the next
    // valid lookup is reported even when it is the same MAC; restarts a
    // running monitor, leaves a stopped one stopped.
    void Configure(const ReceiverMonitorConfig_t& config);
    // Schedules lookups every searchPeriodMs; nothing when running.
    void Start();
    // Ends the lookups; nothing when stopped.
    void Stop();

    // The periodic task (on the monitor's thread).
    void SendReceiverDiscovery();

    bool IsRunning() const;
    bool IsFound() const;
    // The private schedule (tests post a marker behind the due lookups).
    ZQ::CSchedule& GetSchedule() { return m_Schedule; }

private:
    // Replaces the discovery event by one every periodMs; call with the
    // mutex held; the replaced event is returned for cancelling outside it.
    ZQ::CSchedule::CEvent RearmLocked(uint64_t periodMs);
    bool Body();

    ZQ::CDelegate<void(const ZQ::CMacAddress&, unsigned)> m_Subscribers;
    ReceiverMonitorConfig_t m_Config;              // guarded by m_Mutex
    bool m_Running = false;                        // guarded by m_Mutex
    ZQ::CSchedule::CEvent m_DiscoveryEvent;        // guarded by m_Mutex
    ZQ::CMacAddress m_LastMac;                     // guarded by m_Mutex
    mutable ZQ::CMutex m_Mutex{"MonitorScheduler"};
    bool m_Found = false;                          // guarded by m_Mutex
    uint64_t m_Generation = 0;                     // guarded by m_Mutex: counts Stop and Configure
    std::atomic<unsigned> m_Number{0};
    const Lookup m_Lookup;
    std::atomic<bool> m_Ending{false};
    ZQ::CSchedule m_Schedule;
    ZQ::CThread m_Thread;
    log4cpp::Category& m_Logger;
};
