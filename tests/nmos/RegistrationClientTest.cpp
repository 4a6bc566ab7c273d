// The registration client against scripts/nmos-registry on loopback: the
// order of the POSTs and their schemas, heartbeats on a moved clock, a
// registry that forgot the node, retries after 5xx answers, a refused
// resource, updates, removals and the DELETEs at the stop; and against a
// registry whose answers pass the clients' bounds.

#include "LoopbackServer.h"
#include "RegistryFixture.h"
#include "WaitFor.h"

#include "zq/ServiceBounds.h"

#include "nmos/RegistrationClient.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <log4cpp/Category.hh>

#include <mutex>

namespace {

using nlohmann::json;
using Nmos::RegistrationClient;
using Nmos::RegistryResource_t;
using TestSupport::WaitFor;

// The ids are fixed and differ only in the last digit, so the tests can look for them in request
// paths and in the client's registered set. The resources refer to one another by them: the sender
// to the flow, the flow to the source, and so on up to the node.
const std::string NODE = "1b2c3d4e-0000-4000-8000-000000000001";
const std::string DEVICE = "1b2c3d4e-0000-4000-8000-000000000002";
const std::string SOURCE = "1b2c3d4e-0000-4000-8000-000000000003";
const std::string FLOW = "1b2c3d4e-0000-4000-8000-000000000004";
const std::string SENDER = "1b2c3d4e-0000-4000-8000-000000000005";
const std::string RECEIVER = "1b2c3d4e-0000-4000-8000-000000000006";

// The fields shared by all six resources. The version is built from the number alone: version 2
// gives "100:2", which the update test reads back from the registry.
json Core(const std::string& id, int version)
{
    return {{"id", id}, {"version", "100:" + std::to_string(version)}, {"label", "unit"},
            {"description", "unit"}, {"tags", json::object()}};
}

// A node with one device, one JPEG XS stream and one receiver; a version
// and port the test changes.
class Node {
public:
    // Builds the whole set anew from the current settings, so the caller gets a copy that later
    // calls of Set do not touch. The order is part of the result: each resource comes after those
    // it refers to, the node first and the receiver last.
    std::vector<RegistryResource_t> Snapshot() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        json node = Core(NODE, m_Version);
        // The port stands in two places, the href and the one endpoint; both come from m_Port and
        // so change together.
        node.update({{"href", "http://127.0.0.1:" + std::to_string(m_Port) + "/"},
                     {"hostname", "unit"},
                     {"api", {{"versions", {"v1.3"}},
                              {"endpoints", {{{"host", "127.0.0.1"}, {"port", m_Port}, {"protocol", "http"},
                                              {"authorization", false}}}}}},
                     {"caps", json::object()},
                     {"services", json::array()},
                     {"clocks", json::array()},
                     {"interfaces", json::array()}});
        json device = Core(DEVICE, m_Version);
        device.update({{"type", "urn:x-nmos:device:generic"}, {"node_id", NODE}, {"senders", {SENDER}},
                       {"receivers", {RECEIVER}}, {"controls", json::array()}});
        json source = Core(SOURCE, m_Version);
        source.update({{"caps", json::object()}, {"device_id", DEVICE}, {"parents", json::array()},
                       {"clock_name", nullptr}, {"format", "urn:x-nmos:format:video"}});
        json flow = Core(FLOW, m_Version);
        flow.update({{"source_id", SOURCE}, {"device_id", DEVICE}, {"parents", json::array()},
                     {"format", "urn:x-nmos:format:video"}, {"frame_width", 1920}, {"frame_height", 1080},
                     {"colorspace", "BT709"}, {"media_type", "video/jxsv"}});
        json sender = Core(SENDER, m_Version);
        sender.update({{"caps", json::object()}, {"flow_id", FLOW}, {"transport", "urn:x-nmos:transport:rtp.mcast"},
                       {"device_id", DEVICE}, {"manifest_href", nullptr}, {"interface_bindings", json::array()},
                       {"subscription", {{"receiver_id", nullptr}, {"active", false}}}});
        json receiver = Core(RECEIVER, m_Version);
        receiver.update({{"device_id", DEVICE}, {"transport", "urn:x-nmos:transport:rtp.mcast"},
                         {"interface_bindings", json::array()},
                         {"subscription", {{"sender_id", nullptr}, {"active", false}}},
                         {"format", "urn:x-nmos:format:video"}, {"caps", {{"media_types", {"video/jxsv"}}}}});
        // Without its flow_id the sender fails the registry's schema check and is answered with a
        // 400, while the other five stay valid.
        if (m_BadSender)
            sender.erase("flow_id");
        std::vector<RegistryResource_t> out = {{"node", node}, {"device", device}, {"source", source},
                                               {"flow", flow},  {"sender", sender}, {"receiver", receiver}};
        // Taking off the last element drops the receiver only because it is listed last; keep it
        // there when adding resources.
        if (!m_WithReceiver)
            out.pop_back();
        return out;
    }
    // Changes all four settings under one lock, so a snapshot shows either the old state or the
    // new one, never a mix. The defaults count too: Set(2, 8080) also brings the receiver back and
    // mends the sender. The client is not told; a test calls Changed() itself.
    void Set(int version, int port, bool withReceiver = true, bool badSender = false)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Version = version;
        m_Port = port;
        m_WithReceiver = withReceiver;
        m_BadSender = badSender;
    }

private:
    // Mutable because Snapshot is const and must still lock against a Set from the test's thread.
    mutable std::mutex m_Lock;
    int m_Version = 1;
    int m_Port = 8080;
    bool m_WithReceiver = true;
    bool m_BadSender = false;
};

class RegistrationClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A non-empty text names what the registry needs and does not have here. The skip returns
        // from SetUp before the registry is started, and the test body then does not run.
        const std::string missing = NmosTest::Registry::Missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        m_Registry.Start();
    }

    // The types of the registration POSTs from index first on.
    std::vector<std::string> PostedTypes(size_t first = 0) const
    {
        std::vector<std::string> types;
        // Counts every attempt whatever its answer, so refused POSTs and those answered with a 503
        // take up an index as well. Heartbeats are left out, as their path lies under health and
        // not under resource.
        const json posts = m_Registry.Requests("POST", "/x-nmos/registration/v1.3/resource");
        for (size_t i = first; i < posts.size(); ++i)
            types.push_back(posts[i]["body"].value("type", std::string("?")));
        return types;
    }
    // Matches by the start of the path, so a path ending in "receivers/" counts the requests for
    // any receiver.
    size_t Count(const std::string& method, const std::string& prefix) const
    {
        return m_Registry.Requests(method, prefix).size();
    }
    // Every schema error the registry found.
    std::string Errors() const
    {
        // One line for each error, with the path it belongs to. Comparing the result with an empty
        // string makes a failing test print the errors themselves.
        std::string out;
        for (const auto& r : m_Registry.Log())
            for (const auto& e : r["errors"])
                out += r["path"].get<std::string>() + ": " + e.get<std::string>() + "\n";
        return out;
    }

    // The order a full registration must have, parents before children. The receiver is last here
    // as in the snapshot, so a run without it is this list less its last element.
    const std::vector<std::string> ALL = {"node", "device", "source", "flow", "sender", "receiver"};
    const std::string HEALTH = "/x-nmos/registration/v1.3/health/nodes/" + NODE;

    // The declaration order matters: the client is declared last and so destroyed first, while the
    // node its callback reads and the clock it was given still exist.
    NmosTest::Registry m_Registry;
    Node m_Node;
    ZQ::CManualClock m_Clock{1000};
    // Created here but not started, so a test can set up the node, the registry's failures or a
    // callback before calling Start.
    std::unique_ptr<RegistrationClient> m_Client = std::make_unique<RegistrationClient>(
        [this] { return m_Node.Snapshot(); }, log4cpp::Category::getInstance("nmos.registration.test"), m_Clock);
};

TEST_F(RegistrationClientTest, RegistersInOrderHeartbeatsAndUnregistersAtTheStop)
{
    m_Client->Start(m_Registry.Url());
    // The POSTs go on after Start has returned, so the test waits for their number before it looks
    // at their order.
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 6; }));
    EXPECT_EQ(PostedTypes(), ALL);
    EXPECT_EQ(Errors(), "");
    EXPECT_EQ(m_Registry.Query("senders").size(), 1u);

    // Heartbeats each 5 s of the clock, none before.
    m_Clock.Advance(4900);
    // The clock stood at 1000 during the registration. It is at 5900 on entry with no beat yet,
    // then 6000 gives the first beat, 11000 the second and 16000 the third.
    for (int beat = 1; beat <= 3; ++beat) {
        EXPECT_EQ(Count("POST", HEALTH), size_t(beat - 1));
        m_Clock.Advance(beat == 1 ? 100 : 5000);
        // Each beat is awaited before the clock moves again, so that every step of the clock is
        // matched with its own beat.
        ASSERT_TRUE(WaitFor([&] { return Count("POST", HEALTH) == size_t(beat); })) << beat;
    }
    // A heartbeat has no body, and names no type for one.
    for (const auto& beat : m_Registry.Requests("POST", HEALTH))
        EXPECT_TRUE(beat["type"].is_null()) << beat.dump();

    // The stop unregisters all, the node last, and beats no more.
    m_Client->Stop();
    // Read without waiting: the DELETEs must be done by the time Stop returns.
    const json deletes = m_Registry.Requests("DELETE", "/x-nmos/registration/v1.3/resource/");
    ASSERT_EQ(deletes.size(), 6u);
    EXPECT_EQ(deletes[0]["path"], "/x-nmos/registration/v1.3/resource/receivers/" + RECEIVER);
    EXPECT_EQ(deletes[5]["path"], "/x-nmos/registration/v1.3/resource/nodes/" + NODE);
    for (const auto& d : deletes)
        EXPECT_EQ(d["status"], 204) << d["path"];
    EXPECT_TRUE(m_Registry.Query("nodes").empty());
    // Time enough for four more beats, had the client still been running.
    m_Clock.Advance(20000);
    EXPECT_EQ(Count("POST", HEALTH), 3u);
}

// A registry that already holds the node (a 200 to its first POST) holds
// it from an earlier run: the node is unregistered and registered again.
TEST_F(RegistrationClientTest, ANodeTheRegistryAlreadyHeldIsUnregisteredAndRegisteredAgain)
{
    // Relies on the snapshot listing the node first; the next line checks it.
    const RegistryResource_t node = m_Node.Snapshot().front();
    ASSERT_EQ(node.type, "node");
    httplib::Client c(m_Registry.Url());
    const nlohmann::json stale = {{"type", "node"}, {"data", node.data}};
    // Plays the earlier run. This POST is logged too, as index 0, so the client's own requests
    // start at index 1.
    auto r = c.Post("/x-nmos/registration/v1.3/resource", stale.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 201);

    m_Client->Start(m_Registry.Url());
    // Eight POSTs: the one above, the client's first try for the node, answered with 200, and the
    // six of the full registration after the DELETE.
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 8; })) << m_Registry.Log().dump();
    const json posts = m_Registry.Requests("POST", "/x-nmos/registration/v1.3/resource");
    EXPECT_EQ(posts[1]["status"], 200);
    EXPECT_EQ(posts[2]["status"], 201);
    EXPECT_EQ(PostedTypes(1), std::vector<std::string>({"node", "node", "device", "source", "flow", "sender", "receiver"}));
    const json deletes = m_Registry.Requests("DELETE", "/x-nmos/registration/v1.3/resource/nodes/" + NODE);
    ASSERT_EQ(deletes.size(), 1u);
    // The DELETE has to reach the registry before the second try, or that try would be answered
    // with 200 again instead of 201.
    EXPECT_LT(deletes[0]["time"].get<double>(), posts[2]["time"].get<double>());
    // Waited for, as the registry may have logged the last POST before the client has taken in its
    // answer.
    EXPECT_TRUE(WaitFor([&] { return m_Client->IsRegistered(); }));
}

TEST_F(RegistrationClientTest, ARegistryThatForgotTheNodeGetsEverythingAgain)
{
    m_Client->Start(m_Registry.Url());
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 6; }));
    // Drops the resources but keeps the request log, so the counts below go on from the first six
    // POSTs.
    m_Registry.Reset();
    // Makes a heartbeat due. Its 404 is how the client learns that the node is gone, and it sets
    // off the second round of six.
    m_Clock.Advance(5000);
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 12; }));
    EXPECT_EQ(PostedTypes(6), ALL);
    EXPECT_EQ(m_Registry.Requests("POST", HEALTH)[0]["status"], 404);
    EXPECT_EQ(m_Registry.Query("receivers").size(), 1u);
    // The beats go on for the node registered again.
    m_Clock.Advance(5000);
    // Two, because the beat answered with 404 was logged as well.
    ASSERT_TRUE(WaitFor([&] { return Count("POST", HEALTH) == 2; }));
    EXPECT_EQ(m_Registry.Requests("POST", HEALTH)[1]["status"], 200);
}

TEST_F(RegistrationClientTest, ServerErrorsAreRetriedWithAGrowingDelay)
{
    // Three 503s: tried after 1 s, 2 s and 4 s of the clock; each failure
    // told with the registry's URL (whoever chose it may choose another).
    std::mutex lock;
    std::vector<std::string> failed;
    // Set before Start, so that the very first failure is caught. The list is guarded because the
    // callback may run while the test reads it.
    m_Client->OnRegistryFailed([&](const std::string& registry) {
        std::lock_guard<std::mutex> g(lock);
        failed.push_back(registry);
    });
    const auto Failures = [&] {
        std::lock_guard<std::mutex> g(lock);
        return failed;
    };
    // Has to come before Start: the first three POSTs, all for the node, get the 503, and the
    // fourth goes through.
    m_Registry.Fail(503, 3);
    m_Client->Start(m_Registry.Url());
    ASSERT_TRUE(WaitFor([&] { return Count("POST", "/x-nmos/registration/v1.3/resource") == 1; }));
    // With the clock at 1000 for the first try, the retries fall at 2000, 4000 and 8000. Each
    // round stops one short of the time, sees nothing sent, and then adds the missing 1.
    for (uint64_t delay : {1000u, 2000u, 4000u}) {
        const size_t before = Count("POST", "/x-nmos/registration/v1.3/resource");
        m_Clock.Advance(delay - 1);
        // This wait is meant to run out, hence the short limit; it costs its full length in each
        // round.
        EXPECT_FALSE(WaitFor([&] { return Count("POST", "/x-nmos/registration/v1.3/resource") > before; }, 200))
            << delay;
        m_Clock.Advance(1);
        // More than before, not exactly one more: after the last delay the node is accepted and
        // the other five follow at once.
        ASSERT_TRUE(WaitFor([&] { return Count("POST", "/x-nmos/registration/v1.3/resource") > before; })) << delay;
    }
    ASSERT_TRUE(WaitFor([&] { return m_Client->Registered().size() == 6; }));
    // Skips the three failed tries for the node. The one that succeeded starts the full list, nine
    // POSTs in all.
    EXPECT_EQ(PostedTypes(3), ALL);
    EXPECT_EQ(Failures(), std::vector<std::string>(3, m_Registry.Url()));

    // A registry that does not answer at all: the same, and no thread stuck.
    m_Registry.Kill();
    // Makes a heartbeat due, and its failure is the fourth one told.
    m_Clock.Advance(5000);
    ASSERT_TRUE(WaitFor([&] { return Failures().size() == 4; }));
    // Must return although the registry is gone. It also ends the client before the list and lock
    // used by the callback go out of scope.
    m_Client->Stop();
}

TEST_F(RegistrationClientTest, ARefusedResourceIsNotSentAgainUntilItChanges)
{
    // Same version and port as the defaults; only the sender is broken.
    m_Node.Set(1, 8080, true, true);
    m_Client->Start(m_Registry.Url());
    // Still six: the refusal of the sender does not keep the receiver after it from being sent.
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 6; }));
    // Index 4 is the sender in the order of ALL.
    EXPECT_EQ(m_Registry.Requests("POST", "/x-nmos/registration/v1.3/resource")[4]["status"], 400);
    EXPECT_EQ(m_Client->Registered().count(SENDER), 0u);
    m_Clock.Advance(5000);
    // The beat shows that the client has been at work since the refusal, so a repeated POST would
    // have had its chance. The same is done once more after Changed() with nothing changed.
    ASSERT_TRUE(WaitFor([&] { return Count("POST", HEALTH) == 1; }));
    m_Client->Changed();
    m_Clock.Advance(5000);
    ASSERT_TRUE(WaitFor([&] { return Count("POST", HEALTH) == 2; }));
    EXPECT_EQ(PostedTypes().size(), 6u);

    // Mended with a new version: sent, the others too.
    m_Node.Set(2, 8080);
    m_Client->Changed();
    // The new version applies to all six resources, so all are posted again: 6 + 6 = 12.
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 12; }));
    EXPECT_EQ(m_Client->Registered().count(SENDER), 1u);
}

TEST_F(RegistrationClientTest, UpdatesPostNewVersionsAndRemovalsDelete)
{
    m_Client->Start(m_Registry.Url());
    ASSERT_TRUE(WaitFor([&] { return PostedTypes().size() == 6; }));
    // Unchanged: nothing sent.
    m_Client->Changed();
    m_Clock.Advance(5000);
    // The beat serves as a sign that the client has run on after Changed(), which makes the
    // unchanged count below mean something.
    ASSERT_TRUE(WaitFor([&] { return Count("POST", HEALTH) == 1; }));
    EXPECT_EQ(PostedTypes().size(), 6u);

    // A new port: everything with the new version and endpoint; the
    // receiver gone is deleted.
    m_Node.Set(2, 9090, false);
    m_Client->Changed();
    // Waiting for the DELETE is enough for the checks below only if the five updates are sent
    // before it; the test depends on that order.
    ASSERT_TRUE(WaitFor([&] { return Count("DELETE", "/x-nmos/registration/v1.3/resource/receivers/") == 1; }));
    EXPECT_EQ(PostedTypes(6), std::vector<std::string>(ALL.begin(), ALL.end() - 1));
    const json node = m_Registry.Query("nodes/" + NODE);
    EXPECT_EQ(node["version"], "100:2");
    EXPECT_EQ(node["api"]["endpoints"][0]["port"], 9090);
    EXPECT_TRUE(m_Registry.Query("receivers").empty());
    EXPECT_EQ(Errors(), "");
}

// A registry whose answer is far past a bound of the clients (body sent
// chunked or with its length, or header lines without end) is dropped: the
// registry counts as failing and nothing counts as registered.
TEST(RegistrationClientBoundsTest, AnAnswerPastItsBoundIsDroppedAndTheRegistryFails)
{
    // Four times the bound, so the outcome does not hang on how exactly the client counts near the
    // limit.
    const size_t big = 4 * ZQ::ServiceBounds::HTTP_ANSWER_BYTES;
    std::string chunked =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is written in hexadecimal: 10000 is 65536, the same as the 0x10000 spaces
    // that follow. No closing chunk of size zero is ever added, so the body has no proper end.
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    while (chunked.size() < big)
        chunked += chunk;
    std::string headers = "HTTP/1.1 201 Created\r\n";
    // Each line is 1013 bytes with its name and line end. The blank line is left out here and
    // comes with the third case, whose body is a valid two bytes, so that only the headers are too
    // long.
    while (headers.size() < 2 * ZQ::ServiceBounds::HTTP_ANSWER_HEADER_BYTES)
        headers += "X-Padding: " + std::string(1000, 'p') + "\r\n";
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"chunked body", chunked},
        {"body of a given length",
         "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(big) + "\r\n\r\n" + std::string(big, ' ')},
        {"header lines", headers + "Content-Length: 2\r\n\r\n{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called with what has arrived so far; it answers nothing until the blank line after the
        // request's headers is there, then sends the whole answer and asks for the connection to
        // be closed.
        TestSupport::LoopbackServer registry([&](std::string& input, bool& closing) {
            if (input.find("\r\n\r\n") == std::string::npos)
                return std::string();
            input.clear();
            closing = true;
            return c.answer;
        });
        ASSERT_GT(registry.Port(), 0);
        Node node;
        // Never advanced, so the failure has to come from the first try and not from a later
        // retry.
        ZQ::CManualClock clock{1000};
        RegistrationClient client([&] { return node.Snapshot(); },
                                  log4cpp::Category::getInstance("nmos.registration.test"), clock);
        std::mutex lock;
        int failures = 0;
        client.OnRegistryFailed([&](const std::string&) {
            std::lock_guard<std::mutex> g(lock);
            ++failures;
        });
        client.Start("http://" + registry.Address());
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return failures > 0;
        }));
        // Every answer starts with 201, so a client that went by the status alone would hold the
        // node as registered.
        EXPECT_TRUE(client.Registered().empty());
        // The client was declared before the lock and the counter its callback uses, so it
        // outlives them and has to be stopped before they go.
        client.Stop();
    }
}

} // namespace
