// The early monitor on the simulated board's udev: the kernel's "add" of
// whole USB devices with the time it was read, interruptions of its wait,
// a bounded stop; and on this machine's own udev (board back end) a clean
// open and stop.

#include "UsbFixture.h"

#include "LogCapture.h"
#include "sys/Backend.h"
#include "zq/Time.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>

namespace UsbTest {
namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

class EarlyMonitor : public UsbFixture {
protected:
    TestSupport::LogCapture log{"qrl.usbearlymonitor", true};
};

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Only additions of whole devices arrive, in order, stamped with the tick
// clock when read: neither their interfaces nor removals, nor events of
// other actions; a device libusb never reports still arrives.
TEST_F(EarlyMonitor, ReportsTheAdditionOfWholeDevicesOnly)
{
    UsbEarlyMonitor monitor;
    EarlyReports reports(monitor);
    monitor.StartMonitor();
    const uint64_t before = ZQ::Time::GetTicks1K();
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::KeyboardMouseReceiver()));
    Host().Unplug("1-1.1");
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::WebcamWithMicrophone()));
    SimBoard::Udev::Instance().Event(SimBoard::UsbHost::SysfsPath("1-1.2"), "bind");
    SimBoard::Udev::Instance().Event(SimBoard::UsbHost::SysfsPath("1-1.2"), "change");
    ASSERT_TRUE(Host().Plug("3-1", SimBoard::UsbCatalogue::Mouse(), SimBoard::UsbHost::Plugged::KernelOnly));
    ASSERT_TRUE(reports.WaitForCount(3));
    const uint64_t after = ZQ::Time::GetTicks1K();
    monitor.StopMonitor();

    EXPECT_EQ(reports.Names(), (Names{"1-1.1", "1-1.2", "3-1"}));
    for (const auto& m : reports.Messages()) {
        EXPECT_GE(m.time, before);
        EXPECT_LE(m.time, after);
    }
    EXPECT_TRUE(log.Contains("start usb early monitor"));
    EXPECT_TRUE(log.Contains("stop usb early monitor"));
}

// An event without an action is logged and passed over; events that came
// while the monitor was stopped arrive once it runs again.
TEST_F(EarlyMonitor, KeepsGoingPastAnEventWithoutAnActionAndAfterAStop)
{
    UsbEarlyMonitor monitor;
    EarlyReports reports(monitor);
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::Keyboard())); // before the start: waits
    monitor.StartMonitor();
    ASSERT_TRUE(reports.WaitForCount(1));
    SimBoard::Udev::Instance().EventWithoutAction(SimBoard::UsbHost::SysfsPath("1-1.1"));
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Mouse()));
    ASSERT_TRUE(reports.WaitForCount(2));
    EXPECT_TRUE(log.Contains("failed to get udev action"));

    monitor.StopMonitor();
    ASSERT_TRUE(Host().Plug("1-1.3", SimBoard::UsbCatalogue::Headset()));
    monitor.StartMonitor();
    ASSERT_TRUE(reports.WaitForCount(3));
    EXPECT_EQ(reports.Names(), (Names{"1-1.1", "1-1.2", "1-1.3"}));
}

// A signal that interrupts the wait is logged and the thread carries on.
TEST_F(EarlyMonitor, AnInterruptedWaitKeepsTheThread)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask); // no SA_RESTART: poll ends with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    UsbEarlyMonitor monitor;
    std::atomic<pthread_t> thread{};
    std::atomic<bool> known{false};
    UsbEarlyMonitor::NotifyFunctor whoAmI([&](const UsbEarlyNotifyMsg_t&) {
        thread = pthread_self();
        known = true;
    });
    monitor.SubscribeNotifyMsg(whoAmI);
    EarlyReports reports(monitor);
    monitor.StartMonitor();
    ASSERT_TRUE(Host().Plug("1-1.1", SimBoard::UsbCatalogue::Keyboard()));
    ASSERT_TRUE(reports.WaitForCount(1));
    ASSERT_TRUE(known);
    // The signal must find the thread inside its wait: send until it does.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        ::pthread_kill(thread.load(), SIGUSR1);
        return log.Contains("temporary failure");
    }));
    ASSERT_TRUE(Host().Plug("1-1.2", SimBoard::UsbCatalogue::Mouse()));
    EXPECT_TRUE(reports.WaitForCount(2));
    monitor.StopMonitor();
    monitor.UnsubscribeNotifyMsg(whoAmI);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(log.Contains("poll failed"));
}

// How soon a stop ends the monitor's thread: its wait for events has no
// limit of its own, only the stop ends it.
constexpr long STOP_LIMIT_MS = 2500;

// Stop and destruction end a thread that waits for events that never come:
// at once, not never.
TEST_F(EarlyMonitor, StopAndDestructionEndAnIdleThread)
{
    auto monitor = std::make_unique<UsbEarlyMonitor>();
    monitor->StartMonitor();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // inside its wait
    auto start = Clock::now();
    monitor->StopMonitor();
    EXPECT_LT(MsSince(start), STOP_LIMIT_MS);

    monitor->StartMonitor();
    start = Clock::now();
    monitor.reset();
    EXPECT_LT(MsSince(start), STOP_LIMIT_MS);
}

// This machine's udev, read-only: the kernel's netlink monitor opens (or
// its failure is logged) and the monitor starts and stops cleanly.
TEST_F(EarlyMonitor, TheBoardBackEndOpensAndStopsCleanly)
{
    Sys::SetBackend(Sys::Backend::Board);
    {
        UsbEarlyMonitor monitor;
        EarlyReports reports(monitor); // whatever the machine's kernel adds meanwhile
        monitor.StartMonitor();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        monitor.StopMonitor();
        EXPECT_LT(MsSince(start), STOP_LIMIT_MS);
        // Only the start and stop, or a monitor that could not be made.
        for (const auto& line : log.Lines())
            EXPECT_TRUE(line == "start usb early monitor" || line == "stop usb early monitor" ||
                        line.find("udev monitor") != std::string::npos || line == "could not create udev context")
                << line;
    }
    Sys::SetBackend(Sys::Backend::Sim);
    EXPECT_FALSE(log.Contains("poll failed"));
}

} // namespace
} // namespace UsbTest
