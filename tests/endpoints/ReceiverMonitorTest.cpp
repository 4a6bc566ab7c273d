// The unicast receiver monitor on a manual clock with a scripted lookup: when
// it looks, what it reports and which period it keeps.

#include "endpoints/ReceiverMonitor.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace EndpointsTest {
namespace {

const ZQ::CMacAddress NOBODY;
const ZQ::CMacAddress PEER("02:00:00:00:02:14");
const ZQ::CMacAddress OTHER("02:00:00:00:02:15");

// A lookup that answers from a list (the last answer repeats) and records
// the clock time of every call; a subscriber that records every report.
class ReceiverMonitorTest : public ::testing::Test {
public:
    ReceiverMonitorTest()
    {
        monitor.Subscribe(ReceiverMonitor::Notification(this, &ReceiverMonitorTest::Report), 7);
        config.receiverIp = ZQ::CIpAddress("192.0.2.20");
        config.interfaceName = "veth0";
        config.foundPeriodMs = 180000;
        config.searchPeriodMs = 2000;
    }
    ~ReceiverMonitorTest() override
    {
        monitor.Unsubscribe(ReceiverMonitor::Notification(this, &ReceiverMonitorTest::Report), 0);
    }

    ZQ::CMacAddress Lookup(const ZQ::CIpAddress& ip, const std::string& ifname)
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(ip.ToString(), "192.0.2.20");
        EXPECT_EQ(ifname, "veth0");
        looked.push_back(clock.NowMs());
        const size_t n = looked.size() - 1;
        return answers.empty() ? NOBODY : answers[n < answers.size() ? n : answers.size() - 1];
    }
    void Report(const ZQ::CMacAddress& mac, unsigned number)
    {
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(mac.ToString() + " #" + std::to_string(number));
    }
    // Moves the clock and returns once every lookup due by then was made:
    // a marker posted now runs after them.
    void Advance(uint64_t ms)
    {
        clock.Advance(ms);
        std::atomic<bool> ran{false};
        ZQ::CSchedule::CEvent marker =
            monitor.GetSchedule().AddEvent(ZQ::CFunctor<void()>([&ran] { ran = true; }), 0, false);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return ran.load(); }));
    }
    std::vector<uint64_t> Looked()
    {
        std::lock_guard<std::mutex> g(lock);
        return looked;
    }
    std::vector<std::string> Reports()
    {
        std::lock_guard<std::mutex> g(lock);
        return reports;
    }
    void Answer(std::vector<ZQ::CMacAddress> list)
    {
        std::lock_guard<std::mutex> g(lock);
        answers = std::move(list);
    }

    std::mutex lock;
    std::vector<ZQ::CMacAddress> answers;
    std::vector<uint64_t> looked;
    std::vector<std::string> reports;
    ZQ::CManualClock clock{1000};
    ReceiverMonitor::ReceiverMonitorConfig_t config;
    ReceiverMonitor monitor{[this](const ZQ::CIpAddress& ip, const std::string& ifname) { return Lookup(ip, ifname); },
                            &clock};
};

using Times = std::vector<uint64_t>;
using Strings = std::vector<std::string>;

TEST_F(ReceiverMonitorTest, SearchesUntilFoundThenLooksSlowlyAndSearchesAgainWhenLost)
{
    Answer({NOBODY, NOBODY, PEER});
    monitor.Configure(config);
    monitor.Start();
    EXPECT_TRUE(monitor.IsRunning());

    // The first lookup one search period after Start.
    Advance(1999);
    EXPECT_TRUE(Looked().empty());
    Advance(1);
    EXPECT_EQ(Looked(), (Times{3000}));
    EXPECT_TRUE(Reports().empty());

    // Answered at the third lookup: one report, then the found period.
    Advance(2000);
    Advance(2000);
    EXPECT_EQ(Looked(), (Times{3000, 5000, 7000}));
    EXPECT_EQ(Reports(), (Strings{"02:00:00:00:02:14 #7"}));
    EXPECT_TRUE(monitor.IsFound());
    Advance(179999);
    EXPECT_EQ(Looked().size(), 3u);
    Advance(1);
    EXPECT_EQ(Looked().back(), 187000u);
    EXPECT_EQ(Reports().size(), 1u);

    // A new MAC while found: one report, the period stays.
    Answer({NOBODY, NOBODY, PEER, PEER, OTHER});
    Advance(180000);
    EXPECT_EQ(Reports(), (Strings{"02:00:00:00:02:14 #7", "02:00:00:00:02:15 #7"}));
    Advance(179999);
    EXPECT_EQ(Looked().size(), 5u);

    // Silence: one report of the invalid MAC and the search period again.
    Answer({NOBODY});
    Advance(1);
    EXPECT_EQ(Reports().back(), "00:00:00:00:00:00 #7");
    EXPECT_FALSE(monitor.IsFound());
    Advance(2000);
    Advance(2000);
    EXPECT_EQ(Looked(), (Times{3000, 5000, 7000, 187000, 367000, 547000, 549000, 551000}));
    EXPECT_EQ(Reports().size(), 3u);
}

TEST_F(ReceiverMonitorTest, ConfigureRestartsARunningMonitorOnlyAndStartStopAreIdempotent)
{
    Answer({PEER});
    monitor.Configure(config);
    // Stopped: Configure and Stop leave it so.
    monitor.Stop();
    monitor.Configure(config);
    Advance(10000);
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_TRUE(Looked().empty());

    monitor.Start();
    Advance(1500);
    monitor.Start(); // running: the schedule is kept
    Advance(500);
    EXPECT_EQ(Looked(), (Times{13000}));
    EXPECT_EQ(Reports().size(), 1u);

    // Configure while running: the count starts again and the same MAC is
    // reported again; found survives, so the search period holds.
    Advance(1000);
    monitor.Configure(config);
    EXPECT_TRUE(monitor.IsRunning());
    EXPECT_TRUE(monitor.IsFound());
    Advance(1999);
    EXPECT_EQ(Looked().size(), 1u);
    Advance(1);
    EXPECT_EQ(Looked(), (Times{13000, 16000}));
    EXPECT_EQ(Reports(), (Strings{"02:00:00:00:02:14 #7", "02:00:00:00:02:14 #7"}));
    Advance(2000);
    EXPECT_EQ(Looked().size(), 3u);
    EXPECT_EQ(Reports().size(), 2u);

    monitor.Stop();
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    Advance(200000);
    EXPECT_EQ(Looked().size(), 3u);
}

// A lookup that is still running when the monitor is re-configured (another
// thread) is nobody's result: it is not reported.
TEST_F(ReceiverMonitorTest, ALookupOverTakenByConfigureReportsNothing)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ReceiverMonitor slow(
        [&](const ZQ::CIpAddress&, const std::string&) {
            entered = true;
            TestSupport::WaitFor([&] { return release.load(); });
            return PEER;
        },
        &clock);
    slow.Subscribe(ReceiverMonitor::Notification(this, &ReceiverMonitorTest::Report), 3);
    slow.Configure(config);
    slow.Start();
    clock.Advance(2000);
    slow.GetSchedule().Wake();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return entered.load(); }));
    std::thread configure([&] { slow.Configure(config); });
    // Configure marks the running lookup stale before it waits for it.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !slow.IsRunning(); }));
    release = true;
    configure.join();
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(slow.IsRunning());
    slow.Unsubscribe(ReceiverMonitor::Notification(this, &ReceiverMonitorTest::Report), 0);
}

} // namespace
} // namespace EndpointsTest
