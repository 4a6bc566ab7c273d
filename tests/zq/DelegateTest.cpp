/*
 * Pins down when two functors are equal and what a delegate promises while it delivers. Equality
 * matters because Unsubscribe finds its entry by comparing functors. The later tests change the
 * list during a delivery, first from inside a called functor and then from another thread, where
 * Unsubscribe has to wait for a running call to end.
 */
#include "zq/Delegate.h"

#include "Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using ZQ::CDelegate;
using ZQ::CFunctor;

namespace {

// Writes its name to a shared log, so the log shows who was called and in which order. The log
// pointer must be set before OnEvent or OnOther runs.
struct Listener {
    std::vector<std::string>* log = nullptr;
    std::string name;
    void OnEvent(int) { log->push_back(name); }
    void OnOther(int) { log->push_back(name + "-other"); }
    int Value(int x) const { return x * 10; }
};

int g_FreeCalls = 0;
void FreeA(int) { ++g_FreeCalls; }
void FreeB(int) {}

using IntFunctor = CFunctor<void(int)>;

TEST(Functor, EqualityFollowsFunctionAndObject)
{
    Listener a, b;
    auto lambda = [](int) {};
    const IntFunctor fromLambda(lambda);
    const IntFunctor copyOfLambda = fromLambda;
    struct Case {
        const char* what;
        IntFunctor x, y;
        bool equal;
    };
    // A functor made from a lambda is equal to its own copies but not to a second functor built
    // from the same lambda. Whoever wants to unsubscribe a lambda must therefore keep the functor
    // that was subscribed.
    const Case cases[] = {
        {"same method, same object", {&a, &Listener::OnEvent}, {&a, &Listener::OnEvent}, true},
        {"same method, other object", {&a, &Listener::OnEvent}, {&b, &Listener::OnEvent}, false},
        {"other method, same object", {&a, &Listener::OnEvent}, {&a, &Listener::OnOther}, false},
        {"same free function", {&FreeA}, {&FreeA}, true},
        {"other free function", {&FreeA}, {&FreeB}, false},
        {"copies of one lambda functor", fromLambda, copyOfLambda, true},
        {"two functors of one lambda", IntFunctor(lambda), IntFunctor(lambda), false},
        {"lambdas of different types", IntFunctor([](int) {}), IntFunctor([](int) {}), false},
        {"lambda vs free function", fromLambda, {&FreeA}, false},
        {"empty functors", {}, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.x == c.y, c.equal) << c.what;

    const CFunctor<int(int)> constMethod(&a, &Listener::Value);
    EXPECT_EQ(constMethod(4), 40);
    EXPECT_EQ(constMethod, CFunctor<int(int)>(&a, &Listener::Value));
    EXPECT_EQ(constMethod.GetObject(), &a);
    EXPECT_EQ(fromLambda.GetObject(), nullptr);
    EXPECT_FALSE(IntFunctor().IsValid());
}

TEST(Delegate, DeliversInOrderAndUnsubscribesFirstEqualEntry)
{
    std::vector<std::string> log;
    Listener a{&log, "a"}, b{&log, "b"};
    CDelegate<void(int)> d;
    // Subscribe and Unsubscribe return the number of entries after the call; duplicates are kept
    // and count separately.
    EXPECT_EQ(d.Subscribe({&a, &Listener::OnEvent}), 1);
    EXPECT_EQ(d.Subscribe({&b, &Listener::OnEvent}), 2);
    EXPECT_EQ(d.Subscribe({&a, &Listener::OnEvent}), 3);
    d(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a"}));

    log.clear();
    EXPECT_EQ(d.Unsubscribe({&a, &Listener::OnEvent}), 2); // the first "a" only
    d(1);
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));

    EXPECT_EQ(d.Unsubscribe({&a, &Listener::OnOther}), 2); // absent: nothing changes
    EXPECT_EQ(d.Unsubscribe({&FreeA}), 2);
    d.Clear();
    EXPECT_EQ(d.Count(), 0);

    // The counter is global and outlives a test, so it is reset before it is measured.
    g_FreeCalls = 0;
    d.Subscribe(&FreeA);
    d(1);
    EXPECT_EQ(g_FreeCalls, 1);
}

TEST(Delegate, ReturnsTheLastResultOrAValueInitialisedOne)
{
    Listener a;
    CDelegate<int(int)> d;
    // With no subscriber there is no result to pass on, so the call returns int(), which is 0.
    EXPECT_EQ(d(3), 0);
    d.Subscribe(CFunctor<int(int)>([](int x) { return x + 1; }));
    d.Subscribe({&a, &Listener::Value});
    // The lambda gives 3 + 1 = 4 and the method 3 * 10 = 30; the later subscriber decides the
    // result.
    EXPECT_EQ(d(3), 30);
}

TEST(Delegate, ChangesDuringADeliveryOnItsOwnThread)
{
    std::vector<std::string> log;
    Listener b{&log, "b"}, late{&log, "late"};
    CDelegate<void(int)> d;
    bool added = false;
    // Runs inside d's own delivery, so Unsubscribe must not wait for that delivery to end here:
    // the thread would wait for itself.
    d.Subscribe(IntFunctor([&](int) {
        log.push_back("a");
        d.Unsubscribe({&b, &Listener::OnEvent}); // removed before its turn: not called
        // Without the flag the second delivery would subscribe late again. On that delivery the
        // Unsubscribe above finds nothing and changes nothing.
        if (!added) {
            d.Subscribe({&late, &Listener::OnEvent}); // gets the next delivery only
            added = true;
        }
    }));
    d.Subscribe({&b, &Listener::OnEvent});
    d(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    d(2);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "late"}));
}

TEST(Delegate, UnsubscribeWaitsForADeliveryOnAnotherThread)
{
    CDelegate<void(int)> d;
    ZqTest::Counter entered;
    std::atomic<bool> finished{false};
    const IntFunctor slow([&](int) {
        entered.Add();
        // The pause keeps the call running long enough for Unsubscribe to arrive in the middle of
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        finished = true;
    });
    d.Subscribe(slow);
    std::thread deliverer([&] { d(1); });
    // Unsubscribe must not start before the functor has been entered; otherwise it could remove
    // the entry first and finished would stay false.
    ASSERT_TRUE(entered.WaitFor(1));
    d.Unsubscribe(slow);
    EXPECT_TRUE(finished) << "Unsubscribe returned while the functor still ran";
    deliverer.join();
}

TEST(Delegate, NoCallAfterUnsubscribeUnderConcurrentDeliveries)
{
    // Several threads deliver while the test subscribes and unsubscribes; a
    // functor must never run once its Unsubscribe returned.
    CDelegate<void(int)> d;
    std::atomic<bool> stop{false};
    std::atomic<int> lateCalls{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> deliverers;
    for (int i = 0; i < 3; ++i)
        deliverers.emplace_back([&] {
            while (!stop)
                d(1);
        });
    for (int round = 0; round < 300; ++round) {
        // Each round has its own flag, held by shared_ptr because the functor is copied into the
        // delegate and all copies must see the same flag.
        auto gone = std::make_shared<std::atomic<bool>>(false);
        const IntFunctor f([gone, &lateCalls, &calls](int) {
            if (*gone)
                ++lateCalls;
            ++calls;
        });
        d.Subscribe(f);
        // Gives the delivering threads a chance to be inside f when it is removed.
        std::this_thread::yield();
        d.Unsubscribe(f);
        *gone = true;
    }
    // The threads loop until they see this flag, so it must be set before the joins.
    stop = true;
    for (auto& t : deliverers)
        t.join();
    EXPECT_EQ(lateCalls, 0);
    EXPECT_EQ(d.Count(), 0);
}

} // namespace
