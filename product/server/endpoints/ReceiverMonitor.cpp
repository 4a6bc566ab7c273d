/*
 * Polls for the MAC address of a configured receiver on a private thread and passes changes on to
 * subscribers. Configure stores the target, Start puts a repeating event on the private schedule,
 * and Body works through that schedule on the thread, which is where SendReceiverDiscovery runs.
 * The monitor's state is copied or changed under one mutex, while lookups, notifications and
 * cancels happen after it is released.
 */
#include "endpoints/ReceiverMonitor.h"

#include <log4cpp/Category.hh>

// The thread is started in the body, once all members are initialised, because Body uses the
// schedule straight away. No lookup is scheduled before Start.
ReceiverMonitor::ReceiverMonitor(Lookup lookup, ZQ::IClock* clock)
    : m_Lookup(std::move(lookup)),
      m_Schedule(clock),
      m_Thread("MoniterScheduler", ZQ::CThread::Body(this, &ReceiverMonitor::Body), ZQ::CThread::GetPriority(),
               ZQ::CThread::GetPolicy()),
      m_Logger(log4cpp::Category::getInstance("qrl.receivermonitor"))
{
    // The schedule sleeps until its next task: the thread's end wakes it.
    m_Thread.SetWaker(ZQ::CFunctor<void()>(&m_Schedule, &ZQ::CSchedule::Wake));
    m_Thread.Run();
}

ReceiverMonitor::~ReceiverMonitor()
{
    // The body sees the end at once instead of after its next wait.
    m_Ending = true;
    // The flag must be set before this wake: a thread woken first could find it still false and go
    // back to waiting.
    m_Schedule.Wake();
    m_Thread.Cancel();
    ZQ::CSchedule::CEvent discovery;
    {
        ZQ::CAutoLock g(m_Mutex);
        m_Running = false;
        discovery = m_DiscoveryEvent;
        m_DiscoveryEvent.Release();
    }
    discovery.Cancel();
    m_Schedule.CancelAll();
    m_Subscribers.Clear();
}

bool ReceiverMonitor::Body()
{
    if (m_Ending)
        return false;
    m_Schedule.ProcessSchedule();
    return !m_Ending;
}

long ReceiverMonitor::Subscribe(const Notification& functor, unsigned number)
{
    const long count = m_Subscribers.Subscribe(functor);
    // One number serves all subscribers and the latest call wins: after Subscribe(a, 1) and
    // Subscribe(b, 2), both are told 2.
    m_Number = number;
    return count;
}

long ReceiverMonitor::Unsubscribe(const Notification& functor, unsigned number)
{
    const long count = m_Subscribers.Unsubscribe(functor);
    m_Number = number;
    return count;
}

// The caller must cancel the returned event after releasing the mutex: a cancel can wait for a
// lookup in progress, and that lookup needs the same mutex to finish.
ZQ::CSchedule::CEvent ReceiverMonitor::RearmLocked(uint64_t periodMs)
{
    ZQ::CSchedule::CEvent replaced = m_DiscoveryEvent;
    m_DiscoveryEvent = m_Schedule.AddEvent(ZQ::CFunctor<void()>(this, &ReceiverMonitor::SendReceiverDiscovery),
                                           static_cast<uint32_t>(periodMs), true);
    return replaced;
}

void ReceiverMonitor::Start()
{
    ZQ::CSchedule::CEvent replaced;
    {
        ZQ::CAutoLock g(m_Mutex);
        if (m_Running)
            return;
        m_Running = true;
        m_Logger.debug("Start: %s on \"%s\" every %llu ms", m_Config.receiverIp.ToString().c_str(),
                       m_Config.interfaceName.c_str(), static_cast<unsigned long long>(m_Config.searchPeriodMs));
        replaced = RearmLocked(m_Config.searchPeriodMs);
    }
    replaced.Cancel();
}

void ReceiverMonitor::Stop()
{
    ZQ::CSchedule::CEvent discovery;
    {
        ZQ::CAutoLock g(m_Mutex);
        if (!m_Running)
            return;
        m_Running = false;
        // Should another thread call Start before an old lookup ends, m_Running reads true again;
        // the changed count still marks that lookup as outdated.
        ++m_Generation;
        discovery = m_DiscoveryEvent;
        m_DiscoveryEvent.Release();
    }
    // Waits for a lookup in progress on the monitor's thread.
    discovery.Cancel();
}

void ReceiverMonitor::Configure(const ReceiverMonitorConfig_t& config)
{
    bool wasRunning = false;
    ZQ::CSchedule::CEvent discovery;
    {
        ZQ::CAutoLock g(m_Mutex);
        wasRunning = m_Running;
        if (wasRunning) {
            m_Running = false;
            discovery = m_DiscoveryEvent;
            m_DiscoveryEvent.Release();
        }
        ++m_Generation;
        m_Config = config;
        // The next valid lookup is reported, even when it is the MAC of before.
        m_LastMac = ZQ::CMacAddress("000000000000");
    }
    discovery.Cancel();
    if (wasRunning)
        Start();
}

bool ReceiverMonitor::IsRunning() const
{
    ZQ::CAutoLock g(m_Mutex);
    return m_Running;
}

bool ReceiverMonitor::IsFound() const
{
    ZQ::CAutoLock g(m_Mutex);
    return m_Found;
}

void ReceiverMonitor::SendReceiverDiscovery()
{
    ReceiverMonitorConfig_t config;
    uint64_t generation = 0;
    {
        ZQ::CAutoLock g(m_Mutex);
        if (!m_Running)
            return;
        // The copy lets the slow lookup run without the mutex, and the generation records which
        // configuration it belongs to.
        config = m_Config;
        generation = m_Generation;
    }
    const ZQ::CMacAddress mac = m_Lookup(config.receiverIp, config.interfaceName);
    bool changed = false;
    {
        // A result of a configuration that is gone is nobody's.
        ZQ::CAutoLock g(m_Mutex);
        // For example, a lookup begun at generation 4 is dropped if Configure has raised the count
        // to 5 meanwhile.
        if (!m_Running || generation != m_Generation)
            return;
        changed = mac != m_LastMac;
        m_LastMac = mac;
    }
    if (changed) {
        m_Logger.debug("%s on \"%s\": %s", config.receiverIp.ToString().c_str(), config.interfaceName.c_str(),
                       mac.ToString().c_str());
        m_Subscribers(mac, m_Number.load());
    }
    ZQ::CSchedule::CEvent replaced;
    {
        ZQ::CAutoLock g(m_Mutex);
        // Checked again because the subscribers ran without the mutex, so a Stop or Configure may
        // have come in since.
        if (!m_Running || generation != m_Generation)
            return;
        // The event is replaced when the state flips, not on each lookup. With periods of 1000 ms
        // (search) and 10000 ms (found), the first valid answer moves to 10000 and later valid
        // ones leave the event alone.
        if (m_Found && !mac.IsValid()) {
            m_Found = false;
            replaced = RearmLocked(config.searchPeriodMs);
        } else if (!m_Found && mac.IsValid()) {
            m_Found = true;
            replaced = RearmLocked(config.foundPeriodMs);
        }
    }
    // This very task: cancelling it from its own run does not wait.
    replaced.Cancel();
}
