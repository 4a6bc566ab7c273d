// The stack's system layer: event word, stack thread, periodic timer, heap
// helpers and the log file.

#include "LogSink.h"
#include "TempRoot.h"
#include "WaitFor.h"

#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using PtpTest::LogSink;
using TestSupport::TempRoot;
using TestSupport::WaitFor;

class PtpSys : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ptp_sys_linux_open(), 0); }
    void TearDown() override { EXPECT_EQ(ptp_sys_linux_close(), 0); }
};

// The whole event word (a spare top bit keeps the read from waiting).
uint32_t Word()
{
    const uint32_t SPARE = 0x80000000u;
    uint32_t bits = 0;
    ptp_sys_set_event(SPARE);
    ptp_sys_wait_event(0xFFFFFFFFu, &bits);
    ptp_sys_clear_event(SPARE);
    return bits & ~SPARE;
}

TEST_F(PtpSys, EventBitsStayUntilTheWaiterClearsThem)
{
    ptp_sys_set_event(0x2);
    uint32_t bits = 0;
    ptp_sys_wait_event(0x3, &bits); // returns at once
    EXPECT_EQ(bits, 0x2u);
    ptp_sys_wait_event(0x3, &bits); // still set
    EXPECT_EQ(bits, 0x2u);

    ptp_sys_set_event(0x10001);
    ptp_sys_set_event(0x2); // adds nothing: the word stays
    EXPECT_EQ(Word(), 0x10003u);
    ptp_sys_wait_event(0x10000, &bits);
    EXPECT_EQ(bits, 0x10000u);
    ptp_sys_clear_event(0x10002);
    EXPECT_EQ(Word(), 0x1u);
    ptp_sys_clear_event(0x1);

    // A waiter blocks until a bit of its mask is set; other bits do not
    // release it.
    std::atomic<uint32_t> got{0};
    std::thread waiter([&] {
        uint32_t b = 0;
        ptp_sys_wait_event(0x20 | 0x40, &b);
        got = b;
    });
    ptp_sys_set_event(0x8);
    ptp_sys_set_event(0x40);
    waiter.join();
    EXPECT_EQ(got.load(), 0x40u);
    ptp_sys_clear_event(0x48);
}

std::atomic<int> g_bodyRuns{0};
std::atomic<int> g_bodyDetached{-1};

TEST_F(PtpSys, StackThreadRunsDetached)
{
    g_bodyRuns = 0;
    ASSERT_EQ(ptp_sys_task_create([] {
        pthread_attr_t attr;
        int state = -1;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getdetachstate(&attr, &state);
            pthread_attr_destroy(&attr);
        }
        g_bodyDetached = state == PTHREAD_CREATE_DETACHED ? 1 : 0;
        ++g_bodyRuns;
        ptp_sys_set_event(0x20);
    }), 0);
    uint32_t bits = 0;
    ptp_sys_wait_event(0x20, &bits);
    ptp_sys_clear_event(0x20);
    EXPECT_EQ(g_bodyRuns.load(), 1);
    EXPECT_EQ(g_bodyDetached.load(), 1);
}

// A timer callback that counts its calls and can be held on a latch.
struct TickProbe {
    std::atomic<int> calls{0};
    std::atomic<int> badPeriod{0};
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> inside{false};
    std::mutex lock;
    std::condition_variable released;
    bool hold = false;
};
TickProbe* g_probe = nullptr;

void Tick(uint8_t period)
{
    TickProbe& p = *g_probe;
    if (p.stopped)
        ++p.afterStop;
    if (period != 8)
        ++p.badPeriod;
    ++p.calls;
    std::unique_lock<std::mutex> lock(p.lock);
    if (p.hold) {
        p.inside = true;
        p.released.wait(lock, [&] { return !p.hold; });
    }
}

TEST_F(PtpSys, TimerTicksUntilStopReturns)
{
    TickProbe probe;
    g_probe = &probe;
    LogSink sink(1);
    ASSERT_EQ(ptp_sys_start(8, Tick), 0);
    EXPECT_EQ(sink.Taken(), std::vector<std::string>{"[VIRIVI](LOG)     PTP_TIMER: use SIGEV_THREAD\n"});
    ASSERT_TRUE(WaitFor([&] { return probe.calls >= 3; }));
    EXPECT_EQ(probe.badPeriod.load(), 0);

    // Hold one callback while stop is called: stop waits for it, and no
    // callback starts after stop has returned.
    {
        std::lock_guard<std::mutex> lock(probe.lock);
        probe.hold = true;
    }
    ASSERT_TRUE(WaitFor([&] { return probe.inside.load(); }));
    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
        EXPECT_EQ(ptp_sys_stop(), 0);
        probe.stopped = true;
        stopReturned = true;
    });
    // Stop cannot finish while the callback is held (it runs under sem_timer).
    EXPECT_FALSE(WaitFor([&] { return stopReturned.load(); }, 100));
    {
        std::lock_guard<std::mutex> lock(probe.lock);
        probe.hold = false;
    }
    probe.released.notify_all();
    stopper.join();
    const int calls = probe.calls;
    EXPECT_FALSE(WaitFor([&] { return probe.calls != calls; }, 200)) << "a tick ran after stop";
    EXPECT_EQ(probe.afterStop.load(), 0);
    g_probe = nullptr;
}

TEST_F(PtpSys, HeapHelpersLogAtLevelOne)
{
    LogSink sink(1);
    void* p = ptp_sys_malloc(24);
    ASSERT_NE(p, nullptr);
    ptp_sys_free(p);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", p);
    EXPECT_EQ(sink.Taken(), (std::vector<std::string>{
        std::string("[VIRIVI](LOG)     ptp_malloc addr=") + addr + " size=24\n",
        std::string("[VIRIVI](LOG)     ptp_free addr=") + addr + "\n"}));

    LogSink quiet(0);
    ptp_sys_free(ptp_sys_malloc(8));
    EXPECT_TRUE(quiet.Taken().empty());
}

TEST(PtpSysLogFile, LinesReachTheFileUnderTheRoot)
{
    TempRoot root;
    // Without the directory the file cannot be opened.
    EXPECT_EQ(ptp_sys_log_open(), -99);

    root.Write("/var/log/ptp.log", "from an earlier run\n");
    ASSERT_EQ(ptp_sys_log_open(), 0);
    EXPECT_EQ(root.Read("/var/log/ptp.log"), "") << "truncated when opened";

    ptp_set_log_level(5);
    ptp_set_log_fnc(ptp_sys_log_write);
    ptp_sys_log_printf("PTP logging START: FW_version=0x%x\n", 0x04020000);
    PTP_LOG("one %s\n", "line");
    PTP_DEBUG("two\n");
    ptp_log(6, "filtered\n");
    const std::string longText(2000, 'z');
    PTP_DEBUG("%s\n", longText.c_str());
    // Readable while the file is open.
    EXPECT_EQ(root.Read("/var/log/ptp.log"), "PTP logging START: FW_version=0x4020000\n"
                                              "[VIRIVI](LOG)     one line\n"
                                              "[VIRIVI](DEBUG)   two\n"
                                              "[VIRIVI](DEBUG)   " + longText + "\n");

    ptp_sys_log_close();
    PTP_LOG("after close\n");
    EXPECT_EQ(root.Read("/var/log/ptp.log").find("after close"), std::string::npos);
    ptp_set_log_fnc(nullptr);
    ptp_set_log_level(0);
}

TEST(PtpSysLogFile, TheFileRotatesAtItsCapAndKeepsOneBackup)
{
    TempRoot root;
    root.Write("/var/log/ptp.log", "");
    ASSERT_EQ(ptp_sys_log_open(), 0);
    ptp_set_log_level(5);
    ptp_set_log_fnc(ptp_sys_log_write);
    // More than a day of a locked unit at the default level (about 2.8 KB/s)
    // would be 240 MB; three caps' worth shows the rule.
    const std::string text(1000, 'p');
    const size_t lines = 3 * PTP_SYS_LOG_MAX_SIZE / (text.size() + 20) + 10;
    for (size_t i = 0; i < lines; ++i)
        PTP_DEBUG("%06zu %s\n", i, text.c_str());
    ptp_set_log_fnc(nullptr);
    ptp_set_log_level(0);
    ptp_sys_log_close();

    const std::string current = root.Read("/var/log/ptp.log");
    const std::string backup = root.Read("/var/log/ptp.log.1");
    EXPECT_LT(current.size(), PTP_SYS_LOG_MAX_SIZE);
    EXPECT_GE(backup.size(), PTP_SYS_LOG_MAX_SIZE);
    EXPECT_LT(backup.size(), PTP_SYS_LOG_MAX_SIZE + text.size() + 20);
    EXPECT_FALSE(root.Exists("/var/log/ptp.log.2"));
    // The newest lines are kept, whole, the last one at the end.
    char last[16];
    std::snprintf(last, sizeof(last), "%06zu ", lines - 1);
    EXPECT_NE(current.find(last), std::string::npos);
    EXPECT_EQ(current.back(), '\n');
    EXPECT_EQ(backup.back(), '\n');
}

TEST(PtpSysLogFile, LinesFromThreadsStayWhole)
{
    TempRoot root;
    root.Write("/var/log/ptp.log", "");
    ASSERT_EQ(ptp_sys_log_open(), 0);
    ptp_set_log_level(5);
    ptp_set_log_fnc(ptp_sys_log_write);
    const int THREADS = 6, LINES = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                PTP_DEBUG("thread %d line %d %s end\n", t, i, std::string(static_cast<size_t>(100 + t * 150), 'a' + t).c_str());
        });
    }
    for (auto& w : writers)
        w.join();
    ptp_set_log_fnc(nullptr);
    ptp_set_log_level(0);
    ptp_sys_log_close();

    const std::string text = root.Read("/var/log/ptp.log");
    std::vector<int> perThread(THREADS, 0);
    size_t start = 0, count = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        // "[VIRIVI](DEBUG)   thread T line N aaa...a end", the letters of thread T.
        int t = -1, n = -1, used = 0;
        ASSERT_EQ(sscanf(line.c_str(), "[VIRIVI](DEBUG)   thread %d line %d %n", &t, &n, &used), 2) << line.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < THREADS) << line.substr(0, 80);
        EXPECT_EQ(line.substr(static_cast<size_t>(used)),
                  std::string(static_cast<size_t>(100 + t * 150), static_cast<char>('a' + t)) + " end")
            << line.substr(0, 80);
        ++perThread[t];
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, static_cast<size_t>(THREADS * LINES));
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(perThread[t], LINES);
}

// Under ThreadSanitizer: requests and acknowledgements over the event word
// between threads, as the stack thread and its callers use it.
TEST_F(PtpSys, EventWordBetweenThreads)
{
    const int PAIRS = 3, ROUNDS = 300;
    std::vector<std::thread> threads;
    for (int p = 0; p < PAIRS; ++p) {
        const uint32_t request = 0x1u << (2 * p), ack = 0x2u << (2 * p);
        threads.emplace_back([=] { // serves requests
            for (int i = 0; i < ROUNDS; ++i) {
                uint32_t bits = 0;
                ptp_sys_wait_event(request, &bits);
                ptp_sys_clear_event(request);
                ptp_sys_set_event(ack);
            }
        });
        threads.emplace_back([=] { // asks and waits for the acknowledgement
            for (int i = 0; i < ROUNDS; ++i) {
                ptp_sys_set_event(request);
                uint32_t bits = 0;
                ptp_sys_wait_event(ack, &bits);
                ptp_sys_clear_event(ack);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Word() & 0x3Fu, 0u);
}

std::atomic<int> g_ticks{0};

// Under ThreadSanitizer: start and stop race the timer's notification
// threads, and the layer is closed and opened again right after a stop.
TEST(PtpSysTimer, StartStopAndCloseRaceTheTicks)
{
    for (int round = 0; round < 15; ++round) {
        ASSERT_EQ(ptp_sys_linux_open(), 0);
        g_ticks = 0;
        ASSERT_EQ(ptp_sys_start(1, [](uint8_t) { ++g_ticks; }), 0);
        ASSERT_TRUE(WaitFor([] { return g_ticks >= 2; }));
        ptp_sys_get_sem_app(); // the stack stops its timer under sem_app
        EXPECT_EQ(ptp_sys_stop(), 0);
        ptp_sys_put_sem_app();
        const int ticks = g_ticks;
        EXPECT_EQ(ptp_sys_linux_close(), 0);
        EXPECT_EQ(g_ticks.load(), ticks);
    }
}

} // namespace
