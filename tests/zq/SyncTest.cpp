/*
 * Tests the blocking primitives: a counting semaphore, a word that threads sleep on by bits, a
 * bounded queue and a recursive mutex. The threaded tests follow one pattern: helper threads
 * block, the test thread signals, wakes or closes, and a counter with a time limit shows whether
 * they came back. The helpers are joined before the objects they use go out of scope.
 */
#include "zq/MessageQueue.h"
#include "zq/Mutex.h"
#include "zq/Semaphore.h"
#include "zq/WakeWord.h"

#include "Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Semaphore, CountsSignalsAndTimesOut)
{
    ZQ::CSemaphore s(2);
    // The starting count of 2 is used up by these two calls, so the next two fail, one at once and
    // the other after 20 ms.
    EXPECT_TRUE(s.TryWait());
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.TryWait());
    EXPECT_FALSE(s.Wait(20));
    s.Signal();
    s.Signal();
    EXPECT_EQ(s.Count(), 2u);
    EXPECT_TRUE(s.Wait());
    EXPECT_TRUE(s.Wait(20));
    EXPECT_EQ(s.Count(), 0u);
}

TEST(Semaphore, WakesAWaiterAndCloseReleasesEveryWaiter)
{
    ZQ::CSemaphore s;
    std::thread signaller([&] { s.Signal(); });
    EXPECT_TRUE(s.Wait(10000));
    signaller.join();

    ZqTest::Counter failed;
    std::vector<std::thread> waiters;
    // Close may come before or after this thread starts to wait; Wait has to return false in both
    // cases.
    waiters.emplace_back([&] { failed.Add(s.Wait() ? 0 : 1); });
    waiters.emplace_back([&] { failed.Add(s.Wait(60000) ? 0 : 1); });
    s.Close();
    EXPECT_TRUE(failed.WaitFor(2));
    for (auto& t : waiters)
        t.join();
    // Close is final: a later Signal does not make the semaphore available again.
    s.Signal();
    EXPECT_FALSE(s.TryWait());
    EXPECT_FALSE(s.Wait(0));
}

TEST(WakeWord, OneWakeReleasesEverySleeperOfItsBitsAndATrueConditionDoesNotSleep)
{
    ZQ::CWakeWord word;
    // No other thread exists to wake this one, so the call returns only because the condition is
    // tested before sleeping.
    word.Sleep(ZQ::CWakeWord::ALL, [] { return true; });

    std::atomic<int> value{0};
    ZqTest::Counter woken;
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 6; ++i)
        sleepers.emplace_back([&] {
            // Each sleeps on bit 0 and on a bit of its own.
            word.Sleep(1u | ZQ::CWakeWord::ThreadBit(), [&] { return value.load() > 0; });
            woken.Add();
        });
    // The value is stored before the wake-up. In the other order a sleeper could test its
    // condition, find it still false and sleep on with no further Wake to come.
    value = 1;
    word.Wake(1u);
    EXPECT_TRUE(woken.WaitFor(6));
    for (auto& t : sleepers)
        t.join();

    // A thread's own bit wakes it.
    std::atomic<bool> ready{false};
    std::atomic<uint32_t> bit{0};
    std::thread sleeper([&] {
        bit = ZQ::CWakeWord::ThreadBit();
        word.Sleep(bit.load(), [&] { return ready.load(); });
        woken.Add();
    });
    // Zero means that the sleeper has not published its bit yet; a Wake with no bits would reach
    // nobody.
    while (bit.load() == 0)
        std::this_thread::yield();
    ready = true;
    word.Wake(bit.load());
    EXPECT_TRUE(woken.WaitFor(7));
    sleeper.join();
}

TEST(WakeWord, NoWakeUpIsLostBetweenTheTestAndTheSleep)
{
    // Two threads hand a turn back and forth, each woken by its own bit
    // only: a wake-up lost between a sleeper's test and its sleep stops
    // them both.
    ZQ::CWakeWord word;
    const int kRounds = 20000;
    std::atomic<int> turn{0};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bits[2] = {{0}, {0}};
    ZqTest::Counter passes;
    auto player = [&](int me) {
        bits[me] = ZQ::CWakeWord::ThreadBit();
        while (bits[1 - me].load() == 0)
            std::this_thread::yield();
        for (int i = 0; i < kRounds && !stop; ++i) {
            // Player 0 moves on even turns and player 1 on odd ones. Only the player whose turn it
            // is gets past this line, so the increment and the wake-up of the other alternate
            // strictly.
            word.Sleep(bits[me].load(), [&] { return turn.load() % 2 == me || stop.load(); });
            ++turn;
            word.Wake(bits[1 - me].load());
        }
        passes.Add();
    };
    std::thread a(player, 0), b(player, 1);
    const bool finished = passes.WaitFor(2, std::chrono::seconds(120));
    EXPECT_TRUE(finished) << "stuck after " << turn.load() << " turns";
    // Without this release the joins below would hang on a stuck player and the failure would not
    // be reported.
    if (!finished) {
        stop = true;
        word.Wake(ZQ::CWakeWord::ALL);
    }
    a.join();
    b.join();
    // Two players with 20000 rounds each make 40000 turns.
    EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(MessageQueue, FifoWithDepthAndTimeOuts)
{
    ZQ::CMessageQueue<std::string> q(2);
    std::string item;
    EXPECT_FALSE(q.TryGet(item));
    EXPECT_FALSE(q.Get(item, 10));
    EXPECT_TRUE(q.Put("a"));
    EXPECT_TRUE(q.Put("b", 10));
    EXPECT_FALSE(q.Put("c", 10)) << "a full queue takes nothing";
    EXPECT_EQ(q.Count(), 2u);
    EXPECT_TRUE(q.Get(item));
    EXPECT_EQ(item, "a");
    EXPECT_TRUE(q.Put("c", 10));
    EXPECT_TRUE(q.Get(item, 10));
    EXPECT_EQ(item, "b");
    EXPECT_TRUE(q.TryGet(item));
    EXPECT_EQ(item, "c");
    q.Put("d");
    q.Clear();
    EXPECT_EQ(q.Count(), 0u);
    // A depth of 0 is raised to 1, as a queue without room could not pass on an item.
    EXPECT_EQ(ZQ::CMessageQueue<int>(0).Depth(), 1u);
}

TEST(MessageQueue, CloseReleasesWaitersAndKeepsQueuedItems)
{
    ZQ::CMessageQueue<int> q(1);
    ZqTest::Counter released;
    std::thread getter([&] {
        int v;
        released.Add(q.Get(v) ? 0 : 1);
    });
    q.Close();
    EXPECT_TRUE(released.WaitFor(1));
    getter.join();
    EXPECT_FALSE(q.Put(1));

    ZQ::CMessageQueue<int> full(1);
    full.Put(7);
    // The queue already holds its single item, so this Put cannot succeed: it is either blocked
    // when Close comes or finds the queue closed.
    std::thread putter([&] { released.Add(full.Put(8) ? 0 : 1); });
    full.Close();
    EXPECT_TRUE(released.WaitFor(2));
    putter.join();
    int v = 0;
    EXPECT_TRUE(full.Get(v)) << "items queued before Close are still delivered";
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(full.Get(v));
    EXPECT_FALSE(full.Get(v, 10));
}

TEST(MessageQueue, ProducersAndConsumerKeepOrder)
{
    // With room for 4 of the 2000 items, the producer has to wait whenever it gets ahead of the
    // consumer.
    ZQ::CMessageQueue<int> q(4);
    constexpr int kItems = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            q.Put(i);
    });
    int expected = 0;
    bool inOrder = true;
    for (int i = 0; i < kItems; ++i) {
        int v = -1;
        ASSERT_TRUE(q.Get(v, 10000));
        inOrder = inOrder && v == expected++;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads)
{
    ZQ::CMutex m("test");
    EXPECT_EQ(m.GetName(), "test");
    ZQ::CAutoLock outer(m);
    {
        ZQ::CAutoLock inner(m);
        // Starts as true, so the check below also fails if the other thread never tried. The
        // attempt needs another thread because this one, as the holder, would succeed.
        std::atomic<bool> got{true};
        std::thread other([&] {
            got = m.try_lock();
            if (got)
                m.unlock();
        });
        other.join();
        EXPECT_FALSE(got);
    }
}

} // namespace
