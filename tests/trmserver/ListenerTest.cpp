#include "ListenerFixture.h"

#include "LogCapture.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using TrmServerTest::RawClient;

class ListenerTest : public TrmServerTest::ListenerFixture {
};

using TestSupport::WaitFor;

TEST_F(ListenerTest, AnswersRequestsAndErrorsOnOneConnection)
{
    StartListener();
    const struct {
        std::string line;
        bool ok;
        std::string idOrError; // the echoed id (serialized) when ok, else a part of the error
    } cases[] = {
        {R"({"id":1,"op":"get","path":"unitMode.0"})", true, "1"},
        {R"({"id":"a","op":"get","path":"nosuchLabel.0"})", false, "unknown label 'nosuchLabel'"},
        {R"({"id":2,"op":"get","path":"unitMode"})", false, "label.instance"},
        {R"({"id":3,"op":"get","path":"unitMode.x"})", false, "invalid instance"},
        {"this is not json", false, "not JSON"},
        {"[1,2,3]", false, "not a JSON object"},
        {R"({"op":"get","path":"unitMode.0"})", false, "no 'id'"},
        {R"({"id":4})", false, "no 'op'"},
        {R"({"id":5,"op":"frobnicate"})", false, "unknown request 'frobnicate'"},
        {R"({"id":6,"op":"txn","ops":[{"label":"unitStatus","inst":".0","value":"2"}]})", false, "status variable"},
        {R"({"id":7,"op":"txn","ops":[]})", false, "'ops'"},
        {R"({"id":8,"op":"txn","ops":[{"label":"unitMode","inst":"x","value":"1"}]})", false, "invalid instance"},
        {R"({"id":9,"op":"txn","ops":[{"label":"nope","inst":".0","value":"1"}]})", false, "unknown label 'nope'"},
        {R"({"id":10,"op":"txn","ops":[{"label":"unitMode","inst":".0","value":{"a":1}}]})", false, "'value'"},
        {std::string(200, '[') + std::string(200, ']'), false, "nested too deeply"},
        {R"({"id":11,"op":"list","pattern":"unit%"})", true, "11"},
        {R"({"id":12,"op":"list"})", false, "'pattern'"},
        {R"({"id":13,"op":"versions"})", true, "13"},
        {R"({"id":14,"op":"sysevents"})", true, "14"},
        {R"({"id":[1,"x"],"op":"get","path":"unitMode.0"})", true, R"([1,"x"])"},
    };
    RawClient client(address);
    ASSERT_TRUE(client.IsConnected());
    for (const auto& c : cases) {
        const TRM::CParam reply = client.Ask(c.line);
        ASSERT_TRUE(reply.IsObject()) << c.line;
        EXPECT_EQ(reply["ok"].ToBool(!c.ok), c.ok) << c.line;
        if (c.ok)
            EXPECT_EQ(reply["id"].Serialize(), c.idOrError) << c.line;
        else
            EXPECT_NE(reply["error"].ToString("").find(c.idOrError), std::string::npos)
                << c.line << " -> " << reply.Serialize();
    }
    const TRM::CParam units = client.Ask(R"({"id":1,"op":"list","patterns":["unitMode%","unitDarkMode.0"]})");
    EXPECT_EQ(units["value"]["unitMode"][".0"].ToString(""), "0");
    EXPECT_EQ(units["value"]["unitDarkMode"][".0"].ToString(""), "2");
}

TEST_F(ListenerTest, TransactionsAreAllOrNothing)
{
    StartListener();
    RawClient client(address);
    TRM::CParam reply = client.Ask(R"({"id":1,"op":"txn","ops":[)"
                                   R"({"label":"unitMode","inst":".0","value":"2"},)"
                                   R"({"label":"unitStatus","inst":".0","value":"2"}]})");
    EXPECT_FALSE(reply["ok"].ToBool(true));
    EXPECT_EQ(Read("unitMode.0"), "0");
    reply = client.Ask(R"({"id":2,"op":"txn","ops":[)"
                       R"({"label":"unitMode","inst":".0","value":"1"},)"
                       R"({"label":"unitDarkMode","inst":".0","value":1}]})");
    EXPECT_TRUE(reply["ok"].ToBool(false)) << reply.Serialize();
    EXPECT_EQ(Read("unitMode.0"), "1");
    EXPECT_EQ(Read("unitDarkMode.0"), "1"); // a number is taken as its text
}

// A persisted transaction is answered once the journal wrote it; the worker
// serves other clients meanwhile. The requests a client sent behind it wait
// for that answer and then come in their order, whichever form they take.
TEST_F(ListenerTest, RequestsBehindAPersistedTransactionAreAnsweredInOrder)
{
    StartListener();
    const std::string lines = R"({"id":1,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"1"}]})"
                              "\n"
                              R"({"id":2,"op":"get","path":"unitDarkMode.0"})"
                              "\n"
                              // Not the common form (a member it does not know): read as a document.
                              R"({"id":3,"op":"txn","note":"x","ops":[{"label":"unitDarkMode","inst":".0","value":"2"}]})"
                              "\n"
                              R"({"id":4,"op":"get","path":"unitDarkMode.0"})"
                              "\n"
                              R"({"id":5,"op":"versions"})"
                              "\n";
    RawClient writer(address);
    ASSERT_TRUE(writer.Send(lines));
    const char* const values[] = {"", "", "1", "", "2", ""};
    for (int id = 1; id <= 5; ++id) {
        TRM::CParam reply;
        ASSERT_TRUE(reply.Deserialize(writer.ReadLine())) << "answer " << id;
        EXPECT_EQ(reply["id"].ToInt32(0), id) << reply.Serialize();
        EXPECT_TRUE(reply["ok"].ToBool(false)) << reply.Serialize();
        if (*values[id]) {
            EXPECT_EQ(reply["value"].ToString(""), values[id]) << reply.Serialize();
        }
    }

    // More clients than workers, each with its writes and reads in flight:
    // every one gets all its answers, in order.
    TRM::ListenerLimits_t limits;
    const size_t clients = 3 * limits.workers;
    std::vector<std::unique_ptr<RawClient>> many;
    for (size_t c = 0; c < clients; ++c) {
        many.emplace_back(new RawClient(address));
        ASSERT_TRUE(many.back()->Send(lines));
    }
    for (size_t c = 0; c < clients; ++c)
        for (int id = 1; id <= 5; ++id) {
            TRM::CParam reply;
            ASSERT_TRUE(reply.Deserialize(many[c]->ReadLine(30000))) << "client " << c << ", answer " << id;
            EXPECT_EQ(reply["id"].ToInt32(0), id) << reply.Serialize();
            EXPECT_TRUE(reply["ok"].ToBool(false)) << reply.Serialize();
        }

    // Clients that send each request once the last one is answered (the
    // answer of a persisted transaction may leave from the flush's thread):
    // every next request is served, and reads see the client's own writes.
    std::vector<std::unique_ptr<RawClient>> stepwise;
    for (size_t c = 0; c < clients; ++c)
        stepwise.emplace_back(new RawClient(address));
    for (int round = 0; round < 10; ++round) {
        const std::string value = std::to_string(round % 2 + 1);
        for (size_t c = 0; c < clients; ++c)
            ASSERT_TRUE(stepwise[c]->Send(R"({"id":)" + std::to_string(round) +
                                          R"(,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":")" +
                                          value + "\"}]}\n"));
        for (size_t c = 0; c < clients; ++c) {
            TRM::CParam reply;
            ASSERT_TRUE(reply.Deserialize(stepwise[c]->ReadLine(30000))) << "client " << c << ", round " << round;
            EXPECT_EQ(reply["id"].ToInt32(-1), round) << reply.Serialize();
            EXPECT_TRUE(reply["ok"].ToBool(false)) << reply.Serialize();
        }
    }
    RawClient reader(address);
    ASSERT_TRUE(reader.Send(R"({"id":1,"op":"get","path":"unitDarkMode.0"})"
                            "\n"));
    TRM::CParam last;
    ASSERT_TRUE(last.Deserialize(reader.ReadLine()));
    EXPECT_EQ(last["value"].ToString(""), "2") << last.Serialize();
}

TEST_F(ListenerTest, WatchPushesChangesUntilUnwatched)
{
    StartListener();
    RawClient watcher(address), writer(address);
    EXPECT_FALSE(watcher.Ask(R"({"id":1,"op":"watch","pattern":"nosuch.%"})")["ok"].ToBool(true));
    EXPECT_FALSE(watcher.Ask(R"({"id":1,"op":"watch","pattern":"zz%"})")["ok"].ToBool(true));
    ASSERT_TRUE(watcher.Ask(R"({"id":2,"op":"watch","pattern":"unitDark%"})")["ok"].ToBool(false));
    ASSERT_TRUE(watcher.Ask(R"({"id":3,"op":"watch","pattern":"unitDarkMode.%"})")["ok"].ToBool(false));

    ASSERT_TRUE(writer.Ask(R"({"id":1,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"1"}]})")
                    ["ok"].ToBool(false));
    TRM::CParam event;
    ASSERT_TRUE(event.Deserialize(watcher.ReadLine()));
    EXPECT_EQ(event["event"].ToString(""), "change");
    EXPECT_EQ(event["label"].ToString(""), "unitDarkMode");
    EXPECT_EQ(event["inst"].ToString(""), ".0");
    EXPECT_EQ(event["old"].ToString(""), "2");
    EXPECT_EQ(event["new"].ToString(""), "1");
    // Two patterns covering the same variable give one event per change.
    EXPECT_EQ(watcher.ReadLine(200), "");

    // Dropping one pattern keeps the other; dropping both ends the events.
    ASSERT_TRUE(watcher.Ask(R"({"id":4,"op":"unwatch","pattern":"unitDark%"})")["ok"].ToBool(false));
    writer.Ask(R"({"id":2,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"2"}]})");
    ASSERT_TRUE(event.Deserialize(watcher.ReadLine()));
    EXPECT_EQ(event["new"].ToString(""), "2");
    ASSERT_TRUE(watcher.Ask(R"({"id":5,"op":"unwatch","pattern":"unitDarkMode.%"})")["ok"].ToBool(false));
    EXPECT_FALSE(watcher.Ask(R"({"id":6,"op":"unwatch","pattern":"unitDarkMode.%"})")["ok"].ToBool(true));
    writer.Ask(R"({"id":3,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"1"}]})");
    EXPECT_EQ(watcher.ReadLine(300), "");
}

// A client that sends its requests and ends its side at once (as a shell
// pipe into a socket tool does) gets every answer, and then the server ends
// the connection: the end came with the requests' bytes.
TEST_F(ListenerTest, AClientThatEndsItsSideIsAnsweredAndLetGo)
{
    StartListener();
    RawClient client(address);
    ASSERT_TRUE(client.Send("{\"id\":1,\"op\":\"get\",\"path\":\"unitMode.0\"}\n"
                            "{\"id\":2,\"op\":\"txn\",\"ops\":[{\"label\":\"unitDarkMode\",\"inst\":\".0\",\"value\":\"1\"}]}\n"));
    client.EndSending();
    for (int id = 1; id <= 2; ++id) {
        TRM::CParam answer;
        ASSERT_TRUE(answer.Deserialize(client.ReadLine())) << id;
        EXPECT_EQ(answer["id"].ToInt32(0), id);
        EXPECT_TRUE(answer["ok"].ToBool(false)) << answer.Serialize();
    }
    EXPECT_TRUE(client.WaitEnded());
    EXPECT_TRUE(WaitFor([&] { return listener->GetClientCount() == 0; }));
}

TEST_F(ListenerTest, ClientsThatLeaveAtOnceAreLetGoWithoutErrors)
{
    // A client gone before it is accepted has its session served as soon as
    // the listener waits for it. On one processor the worker woken for it
    // may run at once, before the listener has done registering the
    // connection: that must not close it under the listener (an error, or
    // a descriptor number of somebody else's waited for).
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    StartListener(); // its threads share this thread's processor
    TestSupport::LogCapture log("trm.server.listener", true);
    const int clients = 300;
    for (int i = 0; i < clients; ++i) {
        RawClient gone(address);
        ASSERT_TRUE(gone.Send("{\"id\":1,\"op\":\"get\",\"path\":\"unitMode.0\"}\n"));
    }
    const bool allGone = WaitFor([&] { return log.Count(": disconnected") == clients; });
    sched_setaffinity(0, sizeof(before), &before);
    EXPECT_TRUE(allGone) << log.Count(": disconnected");
    EXPECT_TRUE(log.ErrorLines().empty()) << log.ErrorLines().front();
    EXPECT_TRUE(WaitFor([&] { return listener->GetClientCount() == 0; }));
    RawClient next(address);
    EXPECT_TRUE(next.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
}

TEST_F(ListenerTest, BadClientsAreDroppedWhileOthersAreServed)
{
    TRM::ListenerLimits_t limits;
    limits.maxLineBytes = 64 * 1024;
    StartListener(limits);
    TestSupport::LogCapture log("trm.server.listener", true);

    RawClient good(address);
    RawClient silent(address); // connects and never sends
    {
        RawClient half(address); // half a request, then gone
        ASSERT_TRUE(half.Send(R"({"id":1,"op":"get","pa)"));
    }
    RawClient flood(address);
    flood.Send(std::string(1 << 20, 'x')); // may fail part-way once the server drops it
    const std::string answer = flood.ReadLine();
    if (!answer.empty()) {
        EXPECT_NE(answer.find("longer than"), std::string::npos) << answer;
    }
    EXPECT_TRUE(flood.WaitEnded());
    EXPECT_TRUE(log.Contains("request line longer than 65536 bytes"));

    EXPECT_TRUE(good.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(WaitFor([&] { return listener->GetClientCount() == 2; })); // good and silent
    EXPECT_TRUE(log.Contains("left in the middle of a request"));
}

TEST_F(ListenerTest, RefusesClientsOverTheLimit)
{
    TRM::ListenerLimits_t limits;
    limits.maxClients = 3;
    StartListener(limits);
    // Clients that follow something are never closed to make room.
    std::unique_ptr<RawClient> clients[3];
    for (auto& c : clients) {
        c.reset(new RawClient(address));
        ASSERT_TRUE(c->Ask(R"({"id":1,"op":"watch","pattern":"unitMode.%"})")["ok"].ToBool(false));
    }
    RawClient extra(address);
    TRM::CParam refusal;
    ASSERT_TRUE(refusal.Deserialize(extra.ReadLine()));
    EXPECT_NE(refusal["error"].ToString("").find("too many clients (3)"), std::string::npos);
    EXPECT_TRUE(extra.WaitEnded());

    clients[0].reset();
    ASSERT_TRUE(WaitFor([&] { return listener->GetClientCount() == 2; }));
    RawClient again(address);
    EXPECT_TRUE(again.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
}

TEST_F(ListenerTest, AClientThatNeverReadsIsDropped)
{
    TRM::ListenerLimits_t limits;
    limits.maxQueuedBytes = 256 * 1024;
    StartListener(limits);
    TestSupport::LogCapture log("trm.server.listener", true);
    RawClient sleeper(address, 4096);
    ASSERT_TRUE(sleeper.Ask(R"({"id":1,"op":"watch","pattern":"unitSerialNumber.%"})")["ok"].ToBool(false));

    // Every change carries 2 x 100 KB; the sleeper reads none of them.
    RawClient writer(address);
    const std::string a(100 * 1024, 'a'), b(100 * 1024, 'b');
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
        ASSERT_TRUE(engine->UpdateVar("unitSerialNumber", TRM::COid(0), i % 2 ? a : b)) << i;
        engine->Flush();
        dropped = log.Contains("dropping the client");
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(sleeper.WaitEnded(10000));
    EXPECT_TRUE(writer.Ask(R"({"id":2,"op":"get","path":"unitDarkMode.0"})")["ok"].ToBool(false));
}

TEST_F(ListenerTest, StopEndsEveryConnection)
{
    StartListener();
    RawClient a(address), b(address);
    ASSERT_TRUE(a.Ask(R"({"id":1,"op":"watch","pattern":"unit%"})")["ok"].ToBool(false));
    b.Send(R"({"id":1,"op":"get",)");
    listener->Stop();
    EXPECT_TRUE(a.WaitEnded(2000));
    EXPECT_TRUE(b.WaitEnded(2000));
    EXPECT_EQ(listener->GetAddress(), "");
}

// The workers waiting for a turn (none came) end at once: the stop waits
// for no poll period, neither right after the start nor later.
TEST_F(ListenerTest, StopWaitsForNoPollPeriodOfTheWorkers)
{
    const unsigned pollMs = 20000;
    TRM::ListenerLimits_t limits;
    limits.workers = 4;
    for (bool served : {false, true}) {
        SCOPED_TRACE(served ? "after a request" : "at once");
        StartListener(limits, pollMs);
        if (served) {
            RawClient client(address);
            ASSERT_TRUE(client.Ask(R"({"id":1,"op":"get","path":"unitDarkMode.0"})")["ok"].ToBool(false));
        }
        const auto start = std::chrono::steady_clock::now();
        listener->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(pollMs / 4));
        TearDown();
    }
}

} // namespace
