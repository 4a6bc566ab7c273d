// Many threads at once: writes, reads, transactions and following; leaving
// while deliveries run.

#include "EngineFixture.h"
#include "WaitFor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;
using TRM::CRet;

using TestSupport::WaitFor;

// The count is atomic because the calls can come on a different thread from the one that reads it.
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
    // Starts at 1 because the fixture has already created Unit.0; each thread then has an instance
    // of its own, so its last write is the final value.
    for (int i = 1; i < kThreads; ++i)
        ASSERT_TRUE(engine->CreateGroup("Unit", COid(i), &unit));
    ASSERT_TRUE(engine->CreateList("IpmxOutput", COid(0), &other));
    CountingSink modes;
    // Followed before the threads start, so that no change escapes the count checked at the end.
    engine->Subscribe("unitMode", &modes, "%");
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 attach, 1 and 3 stay plain threads: both kinds must be able to use
            // the engine side by side.
            if (t % 2 == 0)
                engine->AttachThread();
            CountingSink mine;
            const COid inst(t);
            for (int n = 1; n <= kRounds; ++n) {
                const std::string text = std::to_string(n);
                if (!engine->UpdateVar("unitStatus", inst, text))
                    ++failures;
                // The result is not counted as a failure: this test inserts no row into the list,
                // so the write need not succeed.
                engine->UpdateVar("ipmxoutputState", COid(t, n % 5), text);
                if (!engine->GetVar("test", "unitName", inst))
                    ++failures;
                engine->GetVars("test", {"unit%", "ipmxoutputState"});
                engine->GetObjectVars("test", TRM::CParam("IpmxOutput"));
                // With 150 rounds this runs at 10, 20 up to 150, 15 times a thread. The last round
                // is included so that unitMode ends at kRounds. The count expected below is
                // kRounds / 10, so kRounds must stay a multiple of 10: 155 would run 16
                // transactions and expect 15.
                if (n % 10 == 0 || n == kRounds) {
                    TRM::CTxnS txn("worker");
                    txn.AddOp(COp("unitMode", inst, text));
                    txn.AddOp(COp("unitUpload", inst, "1"));
                    if (!engine->ExecuteTransaction(txn))
                        ++failures;
                }
                // Joins at 7, leaves at 10, joins again at 14 and so on, so subscriptions change
                // while other threads' deliveries are under way.
                if (n % 7 == 0) {
                    engine->Subscribe("unitStatus", &mine, "%");
                    engine->Subscribe("ipmxoutputState", &mine, ".%");
                } else if (n % 7 == 3) {
                    engine->UnsubscribeAll(&mine);
                }
            }
            // The sink lives on this thread's stack, so it has to leave before the lambda returns.
            engine->UnsubscribeAll(&mine);
            if (t % 2 == 0)
                engine->DetachThread();
        });
    }
    for (auto& th : threads)
        th.join();
    // Deliveries may still be queued after the threads have ended; the counts are final once the
    // queue is drained.
    engine->Flush();

    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(Get("unitMode", COid(t)), std::to_string(kRounds));
        EXPECT_EQ(Get("unitStatus", COid(t)), std::to_string(kRounds));
    }
    // Every transaction changed unitMode of its instance.
    EXPECT_EQ(modes.calls.load(), kThreads * (kRounds / 10));
    // The sink is a local and goes before the fixture's engine does.
    engine->UnsubscribeAll(&modes);
}

TEST_F(EngineTest, ATransactionRunHereKeepsTheEnginesOrder)
{
    // The same transaction through the engine thread and on the calling
    // thread (the engine idle): the same callbacks in the same order, a
    // write from a callback delivered after the commit, a nested
    // transaction at once.
    std::thread::id execThread;
    // The hook makes two writes while unitMode is being carried out. The plain one is queued and
    // reaches the sink last; the one with true as its fourth argument runs as a nested transaction
    // and has its exec and event lines before "nested ok" is noted.
    unit.onExecute = [&](TRM::COpS& op, TRM::CServerDataEngine& e) {
        execThread = std::this_thread::get_id();
        // The nested unitUpload comes back through this same hook; the label check keeps it from
        // starting another round.
        if (op.GetLabel() == "unitMode") {
            e.UpdateVar("unitStatus", COid(0), "busy" + op.GetValueText());
            CRet nested = e.UpdateVar("unitUpload", COid(0), "1", true);
            journal.Add(std::string("  nested ") + (nested ? "ok" : nested.GetMessage()));
        }
    };
    engine->RegTrmEventHandler(&unit);
    engine->Subscribe("unitMode", &sink, "%");
    engine->Subscribe("unitStatus", &sink, "%");
    for (const bool here : {false, true}) {
        SCOPED_TRACE(here ? "here" : "engine thread");
        // Flush before Clear, or a late delivery of the previous pass would land in the emptied
        // journal. It also leaves the engine idle, which the second pass needs to run on the
        // calling thread.
        engine->Flush();
        journal.Clear();
        const std::string value = here ? "2" : "1";
        TRM::CTxnS txn("tester");
        txn.AddOp(COp("unitMode", COid(0), value));
        ASSERT_TRUE(here ? engine->ExecuteTransactionHere(txn) : engine->ExecuteTransaction(txn));
        // Both sides are booleans: the owner must have been called on this thread in the second
        // pass and on another one in the first.
        EXPECT_EQ(execThread == std::this_thread::get_id(), here);
        engine->Flush();
        // The first pass starts from the model's defaults, "0" and "1", the second from what the
        // first left behind, so its status line reads "busy1->busy2".
        const std::string old = here ? "1" : "0";
        const std::string oldStatus = here ? "busy1" : "1";
        EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                       "unit:exec unitMode.0=" + value,
                                       "unit:exec unitUpload.0=1",
                                       "unit:event7",
                                       "  nested ok",
                                       "sink unitMode.0 " + old + "->" + value,
                                       "unit:event7",
                                       "sink unitStatus.0 " + oldStatus + "->busy" + value,
                                   }));
    }
    engine->UnsubscribeAll(&sink);
    engine->UnregTrmEventHandler(&unit);
}

TEST_F(EngineTest, TransactionsRunHereWaitForWhatIsQueuedAndNeverOverlap)
{
    // Clients that write a status (its change queued for the engine thread)
    // and then run a transaction that may go on their own thread, while a
    // writer keeps the engine thread busy: every client's two changes reach
    // the follower in the order the client made them, and no two callbacks
    // ever run at once.
    const int kClients = 2;
    const int kRounds = 200;
    for (int t = 1; t < kClients; ++t)
        ASSERT_TRUE(engine->CreateGroup("Unit", COid(t), &unit));
    std::atomic<int> inside{0}, overlaps{0};
    // Counts the callbacks now running. A second one that enters before the first has left sees 2
    // and is noted as an overlap.
    auto callback = [&] {
        if (++inside > 1)
            ++overlaps;
        --inside;
    };
    // The hooks are set before anything is registered or followed, since replacing a std::function
    // while another thread calls it would be a data race.
    sink.onEvent = [&](const std::string&, const COid&, const std::string&, const TRM::CParam&) { callback(); };
    unit.onExecute = [&](TRM::COpS&, TRM::CServerDataEngine&) { callback(); };
    unit.onEvent = [&](TRM::ITrmHandler::TrmEvent_e) { callback(); };
    engine->RegTrmEventHandler(&unit);
    engine->Subscribe("unitStatus", &sink, "%");
    engine->Subscribe("unitMode", &sink, "%");
    engine->Subscribe("unitName", &sink, "%");

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Keeps deliveries queued so that the clients often find the engine busy; the upper limit
        // keeps the loop finite.
        for (int k = 0; !stop && k < 1000000; ++k)
            engine->UpdateVar("unitName", COid(0), std::to_string(k));
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                // This change is only queued when the call returns. The transaction below must not
                // overtake it even when it runs on this thread: "s3" has to reach the sink before
                // "m3".
                engine->UpdateVar("unitStatus", COid(t), "s" + std::to_string(k));
                TRM::CTxnS txn("client");
                txn.AddOp(COp("unitMode", COid(t), "m" + std::to_string(k)));
                if (!engine->ExecuteTransactionHere(txn))
                    ++failures;
            }
        });
    for (auto& th : clients)
        th.join();
    // Stopped only after the clients are done, so the engine stays under load for all their
    // rounds.
    stop = true;
    writer.join();
    engine->Flush();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    for (int t = 0; t < kClients; ++t) {
        std::vector<std::string> changes, expected;
        // The closing space makes the prefix match one whole instance: without it ".1" would match
        // ".10" too.
        const std::string status = "sink unitStatus." + std::to_string(t) + " ";
        const std::string mode = "sink unitMode." + std::to_string(t) + " ";
        for (const auto& line : journal.Lines())
            if (line.compare(0, status.size(), status) == 0 || line.compare(0, mode.size(), mode) == 0)
                changes.push_back(line.substr(line.find("->") + 2));
        for (int k = 0; k < kRounds; ++k) {
            expected.push_back("s" + std::to_string(k));
            expected.push_back("m" + std::to_string(k));
        }
        // Comparing the whole sequence s0, m0, s1, m1 and so on also finds a lost or doubled
        // delivery, as each round writes a new value and so makes one change.
        EXPECT_EQ(changes, expected) << "client " << t;
    }
    engine->UnsubscribeAll(&sink);
    engine->UnregTrmEventHandler(&unit);
}

TEST_F(EngineTest, TransactionsThatWaitForTheEngineAreEachAnsweredInOrder)
{
    // While the engine thread is held in a delivery, clients' transactions
    // queue up for it: each client gets its own answer (a refusal names its
    // own instance), and the followers see the changes in the order the
    // owner carried them out.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    // Both flags are guarded by gateLock: holding tells the test that the engine thread has
    // arrived in the sink, held keeps it there.
    bool held = true, holding = false;
    sink.onEvent = [&](const std::string& label, const COid&, const std::string&, const TRM::CParam&) {
        // Only the status delivery is held; the unitMode deliveries that follow must pass freely.
        if (label != "unitStatus")
            return;
        std::unique_lock<std::mutex> g(gateLock);
        holding = true;
        gateChanged.notify_all();
        gateChanged.wait(g, [&] { return !held; });
    };
    engine->Subscribe("unitStatus", &sink, "%");
    engine->Subscribe("unitMode", &sink, "%");
    // "held" differs from the default "1", so a delivery follows. The write returns without
    // waiting for it; otherwise the test would block here, before it can open the gate.
    ASSERT_TRUE(engine->UpdateVar("unitStatus", COid(0), "held"));
    {
        std::unique_lock<std::mutex> g(gateLock);
        // Clients must not start before the engine thread is held, or an early one could find the
        // engine idle and not queue at all.
        ASSERT_TRUE(gateChanged.wait_for(g, std::chrono::seconds(20), [&] { return holding; }));
    }
    const int kClients = 16;
    std::vector<CRet> answers(kClients);
    std::atomic<int> asking{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            // Odd clients write the mode; even ones an instance that does not exist.
            TRM::CTxnS txn("client" + std::to_string(k));
            // Client 3 writes "3" to unitMode.0, client 4 writes to unitMode.104 and must be
            // refused by that name, which shows whose answer it got.
            txn.AddOp(COp("unitMode", COid(k % 2 ? 0 : 100 + k), std::to_string(k)));
            ++asking;
            // Each client writes its own element of a vector that is already at full size, so no
            // lock is needed; the elements are read after the joins.
            answers[k] = engine->ExecuteTransactionHere(txn);
        });
    // The counter rises just before the call, so 16 means that every client has reached it.
    ASSERT_TRUE(WaitFor([&] { return asking.load() == kClients; }));
    {
        std::lock_guard<std::mutex> g(gateLock);
        // Changed under the lock, so the waiting sink cannot miss it between its check and its
        // sleep.
        held = false;
        gateChanged.notify_all();
    }
    for (auto& c : clients)
        c.join();
    engine->Flush();
    for (int k = 0; k < kClients; ++k) {
        if (k % 2)
            EXPECT_TRUE(answers[k]) << "client " << k << ": " << answers[k].GetMessage();
        else
            EXPECT_EQ(answers[k].GetMessage(), "unitMode." + std::to_string(100 + k) + " does not exist")
                << "client " << k;
    }
    // The owner's order is the followers' order: each change starts from
    // the value before it.
    std::vector<std::string> executed, followed;
    for (const auto& line : journal.Lines()) {
        // The lengths count the fixed text: 20 characters up to ".0", then the "=" is skipped to
        // leave the value. The sink's prefix has 16 with its closing space, which leaves
        // "old->new".
        if (line.compare(0, 20, "unit:exec unitMode.0") == 0)
            executed.push_back(line.substr(21));
        else if (line.compare(0, 16, "sink unitMode.0 ") == 0)
            followed.push_back(line.substr(16));
    }
    // The 8 odd clients; it also makes sure that executed is not empty before back() is used.
    ASSERT_EQ(executed.size(), size_t(kClients / 2));
    std::vector<std::string> expected;
    std::string before = "0";
    for (const auto& value : executed) {
        // The clients' order is not fixed, so the expectation is built from what the owner saw: 3
        // then 1 gives "0->3" and "3->1".
        expected.push_back(before + "->" + value);
        before = value;
    }
    EXPECT_EQ(followed, expected);
    EXPECT_EQ(Get("unitMode"), executed.back());
    engine->UnsubscribeAll(&sink);
}

// A follower and owner that notes any call made after it was let go.
class Leaving : public TRM::IManagedEventSink, public TRM::ITrmHandler {
public:
    // The counter belongs to the test and outlives each object, so the notes of all rounds add up
    // in one place.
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
    // Looks twice: on entry for a call that began after the leaving, and before returning for one
    // that was still running when the leaving call came back. One call may count twice, which does
    // no harm as the test wants 0.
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
    // Each thread feeds one kind of call: status changes for the follower, transactions on Unit.1
    // for its owner, and reads of a volatile variable for GetVolatileVal.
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
        // Waits until deliveries are really arriving; leaving before the first one would test
        // nothing.
        ASSERT_TRUE(WaitFor([&] { return follower->calls > 0; }));
        if (round % 2 == 0)
            engine->Unsubscribe("unitStatus", follower, "%");
        else
            engine->UnsubscribeAll(follower);
        // Set only after the leaving call has returned, since calls up to that moment are allowed.
        follower->gone = true;
        // Gives a stray call time to arrive and be counted while the object still exists.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        delete follower;

        auto* owner = new Leaving(late);
        // Unit.1 already exists, so CreateGroup is called here for a known instance with a new
        // handler, once a round.
        ASSERT_TRUE(engine->CreateGroup("Unit", COid(1), owner));
        engine->RegTrmEventHandler(owner);
        ASSERT_TRUE(WaitFor([&] { return owner->calls > 2; }));
        // In rounds 0, 3, 6 and so on the events are left first; in the others UnregHandler alone
        // must end both the owner's calls and the events.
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
