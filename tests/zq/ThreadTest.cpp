#include "zq/Thread.h"

#include "sys/Backend.h"
#include "zq/MessageQueue.h"
#include "zq/Schedule.h"
#include "zq/Time.h"

#include "LogCapture.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>

using ZQ::CThread;

namespace {

// A thread whose body counts its calls and waits a little each time.
struct CountingThread : CThread {
    ZqTest::Counter calls;
    ZqTest::Counter stopped;
    std::atomic<bool> inBody{false};
    std::atomic<bool> again{true};

    explicit CountingThread(const std::string& name = "counting")
        : CThread(name, Body(this, &CountingThread::Step)) {}
    ~CountingThread() override { Cancel(); }

    bool Step()
    {
        inBody = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        calls.Add();
        inBody = false;
        return again;
    }
    void OnStop() override { stopped.Add(); }
};

TEST(Thread, RunPauseResumeCancel)
{
    CountingThread t;
    t.Cancel(); // never ran: harmless
    EXPECT_FALSE(t.IsRunning());
    ASSERT_TRUE(t.Run());
    EXPECT_TRUE(t.Run()); // harmless while running
    ASSERT_TRUE(t.calls.WaitFor(3));
    EXPECT_TRUE(t.IsRunning());

    t.Pause();
    EXPECT_FALSE(t.inBody) << "Pause returned while the body ran";
    EXPECT_FALSE(t.IsRunning());
    const int paused = t.calls.Get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.calls.Get(), paused);

    t.Run();
    ASSERT_TRUE(t.calls.WaitFor(paused + 3));
    t.Cancel();
    EXPECT_EQ(t.stopped.Get(), 1) << "Cancel returned before the thread ended";
    const int cancelled = t.calls.Get();
    t.Cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.calls.Get(), cancelled);

    t.Run(); // a cancelled thread starts again
    ASSERT_TRUE(t.calls.WaitFor(cancelled + 1));
}

TEST(Thread, BodyReturningFalseWaitsForTheNextRun)
{
    CountingThread t;
    t.again = false;
    t.Run();
    ASSERT_TRUE(t.calls.WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.calls.Get(), 1);
    EXPECT_FALSE(t.IsRunning());
    t.Run();
    ASSERT_TRUE(t.calls.WaitFor(2));
    t.Cancel();
    EXPECT_EQ(t.calls.Get(), 2);
}

TEST(Thread, PauseAndCancelFromTheBodyDoNotWaitForThemselves)
{
    ZqTest::Counter calls;
    CThread* self = nullptr;
    CThread pausing("pausing", CThread::Body([&] {
                        calls.Add();
                        self->Pause();
                        return true;
                    }));
    self = &pausing;
    pausing.Run();
    ASSERT_TRUE(calls.WaitFor(1));
    pausing.Pause(); // waits for the body call to end
    EXPECT_EQ(calls.Get(), 1);
    pausing.Cancel();

    ZqTest::Counter cancelCalls;
    CThread* other = nullptr;
    CThread cancelling("cancelling", CThread::Body([&] {
                           cancelCalls.Add();
                           other->Cancel();
                           return true;
                       }));
    other = &cancelling;
    cancelling.Run();
    ASSERT_TRUE(cancelCalls.WaitFor(1));
    cancelling.Cancel(); // joins the thread that ended itself
    EXPECT_EQ(cancelCalls.Get(), 1);
    EXPECT_FALSE(cancelling.IsRunning());
}

TEST(Thread, NameAndIdentityAreVisibleOnTheThread)
{
    std::string osName;
    bool current = false;
    ZqTest::Counter done;
    CThread* self = nullptr;
    CThread t("a-rather-long-thread-name", CThread::Body([&] {
                  char name[32] = {};
                  pthread_getname_np(pthread_self(), name, sizeof(name));
                  osName = name;
                  current = self->IsCurrent();
                  done.Add();
                  return false;
              }));
    self = &t;
    t.Run();
    ASSERT_TRUE(done.WaitFor(1));
    t.Pause();
    EXPECT_EQ(osName, "a-rather-long-t");
    EXPECT_TRUE(current);
    EXPECT_FALSE(t.IsCurrent());
    EXPECT_EQ(t.GetName(), "a-rather-long-thread-name");
}

TEST(Thread, PriorityHelpers)
{
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    EXPECT_EQ(CThread::GetHighestPriority(), hi);
    EXPECT_EQ(CThread::GetValidPriority(-5), lo);
    EXPECT_EQ(CThread::GetValidPriority(lo + 1), lo + 1);
    EXPECT_EQ(CThread::GetValidPriority(1000), hi);
    EXPECT_EQ(CThread::GetPolicy(), SCHED_OTHER);
    EXPECT_EQ(CThread::GetPriority(), 0);
}

namespace {
struct Seen {
    int policy = -1, priority = -1;
};

void RunOnce(int priority, int policy, Seen& seen)
{
    ZqTest::Counter done;
    CThread t("sched", CThread::Body([&] {
                  seen.policy = CThread::GetPolicy();
                  seen.priority = CThread::GetPriority();
                  done.Add();
                  return false;
              }),
              priority, policy);
    t.Run();
    EXPECT_TRUE(done.WaitFor(1));
    t.Cancel();
}

struct OnTheBoard {
    OnTheBoard() { Sys::SetBackend(Sys::Backend::Board); }
    ~OnTheBoard() { Sys::SetBackend(Sys::Backend::Sim); }
};
} // namespace

TEST(Thread, SchedulingIsAppliedOrTheFailureLoggedOnceAndIgnored)
{
    OnTheBoard board;
    TestSupport::LogCapture log("zq.thread");
    auto start = RunOnce;
    // A priority outside the policy's range is always refused.
    Seen bad1, bad2;
    start(1000, SCHED_FIFO, bad1);
    start(1000, SCHED_FIFO, bad2);
    EXPECT_EQ(bad1.policy, SCHED_OTHER);
    EXPECT_EQ(bad2.policy, SCHED_OTHER);
    EXPECT_LE(log.Count("cannot set policy and priority"), 1u);

    // A valid real-time request: applied, or refused for want of privilege.
    Seen fifo;
    start(10, SCHED_FIFO, fifo);
    if (fifo.policy == SCHED_FIFO) {
        EXPECT_EQ(fifo.priority, 10);
    } else {
        EXPECT_EQ(fifo.policy, SCHED_OTHER);
    }
}

TEST(Thread, RealTimeRequestsRunNormallyOnTheSimulatedBoard)
{
    TestSupport::LogCapture log("zq.thread", true);
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        Seen seen;
        RunOnce(CThread::GetHighestPriority(), policy, seen);
        EXPECT_EQ(seen.policy, SCHED_OTHER);
        EXPECT_EQ(seen.priority, 0);
    }
    // Said at most once per process (an earlier test may have said it).
    EXPECT_LE(log.Count("the simulated board runs it with normal scheduling"), 1u);
    EXPECT_EQ(log.Count("cannot set policy and priority"), 0u);
}

TEST(Thread, AffinityIsApplied)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    ASSERT_LT(cpu, 64);

    ZqTest::Counter done;
    cpu_set_t seen;
    CPU_ZERO(&seen);
    CThread t("affinity", CThread::Body([&] {
                  pthread_getaffinity_np(pthread_self(), sizeof(seen), &seen);
                  done.Add();
                  return false;
              }),
              0, SCHED_OTHER, 1UL << cpu);
    t.Run();
    ASSERT_TRUE(done.WaitFor(1));
    t.Cancel();
    EXPECT_EQ(CPU_COUNT(&seen), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &seen));
    EXPECT_TRUE(t.SetAffinity(0));
}

} // namespace

// A body that sleeps a long time per call on a clock of the test's.
struct SleepingThread : CThread {
    ZQ::CManualClock clock;
    ZqTest::Counter naps;
    std::atomic<int> fullNaps{0};

    SleepingThread() : CThread("sleeping", Body(this, &SleepingThread::Step)) {}
    ~SleepingThread() override { Cancel(); }

    bool Step()
    {
        naps.Add();
        if (SleepWhileActive(3000, &clock))
            ++fullNaps;
        return true;
    }
};

TEST(Thread, SleepWhileActiveFollowsItsClockAndEndsOnPauseAndCancel)
{
    SleepingThread t;
    // Not running: no wait at all.
    EXPECT_FALSE(t.SleepWhileActive(3000, &t.clock));

    ASSERT_TRUE(t.Run());
    ASSERT_TRUE(t.naps.WaitFor(1));
    // The clock moves until the first nap ended (the body may not have read
    // the clock yet when it first moves).
    for (int i = 0; i < 1000 && !t.naps.WaitFor(2, std::chrono::milliseconds(10)); ++i)
        t.clock.Advance(500);
    ASSERT_EQ(t.naps.Get(), 2);
    EXPECT_EQ(t.fullNaps.load(), 1);

    // Pause and Cancel end a sleep at once, not after 3000 ms of the clock.
    const auto start = std::chrono::steady_clock::now();
    t.Pause();
    EXPECT_EQ(t.fullNaps.load(), 1);
    ASSERT_TRUE(t.Run());
    ASSERT_TRUE(t.naps.WaitFor(3));
    t.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(t.fullNaps.load(), 1);
}

// Without a clock of its own a nap is real time: a test that freezes the
// process's tick source does not park an idling body for good.
TEST(Thread, SleepWhileActiveWithoutAClockIsRealTimeUnderAFrozenTickSource)
{
    ZQ::Time::SetTickSource([]() -> uint64_t { return 1000000000ull; });
    struct Napper : CThread {
        ZqTest::Counter naps;
        Napper() : CThread("napper", Body(this, &Napper::Step)) {}
        ~Napper() override { Cancel(); }
        bool Step()
        {
            if (SleepWhileActive(20))
                naps.Add();
            return true;
        }
    } t;
    ASSERT_TRUE(t.Run());
    const bool woke = t.naps.WaitFor(3);
    t.Cancel();
    ZQ::Time::SetTickSource(nullptr);
    EXPECT_TRUE(woke) << "a 20 ms nap never ended while the tick source stood still";
}

namespace {

// A thread whose body waits for a descriptor that never becomes readable
// (a pipe nobody writes), ten seconds a wait.
struct PollingThread : CThread {
    int pipe[2] = {-1, -1};
    ZqTest::Counter polls;
    std::atomic<int> ready{-1};

    PollingThread() : CThread("polling", Body(this, &PollingThread::Step)) { EXPECT_EQ(::pipe(pipe), 0); }
    ~PollingThread() override
    {
        Cancel();
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    bool Step()
    {
        polls.Add();
        pollfd entry{pipe[0], POLLIN, 0};
        ready = CThread::Poll(&entry, 1, 10000);
        return true;
    }
};

template <typename F>
std::chrono::milliseconds Took(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

// Pause and Cancel end a body's wait for descriptors at once, not after its
// time-out; the wait tells the caller's descriptors apart from the wake-up.
TEST(Thread, PauseAndCancelEndAWaitForDescriptors)
{
    PollingThread t;
    ASSERT_TRUE(t.Run());
    ASSERT_TRUE(t.polls.WaitFor(1));
    EXPECT_LT(Took([&] { t.Pause(); }), std::chrono::milliseconds(2000));
    EXPECT_EQ(t.ready.load(), 0);
    // Run again: the next wait waits (it is not ended by the old wake-up).
    ASSERT_TRUE(t.Run());
    ASSERT_TRUE(t.polls.WaitFor(2));
    ASSERT_EQ(::write(t.pipe[1], "x", 1), 1);
    ASSERT_TRUE(t.polls.WaitFor(3));
    EXPECT_EQ(t.ready.load(), 1);
    char x;
    ASSERT_EQ(::read(t.pipe[0], &x, 1), 1);
    // The body is in its third wait now (the byte read before it looked) or
    // on its way to the fourth: either ends at once.
    EXPECT_LT(Took([&] { t.Cancel(); }), std::chrono::milliseconds(2000));

    // Outside a CThread's body it is poll(2).
    pollfd entry{t.pipe[0], POLLIN, 0};
    EXPECT_EQ(CThread::Poll(&entry, 1, 10), 0);
}

// A schedule's thread ends at once, not after the schedule's wait for its
// next task (a task a minute away); a queue's reader at once too, not after
// its wait for an item.
TEST(Thread, ScheduleAndQueueWaitsEndOnCancel)
{
    ZQ::CSchedule schedule;
    ZQ::CSchedule::CEvent later = schedule.AddEvent(ZQ::CSchedule::Task([] {}), 60000, false);
    CThread runner("schedule", schedule);
    // Ten cancels, each of a thread 20 ms into the schedule's wait of up to
    // 100 ms, which each would otherwise wait out.
    std::chrono::milliseconds cancelling{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(runner.Run());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancelling += Took([&] { runner.Cancel(); });
    }
    EXPECT_LT(cancelling, std::chrono::milliseconds(400));
    later.Cancel();

    ZQ::CMessageQueue<int> queue(4);
    ZqTest::Counter gets;
    CThread reader("reader", CThread::Body([&] {
                       int item = 0;
                       gets.Add();
                       queue.Get(item, 10000);
                       return true;
                   }));
    reader.SetWaker(ZQ::CFunctor<void()>(&queue, &ZQ::CMessageQueue<int>::Wake));
    ASSERT_TRUE(reader.Run());
    ASSERT_TRUE(gets.WaitFor(1));
    EXPECT_LT(Took([&] { reader.Cancel(); }), std::chrono::milliseconds(2000));
    // The queue itself stays open.
    EXPECT_TRUE(queue.Put(7));
    int item = 0;
    EXPECT_TRUE(queue.Get(item, 0));
    EXPECT_EQ(item, 7);
}

// A schedule's thread told to stop while a task holds (a reset held for 3 s)
// stops within a fraction of it: the hold ends early and no task due behind
// it starts. Paused, the thread keeps those for its next run; cancelled, it
// runs none of them. Off a thread's body the hold is the whole time.
TEST(Thread, AScheduleTaskHoldingEndsEarlyAndNoFurtherTaskStartsOnStop)
{
    ZQ::CSchedule schedule;
    ZqTest::Counter holds;
    ZqTest::Counter after;
    std::atomic<int> heldWhole{0};
    const auto addHoldAndThree = [&] {
        schedule.AddEvent(ZQ::CSchedule::Task([&] {
                              holds.Add();
                              heldWhole += CThread::SleepUnlessStopped(3000) ? 1 : 0;
                          }),
                          0, false);
        for (int i = 0; i < 3; ++i)
            schedule.AddEvent(ZQ::CSchedule::Task([&] { after.Add(); }), 0, false);
    };
    CThread runner("schedule", schedule);

    addHoldAndThree();
    ASSERT_TRUE(runner.Run());
    ASSERT_TRUE(holds.WaitFor(1));
    EXPECT_LT(Took([&] { runner.Pause(); }), std::chrono::milliseconds(1000));
    EXPECT_EQ(after.Get(), 0);
    ASSERT_TRUE(runner.Run());
    EXPECT_TRUE(after.WaitFor(3));

    addHoldAndThree();
    ASSERT_TRUE(holds.WaitFor(2));
    EXPECT_LT(Took([&] { runner.Cancel(); }), std::chrono::milliseconds(1000));
    EXPECT_EQ(after.Get(), 3);
    EXPECT_EQ(heldWhole.load(), 0);

    EXPECT_TRUE(CThread::SleepUnlessStopped(1));
}
