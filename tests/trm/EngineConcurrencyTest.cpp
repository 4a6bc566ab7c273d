// Many threads at once: writes, reads, transactions and following; leaving
// while deliveries run.

#include "EngineFixture.h"
#include "WaitFor.h"

#include <chrono>
#include <thread>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;

using TestSupport::WaitFor;

class CountingSink : public TRM::IManagedEventSink {
public:
    void HandleEvent(const std::string&, const COid&, const std::string&, const std::string&,
                     const TRM::CParam&) override
    {
        ++calls;
    }
    std::atomic<int> calls{0};
};

TEST_F(EngineTest, ManyThreadsUseTheEngineAtOnce)
{
    const int kThreads = 4;
    const int kRounds = 150;
    for (int i = 1; i < kThreads; ++i)
        ASSERT_TRUE(engine->CreateGroup("Unit", COid(i), &unit));
    ASSERT_TRUE(engine->CreateList("IpmxOutput", COid(0), &other));
    CountingSink modes;
    engine->Subscribe("unitMode", &modes, "%");
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (t % 2 == 0)
                engine->AttachThread();
            CountingSink mine;
            const COid inst(t);
            for (int n = 1; n <= kRounds; ++n) {
                const std::string text = std::to_string(n);
                if (!engine->UpdateVar("unitStatus", inst, text))
                    ++failures;
                engine->UpdateVar("ipmxoutputState", COid(t, n % 5), text);
                if (!engine->GetVar("test", "unitName", inst))
                    ++failures;
                engine->GetVars("test", {"unit%", "ipmxoutputState"});
                engine->GetObjectVars("test", TRM::CParam("IpmxOutput"));
                if (n % 10 == 0 || n == kRounds) {
                    TRM::CTxnS txn("worker");
                    txn.AddOp(COp("unitMode", inst, text));
                    txn.AddOp(COp("unitUpload", inst, "1"));
                    if (!engine->ExecuteTransaction(txn))
                        ++failures;
                }
                if (n % 7 == 0) {
                    engine->Subscribe("unitStatus", &mine, "%");
                    engine->Subscribe("ipmxoutputState", &mine, ".%");
                } else if (n % 7 == 3) {
                    engine->UnsubscribeAll(&mine);
                }
            }
            engine->UnsubscribeAll(&mine);
            if (t % 2 == 0)
                engine->DetachThread();
        });
    }
    for (auto& th : threads)
        th.join();
    engine->Flush();

    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(Get("unitMode", COid(t)), std::to_string(kRounds));
        EXPECT_EQ(Get("unitStatus", COid(t)), std::to_string(kRounds));
    }
    // Every transaction changed unitMode of its instance.
    EXPECT_EQ(modes.calls.load(), kThreads * (kRounds / 10));
    engine->UnsubscribeAll(&modes);
}

// A follower and owner that notes any call made after it was let go.
class Leaving : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    explicit Leaving(std::atomic<int>& late) : m_Late(late) {}
    void HandleEvent(const std::string&, const COid&, const std::string&, const std::string&,
                     const TRM::CParam&) override
    {
        Enter();
    }
    void HandleTrmEvent(TrmEvent_e) override { Enter(); }
    void ExecuteOp(TRM::COpS&, TRM::CTxnS&, TRM::CServerDataEngine&) override { Enter(); }
    TRM::CParam GetVolatileVal(const std::string&, const COid&, TRM::CDataEngine&) override
    {
        Enter();
        return TRM::CParam("20");
    }

    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};

private:
    void Enter()
    {
        if (gone)
            ++m_Late;
        ++calls;
        // Stay a moment, so that leaving often meets a call in progress.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (gone)
            ++m_Late;
    }
    std::atomic<int>& m_Late;
};

TEST_F(EngineTest, NoCallbackAfterUnsubscribeOrUnregisterReturns)
{
    ASSERT_TRUE(engine->CreateGroup("Unit", COid(1), &unit));
    std::atomic<bool> stop{false};
    std::atomic<int> late{0};

    // Writers and readers keep the engine busy meanwhile.
    std::vector<std::thread> load;
    load.emplace_back([&] {
        for (int k = 0; !stop && k < 1000000; ++k) {
            engine->UpdateVar("unitStatus", COid(0), std::to_string(k));
            std::this_thread::yield();
        }
    });
    load.emplace_back([&] {
        for (int k = 0; !stop && k < 1000000; ++k) {
            engine->UpdateVar("unitMode", COid(1), std::to_string(k), true);
        }
    });
    load.emplace_back([&] {
        for (int k = 0; !stop && k < 1000000; ++k)
            engine->GetVar("test", "unitTemp", COid(1));
    });

    for (int round = 0; round < 30; ++round) {
        auto* follower = new Leaving(late);
        engine->Subscribe("unitStatus", follower, "%");
        ASSERT_TRUE(WaitFor([&] { return follower->calls > 0; }));
        if (round % 2 == 0)
            engine->Unsubscribe("unitStatus", follower, "%");
        else
            engine->UnsubscribeAll(follower);
        follower->gone = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        delete follower;

        auto* owner = new Leaving(late);
        ASSERT_TRUE(engine->CreateGroup("Unit", COid(1), owner));
        engine->RegTrmEventHandler(owner);
        ASSERT_TRUE(WaitFor([&] { return owner->calls > 2; }));
        if (round % 3 == 0) {
            engine->UnregTrmEventHandler(owner);
        }
        engine->UnregHandler(owner);
        owner->gone = true;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        delete owner;
    }
    stop = true;
    for (auto& th : load)
        th.join();
    engine->Flush();
    EXPECT_EQ(late.load(), 0);
}

} // namespace
} // namespace TrmTest
