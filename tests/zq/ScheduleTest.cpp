/*
 * Exercises a timed task queue, the handles to its tasks, two holders of several handles, and the
 * tick counters behind its clock. In the tests with a manual clock, time moves only through
 * Advance and tasks run inside RunDue on the test thread, so exact orders and times can be
 * compared. In the threaded tests the tasks run elsewhere, so the test thread waits on counters
 * and atomics, and sleeps to let an unwanted run show itself. Whatever a task captures by
 * reference has to outlive that task's last run.
 */
#include "zq/EventSet.h"
#include "zq/EventSlots.h"
#include "zq/Schedule.h"
#include "zq/Thread.h"
#include "zq/Time.h"

#include "ProcessCounts.h"
#include "Waiting.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using ZQ::CManualClock;
using ZQ::CSchedule;

namespace {

// A schedule on a manual clock, driven by RunDue on the test thread.
struct ManualSchedule : ::testing::Test {
    // Record subtracts this start value, so a task that runs after Advance(15) is logged with @15.
    // The schedule keeps a pointer to the clock, so the clock is declared first and destroyed
    // last.
    CManualClock clock{1000};
    CSchedule schedule{&clock};
    std::vector<std::string> ran;

    // The time is read when the task runs, not when it is made.
    CSchedule::Task Record(const std::string& name)
    {
        return CSchedule::Task([this, name] { ran.push_back(name + "@" + std::to_string(clock.NowMs() - 1000)); });
    }
};

TEST_F(ManualSchedule, RunsInDueOrderAndEqualDueTimesInInsertionOrder)
{
    schedule.AddEvent(Record("c"), 30, false);
    schedule.AddEvent(Record("a1"), 10, false);
    schedule.AddEvent(Record("b"), 20, false);
    schedule.AddEvent(Record("a2"), 10, false);
    EXPECT_EQ(schedule.RunDue(), 0u);
    // At 15 only the tasks due at 10 run. The next step, to 115, passes both 20 and 30, and a
    // single RunDue then runs both, the earlier due time first.
    clock.Advance(15);
    EXPECT_EQ(schedule.RunDue(), 2u);
    clock.Advance(100);
    EXPECT_EQ(schedule.RunDue(), 2u);
    EXPECT_EQ(ran, (std::vector<std::string>{"a1@15", "a2@15", "b@115", "c@115"}));
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(ManualSchedule, RepeatsEveryPeriodWithoutSleeping)
{
    auto fast = schedule.AddEvent(Record("2s"), 2000, true);
    auto slow = schedule.AddEvent(Record("5s"), 5000, true);
    for (int i = 0; i < 20; ++i) {
        clock.Advance(1000);
        schedule.RunDue();
    }
    // At 10000 and 20000 both tasks are due and 5s goes first: it was re-armed at 5000 or 15000,
    // before 2s was at 8000 or 18000, and equal due times keep the order of arming.
    EXPECT_EQ(ran, (std::vector<std::string>{"2s@2000", "2s@4000", "5s@5000", "2s@6000", "2s@8000", "5s@10000",
                                             "2s@10000", "2s@12000", "2s@14000", "5s@15000", "2s@16000", "2s@18000",
                                             "5s@20000", "2s@20000"}));
    EXPECT_TRUE(fast.IsPending());
    EXPECT_EQ(schedule.Pending(), 2u);
    EXPECT_EQ(schedule.Runs(), 14u);
    EXPECT_EQ(&schedule.GetClock(), &clock);

    // Far behind: one run, then the period counts from now (no burst).
    slow.Cancel();
    ran.clear();
    // The 2s task was due at 22000 and the clock jumps to 31000. The next run is due at 31000 +
    // 2000 = 33000, so 32999 is still too early.
    clock.Advance(11000);
    EXPECT_EQ(schedule.RunDue(), 1u);
    clock.Advance(1999);
    EXPECT_EQ(schedule.RunDue(), 0u);
    clock.Advance(1);
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(ran, (std::vector<std::string>{"2s@31000", "2s@33000"}));
}

// With a period of 0 the task is due again as soon as it has run. RunDue has to leave that next
// run to a later call, or it would never return.
TEST_F(ManualSchedule, ARepeatWithoutDelayRunsOncePerPass)
{
    int runs = 0;
    schedule.AddEvent(CSchedule::Task([&] { ++runs; }), 0, true);
    EXPECT_EQ(schedule.RunDue(), 1u);
    clock.Advance(5);
    EXPECT_EQ(schedule.RunDue(), 1u);
    EXPECT_EQ(runs, 2);
}

TEST_F(ManualSchedule, CancelledTasksNeverRun)
{
    auto once = schedule.AddEvent(Record("once"), 10, false);
    auto repeat = schedule.AddEvent(Record("repeat"), 10, true);
    EXPECT_TRUE(once.IsPending());
    once.Cancel();
    EXPECT_FALSE(once.IsPending());
    // A cancelled task leaves the count at once, not when its due time comes.
    EXPECT_EQ(schedule.Pending(), 1u);
    clock.Advance(10);
    schedule.RunDue();
    clock.Advance(10);
    schedule.RunDue();
    repeat.Cancel();
    repeat.Cancel(); // twice is harmless
    clock.Advance(100);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(ran, (std::vector<std::string>{"repeat@10", "repeat@20"}));
    EXPECT_FALSE(repeat.IsPending());
    EXPECT_EQ(schedule.Pending(), 0u);
    CSchedule::CEvent empty;
    empty.Cancel();
    EXPECT_FALSE(empty.IsPending());
}

TEST_F(ManualSchedule, TasksCancelThemselvesAndEachOther)
{
    // The tasks capture these handles by reference and so see the values assigned below. Nothing
    // runs before the first RunDue, when all three are set.
    CSchedule::CEvent self, victim, later;
    int selfRuns = 0;
    self = schedule.AddEvent(CSchedule::Task([&] {
                                 if (++selfRuns == 2)
                                     self.Cancel();
                             }),
                             10, true);
    schedule.AddEvent(CSchedule::Task([&] { victim.Cancel(); later.Cancel(); }), 5, false);
    victim = schedule.AddEvent(Record("victim"), 5, false); // due with the canceller, after it
    later = schedule.AddEvent(Record("later"), 50, true);
    // In the first pass, at 10, the canceller runs before the victim, which is already due in that
    // same pass. The self task runs at 10 and 20 and ends its own repeat during the second run.
    for (int i = 0; i < 10; ++i) {
        clock.Advance(10);
        schedule.RunDue();
    }
    EXPECT_EQ(selfRuns, 2);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(ManualSchedule, CancelAllFromATaskStopsEveryTaskIncludingItself)
{
    int runs = 0;
    schedule.AddEvent(CSchedule::Task([&] {
                          ++runs;
                          schedule.CancelAll();
                      }),
                      10, true);
    schedule.AddEvent(Record("other"), 20, true);
    // Both tasks are overdue at 100 and the one due at 10 runs first. Its CancelAll has to act
    // within the pass, on the other overdue task as well as on its own re-arming.
    clock.Advance(100);
    schedule.RunDue();
    clock.Advance(100);
    schedule.RunDue();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(ran.empty());
}

TEST_F(ManualSchedule, AssigningAHandleReleasesWithoutCancelling)
{
    // Only an explicit Cancel stops a task. Overwriting a handle (first), or letting it go out of
    // scope (fourth), leaves the task scheduled.
    CSchedule::CEvent ev = schedule.AddEvent(Record("first"), 10, false);
    ev = schedule.AddEvent(Record("second"), 10, false);
    CSchedule::CEvent copy = ev;
    // Release empties this handle alone; the copy still refers to the second task and cancels it
    // below.
    ev.Release();
    EXPECT_TRUE(ev.IsEmpty());
    ev = schedule.AddEvent(Record("third"), 10, false);
    { CSchedule::CEvent dropped = schedule.AddEvent(Record("fourth"), 10, false); }
    copy.Cancel(); // a copy is the same task: "second" is cancelled
    clock.Advance(10);
    schedule.RunDue();
    EXPECT_EQ(ran, (std::vector<std::string>{"first@10", "third@10", "fourth@10"}));
}

TEST(Schedule, HandlesOutliveTheirScheduleAndTasksAreDropped)
{
    CManualClock clock;
    auto payload = std::make_shared<int>(7);
    CSchedule::CEvent pending, cancelled;
    {
        CSchedule schedule(&clock);
        pending = schedule.AddEvent(CSchedule::Task([payload] {}), 10, true);
        cancelled = schedule.AddEvent(CSchedule::Task([payload] {}), 10, true);
        // One reference is held here and one by each task's captures, so the count shows the
        // moment a task is destroyed: 3, then 2 after Cancel, then 1 after the schedule has gone.
        EXPECT_EQ(payload.use_count(), 3);
        cancelled.Cancel();
        EXPECT_EQ(payload.use_count(), 2) << "a cancelled task still holds its captures";
        EXPECT_TRUE(pending.IsPending());
    }
    EXPECT_EQ(payload.use_count(), 1) << "the schedule's tasks are dropped with it";
    EXPECT_FALSE(pending.IsPending());
    // These calls come after the schedule's destruction, so a handle must not reach into it any
    // more.
    pending.Cancel();
    cancelled.Cancel();
    pending = CSchedule::CEvent();
}

// A schedule run by its own thread on the machine's clock.
struct ThreadedSchedule : ::testing::Test {
    CSchedule schedule;
    // Declared after the schedule, so the thread is destroyed before the object its body runs on.
    ZQ::CThread thread{"schedule-test", ZQ::CThread::Body(&schedule, &CSchedule::ProcessSchedule)};
    // This runs after the locals of the test body are gone. A task that captures one of them by
    // reference has to be finished or cancelled before the body ends.
    ~ThreadedSchedule() override { thread.Cancel(); }
};

TEST_F(ThreadedSchedule, TasksAddedBeforeTheThreadRunsWaitForIt)
{
    ZqTest::Counter done;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        schedule.AddEvent(CSchedule::Task([&, i] {
                              order.push_back(i);
                              done.Add();
                          }),
                          0, false);
    EXPECT_EQ(done.Get(), 0);
    EXPECT_EQ(schedule.Pending(), 3u);
    thread.Run();
    ASSERT_TRUE(done.WaitFor(3));
    thread.Cancel();
    // The vector has no lock and is filled on the schedule's thread, so it is read only after
    // Cancel has ended that thread.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Schedule, AnIdleThreadSleepsUntilATaskComesAndEndsAtOnceWithItsWaker)
{
    // The schedule's thread as the server makes it: Wake is its waker.
    CSchedule schedule;
    // Counts the calls of the body. The thread calls it again after ProcessSchedule returns, so a
    // climbing count means that the thread is not sleeping.
    ZqTest::Counter passes;
    ZQ::CThread thread("idle-test", ZQ::CThread::Body([&] {
        passes.Add();
        return schedule.ProcessSchedule();
    }));
    thread.SetWaker(ZQ::CFunctor<void()>(&schedule, &CSchedule::Wake));
    thread.Run();
    ASSERT_TRUE(passes.WaitFor(1));
    // Half a second with nothing to do: no pass goes round for nothing (one
    // every 100 ms would make five).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(passes.Get(), 2);
    ZqTest::Counter done;
    // The thread is asleep without a due time to wait for, so AddEvent itself has to wake it.
    schedule.AddEvent(CSchedule::Task([&] { done.Add(); }), 0, false);
    EXPECT_TRUE(done.WaitFor(1));
    thread.Cancel();
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Schedule, AnIdleThreadThatWakeEndsWaitsForATaskWithoutATimeLimit)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the x86-64 numbers of the system calls";
#endif
    const struct {
        bool wakeIsWaker;
        const char* wait;
    } cases[] = {
        // Pause and Cancel end the wait through Wake: no limit is needed.
        {true, "futex forever"},
        // Nothing would end the wait but its limit.
        {false, "futex until"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wakeIsWaker ? "Wake is the waker" : "no waker");
        CSchedule schedule;
        // The body fills this in because gettid gives the id of the calling thread. Zero means
        // that the body has not run yet.
        std::atomic<pid_t> tid{0};
        ZQ::CThread thread("idle-test", ZQ::CThread::Body([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            return schedule.ProcessSchedule();
        }));
        if (c.wakeIsWaker)
            thread.SetWaker(ZQ::CFunctor<void()>(&schedule, &CSchedule::Wake));
        thread.Run();
        std::string seen;
        // The thread reaches its wait at some later moment, so its state is polled every 5 ms. On
        // a time-out the last state read stays in seen and shows up in the failure message.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (tid != 0 && (seen = TestSupport::FutexWaitOf(tid)) == c.wait)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(seen, c.wait);
        // A task still comes at once, and the thread still ends.
        ZqTest::Counter done;
        schedule.AddEvent(CSchedule::Task([&] { done.Add(); }), 0, false);
        EXPECT_TRUE(done.WaitFor(1));
        thread.Cancel();
        EXPECT_FALSE(thread.IsRunning());
    }
}

TEST_F(ThreadedSchedule, TasksAddedFromATaskAndWithAManualClock)
{
    ZqTest::Counter done;
    thread.Run();
    // AddEvent is called from inside a running task here, so the schedule must not hold a lock
    // across the task on which that call would block.
    schedule.AddEvent(CSchedule::Task([&] { schedule.AddEvent(CSchedule::Task([&] { done.Add(); }), 1, false); }),
                      1, false);
    EXPECT_TRUE(done.WaitFor(1));

    CManualClock clock;
    CSchedule manual(&clock);
    ZQ::CThread runner("manual-test", ZQ::CThread::Body(&manual, &CSchedule::ProcessSchedule));
    runner.Run();
    manual.AddEvent(CSchedule::Task([&] { done.Add(); }), 60000, false);
    // Moving the manual clock takes no real time, so Wake is needed to have the thread read it
    // again. The counter already stands at 1 from the first half, hence the 2 below.
    clock.Advance(60000);
    manual.Wake();
    EXPECT_TRUE(done.WaitFor(2));
    runner.Cancel();
}

TEST_F(ThreadedSchedule, AfterCancelReturnsTheTaskNeverStartsAgain)
{
    thread.Run();
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> inTask{false};
        ZqTest::Counter runs;
        auto ev = schedule.AddEvent(CSchedule::Task([&] {
                                        inTask = true;
                                        // The run lasts at least 0, 300, 600 or 900 microseconds
                                        // against a period of 1 ms, so over the rounds Cancel
                                        // arrives at different points of a run.
                                        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 4)));
                                        inTask = false;
                                        runs.Add();
                                    }),
                                    1, true);
        ASSERT_TRUE(runs.WaitFor(2));
        // Called from outside the task's thread, Cancel has to wait for a run in progress. The
        // task uses inTask and runs, which are destroyed at the end of each round.
        ev.Cancel();
        EXPECT_FALSE(inTask) << "Cancel returned while the task ran";
        const int after = runs.Get();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(runs.Get(), after) << "round " << round;
        EXPECT_FALSE(ev.IsPending());
    }
}

TEST(Time, TickCountersAgree)
{
    // Read from coarse to fine: each later reading, cut down to the coarser unit, can only be
    // equal or larger.
    const uint64_t ms = ZQ::Time::GetTicks1K();
    const uint64_t us = ZQ::Time::GetTicks1M();
    const uint64_t ns = ZQ::Time::GetTicks1G();
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us, ns / 1000);
    EXPECT_LE(ns / 1000000 - ms, 1000u);
    const uint64_t clockMs = ZQ::CSteadyClock::Instance().NowMs();
    EXPECT_GE(clockMs, ms);
    EXPECT_LE(clockMs - ms, 1000u);
}

// The tick source is a plain function without state of its own, so the value it returns lives in a
// global.
std::atomic<uint64_t> g_MovedNs{0};
uint64_t MovedNs() { return g_MovedNs.load(); }

TEST(Time, AReplacedTickSourceDrivesEveryCounterUntilRemoved)
{
    g_MovedNs = 5'000'123'456'789ULL;
    ZQ::Time::SetTickSource(&MovedNs);
    EXPECT_EQ(ZQ::Time::GetTicks1G(), 5'000'123'456'789ULL);
    // Coarser counters cut the remainder off: 5'000'123'456'789 becomes 5'000'123'456 and then
    // 5'000'123.
    EXPECT_EQ(ZQ::Time::GetTicks1M(), 5'000'123'456ULL);
    EXPECT_EQ(ZQ::Time::GetTicks1K(), 5'000'123ULL);
    EXPECT_EQ(ZQ::CSteadyClock::Instance().NowMs(), 5'000'123ULL);
    g_MovedNs += 26'000'000ULL;
    EXPECT_EQ(ZQ::Time::GetTicks1M(), 5'000'149'456ULL);

    // The source serves the whole process and this one stands still between changes, so it is
    // removed before other code measures time.
    ZQ::Time::SetTickSource(nullptr);
    const uint64_t a = ZQ::Time::GetTicks1G();
    const uint64_t b = ZQ::Time::GetTicks1G();
    EXPECT_LE(a, b);
    EXPECT_NE(a, g_MovedNs.load());
}

} // namespace

TEST_F(ThreadedSchedule, AnEventSetWaitsForAOneShotTaskStillRunning)
{
    // The owner posts a one-shot task, then more tasks while it runs, then is
    // destroyed: CancelAll must not return while the first task still runs.
    thread.Run();
    ZQ::CEventSet set;
    ZqTest::Counter started;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    set.Add(schedule.AddEvent(CSchedule::Task([&] {
                                  started.Add();
                                  while (!release)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                  finished = true;
                              }),
                              0, false));
    ASSERT_TRUE(started.WaitFor(1));
    // The first task is under way and no longer waits in the schedule. Add must still not discard
    // it as done, or CancelAll would have nothing to wait for.
    set.Add(schedule.AddEvent(CSchedule::Task([] {}), 60000, false));
    EXPECT_EQ(set.Size(), 2u) << "the running task was dropped from the set";

    // The release has to come from another thread because this one blocks in CancelAll. The task
    // goes on for 20 ms after it, so an early return would find finished still false.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release = true;
    });
    set.CancelAll();
    EXPECT_TRUE(finished) << "CancelAll returned while the task ran";
    releaser.join();

    set.Add(schedule.AddEvent(CSchedule::Task([] {}), 60000, false));
    EXPECT_EQ(set.Size(), 1u) << "a finished task stays in the set";
}

TEST_F(ManualSchedule, SlotsReplaceTheirTaskAndCloseEndsEveryTaskForGood)
{
    ZQ::CEventSlots slots(schedule, 2);
    // A status task that re-arms itself, replaced by a new one: one chain.
    std::function<void()> status = [&] {
        ran.push_back("status@" + std::to_string(clock.NowMs() - 1000));
        slots.Arm(0, CSchedule::Task(status), 10);
    };
    slots.Arm(0, CSchedule::Task(status), 10);
    // Replaces the task due at 10. Were both kept, a status@10 would appear in the list.
    slots.Arm(0, CSchedule::Task(status), 5);
    slots.Arm(1, Record("apply"), 15);
    slots.Post(Record("posted"), 15);
    for (int i = 0; i < 3; ++i) {
        clock.Advance(5);
        schedule.RunDue();
    }
    // Three tasks are due at 15. The status task comes last because it was re-armed at 5, after
    // the other two had been added.
    EXPECT_EQ(ran, (std::vector<std::string>{"status@5", "apply@15", "posted@15", "status@15"}));
    // Cancel empties the slots; the others stay.
    ran.clear();
    slots.Arm(1, Record("apply"), 20);
    slots.Post(Record("posted"), 20);
    // Slot 0 holds the status task due at 25, slot 1 the apply task due at 35. The posted task
    // sits in no slot and runs at 15 + 20 = 35.
    slots.Cancel({0, 1});
    clock.Advance(20);
    schedule.RunDue();
    EXPECT_EQ(ran, std::vector<std::string>{"posted@35"});
    // Closed: what is armed goes, and so does what a task arms afterwards.
    ran.clear();
    slots.Arm(1, CSchedule::Task([&] {
                  // Close is called by one of the tasks it ends, so it must not wait for that
                  // task. The task in slot 0, due 5 ms later, goes with it.
                  slots.Close();
                  slots.Arm(0, CSchedule::Task(status), 0);
                  slots.Post(Record("late"), 0);
              }),
              5);
    slots.Arm(0, Record("after"), 10);
    for (int i = 0; i < 4; ++i) {
        clock.Advance(5);
        schedule.RunDue();
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(ThreadedSchedule, SlotsCancelATaskUnderWayAndWhatItArmsMeanwhile)
{
    thread.Run();
    ZQ::CEventSlots slots(schedule, 1);
    ZqTest::Counter started;
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::function<void()> status = [&] {
        ++runs;
        started.Add();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        slots.Arm(0, CSchedule::Task(status), 50); // re-arms before it ends
    };
    slots.Arm(0, CSchedule::Task(status), 0);
    ASSERT_TRUE(started.WaitFor(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        release = true;
    });
    // Cancel waits for the running task, which puts a successor into the same slot during that
    // wait. Both have to be gone on return.
    slots.Cancel({0});
    releaser.join();
    EXPECT_EQ(runs, 1);
    // The successor was armed for 50 ms before Cancel returned, so its due time has passed when
    // this sleep ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs, 1) << "the successor it armed ran";
}

TEST_F(ThreadedSchedule, ArmNoWaitReplacesATaskThatWaitsForTheCaller)
{
    thread.Run();
    ZQ::CEventSlots slots(schedule, 1);
    ZqTest::Counter started;
    std::atomic<bool> callerDone{false};
    std::atomic<int> closes{0};
    ZqTest::Counter successors;
    // The running task waits for the thread that replaces it (as a close
    // joins the receive thread that asks for another close).
    slots.Arm(0, CSchedule::Task([&] {
                  ++closes;
                  started.Add();
                  while (!callerDone)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }),
              0);
    ASSERT_TRUE(started.WaitFor(1));
    std::thread caller([&] {
        // The running task ends only once callerDone is set, so a call that waited for it would
        // never return. The schedule's one thread is busy until then, so the second call finds the
        // first successor still pending and replaces it.
        slots.ArmNoWait(0, CSchedule::Task([&] { successors.Add(); }), 0);
        slots.ArmNoWait(0, CSchedule::Task([&] { successors.Add(); }), 0);
        callerDone = true;
    });
    caller.join();
    EXPECT_TRUE(successors.WaitFor(1));
    slots.Close();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(successors.Get(), 1) << "the replaced successor ran";
}
