// What one client may ask of the listener: bounded pattern work, answers
// between pipelined requests, room for new clients.

#include "ListenerFixture.h"

#include "LogCapture.h"
#include "ProcessCounts.h"
#include "WaitFor.h"
#include "zq/ServiceBounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using TestSupport::WaitFor;
using TrmServerTest::RawClient;

// Runs a live listener on loopback and pushes it to its limits through raw sockets. A test sets
// the limits it needs, calls StartListener, opens clients against the address the fixture then
// holds, and judges the result by replies, log lines, client counts or values read back from the
// engine. The limits must be set first because StartListener takes a copy. The helpers build
// request text: long batches of reads, and JSON lists of repeated or distinct patterns. Tests that
// send more than the sockets hold do so from a second thread, so that reading goes on meanwhile.
class ClientBoundsTest : public TrmServerTest::ListenerFixture {
protected:
    // Requests "get unitSerialNumber.0" with ids from..to-1; every answer carries a 2 KB value.
    std::string GetBatch(int from, int to)
    {
        std::string batch;
        for (int i = from; i < to; ++i)
            batch += R"({"id":)" + std::to_string(i) + R"(,"op":"get","path":"unitSerialNumber.0"})" "\n";
        return batch;
    }
    // GetBatch's answers reach 2 KB only after this has run. It writes through the engine, so
    // StartListener must come first. A failing ASSERT here leaves only this helper; the calling
    // test goes on.
    void SetLongSerial() { ASSERT_TRUE(engine->UpdateVar("unitSerialNumber", TRM::COid(0), std::string(2048, 's'))); }

    // Patterns(2, "unit%") gives ["unit%","unit%"]. The pattern goes in unescaped, so it must not
    // hold a quote or a backslash.
    static std::string Patterns(size_t count, const std::string& pattern)
    {
        std::string list;
        for (size_t i = 0; i < count; ++i)
            list += (i ? ",\"" : "\"") + pattern + "\"";
        return "[" + list + "]";
    }
    // "unit%", "unit%.", "unit%..", ...
    static std::string Distinct(size_t count)
    {
        // The growing tail of dots keeps the entries different after runs of % are collapsed;
        // extra percent signs would fold them all into one pattern.
        std::string list;
        for (size_t i = 0; i < count; ++i)
            list += (i ? ",\"unit%" : "\"unit%") + std::string(i, '.') + "\"";
        return "[" + list + "]";
    }
};

TEST_F(ClientBoundsTest, PatternsAreBoundedAndCollapsed)
{
    StartListener();
    RawClient client(address);
    // One character past the longest pattern taken. The case with 250 percent signs has 4 + 250 =
    // 254 characters, so it is within the length even before it is collapsed.
    const std::string tooLong(257, 'u');
    // The order of the last three cases matters: id 7 is followed as unitDark%, id 8 drops it
    // under that shorter spelling, and id 9, which collapses to the same text, then finds nothing
    // left to drop.
    const struct {
        std::string line;
        std::string error; // "" when answered
    } cases[] = {
        {R"({"id":1,"op":"list","patterns":)" + Distinct(64) + "}", ""},
        {R"({"id":2,"op":"list","patterns":)" + Patterns(65, "unit%") + "}", ""}, // one pattern
        {R"({"id":2,"op":"list","patterns":)" + Distinct(65) + "}", "at most 64 patterns"},
        {R"({"id":3,"op":"list","pattern":"unit)" + std::string(250, '%') + R"("})", ""},
        {R"({"id":4,"op":"list","pattern":")" + tooLong + R"("})", "longer than 256"},
        {R"({"id":5,"op":"list","patterns":["unit%",""]})", "'pattern'"},
        {R"({"id":6,"op":"watch","pattern":")" + tooLong + R"("})", "longer than 256"},
        {R"({"id":7,"op":"watch","pattern":"unitDark%%%%"})", ""},
        {R"({"id":8,"op":"unwatch","pattern":"unitDark%"})", ""}, // the same pattern
        {R"({"id":9,"op":"unwatch","pattern":"unitDark%%"})", "not followed"},
    };
    for (const auto& c : cases) {
        const TRM::CParam reply = client.Ask(c.line);
        EXPECT_EQ(reply["ok"].ToBool(c.error.empty()), c.error.empty()) << c.line.substr(0, 80);
        if (c.error.empty())
            EXPECT_EQ(reply["value"]["unitMode"][".0"].ToString("0"), "0");
        else
            EXPECT_NE(reply["error"].ToString("").find(c.error), std::string::npos) << reply.Serialize();
    }

    // A client follows at most 64 patterns.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(client.Ask(R"({"id":1,"op":"watch","pattern":"unit%)" + std::string(i, '.') + R"("})")["ok"]
                        .ToBool(false))
            << i;
    // The only watch taken in the cases above was dropped again there, so the 64 of the loop fill
    // the allowance exactly and this one is the 65th.
    const TRM::CParam refused = client.Ask(R"({"id":2,"op":"watch","pattern":"unitMode.%"})");
    EXPECT_NE(refused["error"].ToString("").find("at most 64 patterns are followed"), std::string::npos)
        << refused.Serialize();
    // Every change reaches the client once, whatever number of patterns matches it.
    RawClient writer(address);
    // The write comes from a second connection, so its answer does not land among the follower's
    // lines and the next line read there has to be the event.
    ASSERT_TRUE(writer.Ask(R"({"id":1,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"1"}]})")["ok"]
                    .ToBool(false));
    TRM::CParam event;
    ASSERT_TRUE(event.Deserialize(client.ReadLine()));
    EXPECT_EQ(event["label"].ToString(""), "unitDarkMode");
    EXPECT_EQ(client.ReadLine(200), "");
}

TEST_F(ClientBoundsTest, SettingsTakeOnlyTheirDeclaredValues)
{
    StartListener();
    RawClient client(address);
    const struct {
        const char* label;
        const char* value; // JSON
        const char* allowed;
    } refused[] = {
        {"unitDarkMode", R"("hello")", "allowed values: 1, 2"}, {"unitDarkMode", R"("")", "allowed values: 1, 2"},
        {"unitDarkMode", "-5", "allowed values: 1, 2"},        {"unitDarkMode", R"("1\u0000")", "allowed values: 1, 2"},
        {"unitMode", R"("hello")", "allowed values: 1, 2"},    {"unitMode", "3", "allowed values: 1, 2"},
        {"unitUidLed", R"("true")", "allowed values: 1, 2"},   {"unitUidLed", R"("")", "allowed values: 1, 2"},
    };
    for (const auto& r : refused) {
        const std::string before = Read(std::string(r.label) + ".0");
        // One refused operation refuses the whole transaction.
        const TRM::CParam reply = client.Ask(R"({"id":1,"op":"txn","ops":[{"label":"unitUidLed","inst":".0","value":"1"},)"
                                             R"({"label":")" + std::string(r.label) + R"(","inst":".0","value":)" +
                                             r.value + "}]}");
        // The default is the opposite of what is expected, so a reply without 'ok' fails the check
        // too.
        EXPECT_FALSE(reply["ok"].ToBool(true)) << r.label << "=" << r.value;
        EXPECT_NE(reply["error"].ToString("").find(r.allowed), std::string::npos) << reply.Serialize();
        EXPECT_EQ(Read(std::string(r.label) + ".0"), before) << r.label << "=" << r.value;
        // The first operation, setting unitUidLed to 1, is valid by itself. Finding 2 still there
        // shows that it was not applied ahead of the refused one.
        EXPECT_EQ(Read("unitUidLed.0"), "2");
    }
    // The same labels with declared values, one as a number and one as a string, show that the
    // refusals above were about the value and not about its JSON type.
    EXPECT_TRUE(client.Ask(R"({"id":2,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":1},)"
                           R"({"label":"unitMode","inst":".0","value":"2"}]})")["ok"].ToBool(false));
    EXPECT_EQ(Read("unitDarkMode.0"), "1");
    EXPECT_EQ(Read("unitMode.0"), "2");
}

TEST_F(ClientBoundsTest, APipeliningClientThatReadsGetsEveryAnswer)
{
    TRM::ListenerLimits_t limits;
    // The answers come to about eight times this bound, so the listener cannot queue them all. It
    // has to pause at the lower mark and resume as the client reads; for that the pause mark must
    // stay below the maximum.
    limits.maxQueuedBytes = 256 * 1024;
    limits.pauseQueuedBytes = 32 * 1024;
    StartListener(limits);
    SetLongSerial();

    RawClient client(address);
    const int count = 1000; // 2 MB of answers to 50 KB of requests
    // Sending needs its own thread: while the listener is paused it may take no more requests, and
    // a client that first sent everything and only then read could block both sides.
    std::thread sender([&] { client.Send(GetBatch(0, count), 20000); });
    int answered = 0;
    // Ids must come back as 0, 1, 2 and so on, so a lost, repeated or reordered answer ends the
    // count. The loop breaks instead of asserting because returning with the sender still joinable
    // would end the process.
    for (; answered < count; ++answered) {
        TRM::CParam reply;
        if (!reply.Deserialize(client.ReadLine(10000)) || reply["id"].ToInt32(-1) != answered ||
            !reply["ok"].ToBool(false))
            break;
    }
    sender.join();
    EXPECT_EQ(answered, count);
}

TEST_F(ClientBoundsTest, ABatchStopsOnceItsClientIsGoneOrTheServerStops)
{
    TRM::ListenerLimits_t limits;
    limits.pauseQueuedBytes = 16 * 1024;
    StartListener(limits);
    SetLongSerial();
    TestSupport::Follower uidLed(*engine, "unitUidLed");
    // Pairs of a transaction (counted) and a read with a 2 KB answer, 8 MB
    // that no socket buffer holds; the client reads none of the answers. A
    // server that handled what it read before answering took 8,000 pairs at once.
    std::string batch;
    const size_t pairs = 64000;
    // The values go 2, 1, 2, 1, so from the second pair on each transaction changes the variable,
    // and the follower's list of values tells how many were handled.
    for (size_t i = 0; i < pairs; ++i)
        batch += R"({"id":1,"op":"txn","ops":[{"label":"unitUidLed","inst":".0","value":")" +
                 std::string(i % 2 ? "1" : "2") + "\"}]}\n" + GetBatch(0, 1);
    {
        RawClient leaver(address, 4096);
        leaver.Send(batch, 500);
    }
    // Waiting for the session to be gone makes the count below final for this client, so it can
    // serve as the baseline for the second half. With 2 KB answers about eight reach the 16 KB
    // pause mark, which is why handling should stop long before 64,000 pairs.
    ASSERT_TRUE(WaitFor([&] { return listener->GetClientCount() == 0; }));
    const size_t handled = uidLed.Values().size();
    EXPECT_LT(handled, 4000u);

    RawClient stays(address, 4096);
    stays.Send(batch, 500);
    // This client is still connected with requests outstanding. Stop has to give up the rest of
    // the batch, not work through it; subtracting the baseline leaves only what was handled since.
    listener->Stop();
    EXPECT_LT(uidLed.Values().size() - handled, 4000u);
    EXPECT_TRUE(stays.WaitEnded());
}

TEST_F(ClientBoundsTest, AnIdleClientThatFollowsNothingIsClosed)
{
    TRM::ListenerLimits_t limits;
    limits.idleMs = 400;
    StartListener(limits);
    TestSupport::LogCapture log("trm.server.listener", true);
    RawClient idle(address);
    RawClient watcher(address);
    // Following a pattern is the only difference between the two clients that matters here: it
    // exempts this one from the 400 ms idle limit.
    ASSERT_TRUE(watcher.Ask(R"({"id":1,"op":"watch","pattern":"unitMode.%"})")["ok"].ToBool(false));
    EXPECT_TRUE(idle.WaitEnded(20000));
    EXPECT_TRUE(log.Contains("following nothing; closing"));
    EXPECT_TRUE(watcher.Ask(R"({"id":2,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
}

TEST_F(ClientBoundsTest, AFullListenerClosesTheLongestIdleClientThatFollowsNothing)
{
    TRM::ListenerLimits_t limits;
    limits.maxClients = 3;
    StartListener(limits);
    TestSupport::LogCapture log("trm.server.listener", true);
    RawClient follower(address), older(address), newer(address);
    // The order of these three requests sets who has been idle longest: the follower, then older,
    // then newer. The follower is passed over because it follows something, so older is the one to
    // go when the fourth client arrives.
    ASSERT_TRUE(follower.Ask(R"({"id":1,"op":"watch","pattern":"unitMode.%"})")["ok"].ToBool(false));
    ASSERT_TRUE(older.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    ASSERT_TRUE(newer.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    RawClient fourth(address);
    EXPECT_TRUE(fourth.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(older.WaitEnded());
    EXPECT_TRUE(newer.Ask(R"({"id":2,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(follower.Ask(R"({"id":2,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(log.Contains("to make room for client"));
}

// 256 clients from one address, each following a pattern: past the bound
// per address they are refused with the protocol's error, a client from
// another address still gets in, and the listener's threads stay its own.
TEST_F(ClientBoundsTest, OneAddressCannotTakeEveryConnection)
{
    StartListener();
    // Both baselines are taken after the start, so the listener's own threads and descriptors are
    // already in them and only what the connections add is measured.
    const int threads = TestSupport::Threads();
    const int descriptors = TestSupport::OpenDescriptors();
    const size_t perAddress = ZQ::ServiceBounds::CLIENT_CONNECTIONS_PER_ADDRESS;
    std::vector<std::unique_ptr<RawClient>> clients;
    size_t following = 0;
    size_t refused = 0;
    for (size_t i = 0; i < ZQ::ServiceBounds::CLIENT_CONNECTIONS; ++i) {
        clients.emplace_back(new RawClient(address));
        const TRM::CParam reply = clients.back()->Ask(R"({"id":1,"op":"watch","pattern":"unitMode.%"})");
        if (reply["ok"].ToBool(false)) {
            ++following;
            continue;
        }
        ++refused;
        // The id is null although the request had id 1: the refusal concerns the connection, not
        // the request sent on it.
        EXPECT_TRUE(reply["id"].IsNull()) << reply.Serialize();
        EXPECT_EQ(reply["error"].ToString(""),
                  "too many clients from 127.0.0.1 (" + std::to_string(perAddress) + "); try again later");
        EXPECT_TRUE(clients.back()->WaitEnded());
        // Refused clients are destroyed at once, so the vector holds exactly the accepted ones and
        // the descriptor count below is not raised by the client side of refused connections.
        clients.pop_back();
    }
    EXPECT_EQ(following, perAddress);
    EXPECT_EQ(refused, ZQ::ServiceBounds::CLIENT_CONNECTIONS - perAddress);
    EXPECT_EQ(listener->GetClientCount(), perAddress);
    // (A sanitizer may add a thread of its own at any time.)
    EXPECT_LE(TestSupport::Threads(), threads + 1);
    // Three per connection on the server's side, one on the client's.
    EXPECT_LE(TestSupport::OpenDescriptors(), descriptors + static_cast<int>(4 * perAddress) + 4);

    RawClient other(address, 0, "127.0.0.2");
    EXPECT_TRUE(other.Ask(R"({"id":2,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(clients.front()->Ask(R"({"id":3,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
}

TEST_F(ClientBoundsTest, AFollowerIdlePastItsTimeMakesRoom)
{
    TRM::ListenerLimits_t limits;
    limits.maxClients = 2;
    limits.followerIdleMs = 500;
    StartListener(limits);
    TestSupport::LogCapture log("trm.server.listener", true);
    RawClient older(address), newer(address);
    ASSERT_TRUE(older.Ask(R"({"id":1,"op":"watch","pattern":"unitMode.%"})")["ok"].ToBool(false));
    ASSERT_TRUE(newer.Ask(R"({"id":1,"op":"watch","pattern":"unitDarkMode.%"})")["ok"].ToBool(false));
    // Both followed something just now: no room.
    {
        // It sends nothing: the refusal comes unasked as soon as the connection is turned away.
        RawClient early(address);
        TRM::CParam refusal;
        ASSERT_TRUE(refusal.Deserialize(early.ReadLine()));
        EXPECT_NE(refusal["error"].ToString("").find("too many clients (2)"), std::string::npos);
    }
    // The newer one stays active; the older one has been idle past its time.
    const auto start = std::chrono::steady_clock::now();
    // 700 ms is past the 500 ms a follower may idle. Each request renews the newer client's time,
    // while the older one has sent nothing since its watch, so only the older one may be closed
    // for the next arrival.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(700))
        ASSERT_TRUE(newer.Ask(R"({"id":2,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    RawClient late(address);
    EXPECT_TRUE(late.Ask(R"({"id":1,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(older.WaitEnded());
    EXPECT_TRUE(newer.Ask(R"({"id":3,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    EXPECT_TRUE(log.Contains("to make room for client"));
}

TEST_F(ClientBoundsTest, ARequestLineMustArriveWithinItsTime)
{
    TRM::ListenerLimits_t limits;
    limits.requestMs = 400;
    StartListener(limits);
    // Bytes that keep coming, but never a whole line in time.
    RawClient trickle(address);
    std::string reply;
    const std::string line = R"({"id":1,"op":"get","path":"unitMode.0"})";
    // ReadLine doubles as the pause between bytes. At up to 50 ms each, the 39 characters would
    // take almost 2 seconds, so the 400 ms run out after about eight of them. The time therefore
    // has to count from the start of the line and not from the latest byte.
    for (size_t i = 0; i < line.size() && reply.empty(); ++i) {
        trickle.Send(line.substr(i, 1));
        reply = trickle.ReadLine(50);
    }
    TRM::CParam refusal;
    ASSERT_TRUE(refusal.Deserialize(reply)) << reply;
    EXPECT_TRUE(refusal["id"].IsNull());
    EXPECT_EQ(refusal["error"].ToString(""), "request line not complete within 400 ms");
    EXPECT_TRUE(trickle.WaitEnded());
    // A line that arrives in parts within the time is answered.
    RawClient parts(address);
    // No newline ends the first part, so the listener must keep it and join it to the second.
    ASSERT_TRUE(parts.Send(line.substr(0, 10)));
    ASSERT_TRUE(parts.Send(line.substr(10) + "\n"));
    TRM::CParam answer;
    ASSERT_TRUE(answer.Deserialize(parts.ReadLine()));
    EXPECT_TRUE(answer["ok"].ToBool(false));
}

// A 50,000-level instance (100 KB of text) is refused with a short message;
// nothing is stored and the client is served on.
TEST_F(ClientBoundsTest, AnInstancePastTheBoundsIsRefused)
{
    StartListener();
    engine->CreateList("Alarm", TRM::COid(0), &owner);
    RawClient client(address);
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += ".1";
    // Exactly as many levels as are allowed. This instance is accepted as valid and fails only
    // with "has no value"; the same text with one more .1 is an invalid instance.
    std::string atBound;
    for (size_t i = 0; i < ZQ::ServiceBounds::INSTANCE_LEVELS; ++i)
        atBound += ".1";
    const struct {
        std::string request;
        const char* error; // "" when the instance is taken
    } cases[] = {
        {R"({"id":1,"op":"txn","ops":[{"label":"alarmState","inst":")" + deep + R"(","value":"3"}]})",
         "operation 1: invalid instance '.1.1"},
        {R"({"id":2,"op":"get","path":"alarmState)" + deep + R"("})", "invalid instance '.1.1"},
        {R"({"id":3,"op":"get","path":"alarmState)" + atBound + R"("})", "has no value"},
        {R"({"id":4,"op":"get","path":"alarmState)" + atBound + R"(.1"})", "invalid instance"},
    };
    for (const auto& c : cases) {
        const TRM::CParam reply = client.Ask(c.request);
        const std::string error = reply["error"].ToString("");
        EXPECT_FALSE(reply["ok"].ToBool(true)) << reply.Serialize().substr(0, 200);
        EXPECT_NE(error.find(c.error), std::string::npos) << error.substr(0, 200);
        // The refused text can be 100,000 characters long, so the message may quote only its
        // beginning.
        if (error.find("invalid instance") != std::string::npos) {
            EXPECT_LT(error.size(), 300u);
        }
    }
    // A stored deep instance would put its 100 KB of text into this list, so a short reply shows
    // that the refused transaction left nothing behind.
    const TRM::CParam all = client.Ask(R"({"id":5,"op":"list","pattern":"alarmState.%"})");
    ASSERT_TRUE(all["ok"].ToBool(false));
    EXPECT_LT(all.Serialize().size(), 1000u);
    EXPECT_TRUE(client.Ask(R"({"id":6,"op":"txn","ops":[{"label":"alarmState","inst":".2","value":"3"}]})")["ok"]
                    .ToBool(false));
}

TEST_F(ClientBoundsTest, HostileRequestsDoNotHoldUpAnotherClient)
{
    StartListener();
    SetLongSerial();
    RawClient hostile(address);
    // The other client's session is up before the attack: what is measured is
    // its transaction, not a connection accepted on a loaded machine.
    RawClient other(address);
    ASSERT_TRUE(other.Ask(R"({"id":0,"op":"get","path":"unitMode.0"})")["ok"].ToBool(false));
    const int count = 1000;
    // One list, one oversized watch and 70 more watches make 72 requests ahead of the 1,000 reads,
    // hence the count + 72 below. At most 64 patterns can be followed, so some of the 70 are
    // refused, but a refusal is an answer too.
    std::string attack = R"({"id":-1,"op":"list","patterns":)" + Patterns(50000, "%") + "}\n" +
                         R"({"id":-2,"op":"watch","pattern":"u)" + std::string(100000, '%') + "\"}\n";
    for (int i = 0; i < 70; ++i)
        attack += R"({"id":-3,"op":"watch","pattern":"unit%)" + std::string(i, '.') + "\"}\n";
    attack += GetBatch(0, count);

    std::atomic<int> answers{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] { hostile.Send(attack, 60000); });
    std::thread reader([&] {
        while (answers.load() < count + 72) {
            TRM::CParam reply;
            if (!reply.Deserialize(hostile.ReadLine(60000))) {
                failed = true;
                return;
            }
            // The hostile client follows unit%, so the other client's change to unitDarkMode may
            // be pushed to it as an event. Events carry no id and must not be counted as answers.
            if (reply.HasMember("id"))
                ++answers;
        }
    });
    // Once the hostile batch is under way, one transaction of another client
    // is answered before most of the batch.
    EXPECT_TRUE(WaitFor([&] { return answers.load() > 0 || failed.load(); }, 60000));
    const TRM::CParam reply =
        other.Ask(R"({"id":1,"op":"txn","ops":[{"label":"unitDarkMode","inst":".0","value":"1"}]})", 60000);
    // Taken before the joins, while the batch may still be running. The other client's answer must
    // come before 72 + 500 = 572 of the 1,072 answers were read.
    const int before = answers.load();
    sender.join();
    reader.join();
    EXPECT_TRUE(reply["ok"].ToBool(false)) << reply.Serialize();
    EXPECT_LT(before, 72 + count / 2);
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(answers.load(), count + 72);
}

} // namespace
