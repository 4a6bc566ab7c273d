#include "zq/MessageQueue.h"
#include "zq/Mutex.h"
#include "zq/Semaphore.h"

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
    waiters.emplace_back([&] { failed.Add(s.Wait() ? 0 : 1); });
    waiters.emplace_back([&] { failed.Add(s.Wait(60000) ? 0 : 1); });
    s.Close();
    EXPECT_TRUE(failed.WaitFor(2));
    for (auto& t : waiters)
        t.join();
    s.Signal();
    EXPECT_FALSE(s.TryWait());
    EXPECT_FALSE(s.Wait(0));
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
