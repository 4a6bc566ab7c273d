// The NMOS library's HTTP APIs on loopback: every response checked against
// the published schemas by a python3-jsonschema script, activations of the
// Connection API delivered as resource status, the transport file, the
// refusals, versions and ids, and the listener following start and stop.

#include "nmos/NmosConfigurator.h"
#include "nmos/NodeIds.h"

#include "dlv/Sdp.h"

#include "FreePort.h"
#include "NodeHttpFixture.h"
#include "RegistryFixture.h"
#include "RealPeer.h"
#include "TempRoot.h"
#include "WaitFor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace NmosTest;
using NodeHttpTest = NodeHttpFixture;

// Builds a transmitter and then a receiver and points an external script at the port of each. Both
// the exit code and the printed summary have to agree that nothing was wrong.
TEST_F(NodeHttpTest, EveryResponseFollowsTheSchemas)
{
    const std::string script = std::string(QRL_NMOS_TESTS) + "/nmos_schema_check.py";
    const std::string schemas = NmosTest::Registry::Schemas();
    const std::string missing = NmosTest::Registry::Missing();
    // The skip returns from the test, so it comes before a library is built.
    if (!missing.empty())
        GTEST_SKIP() << missing;
    std::string out;
    for (bool tx : {true, false}) {
        SCOPED_TRACE(tx ? "transmitter" : "receiver");
        // The framework has already run SetUp once. Calling it here replaces that library, and the
        // TearDown at the end of the loop pairs with it, so each kind of unit starts fresh.
        SetUp();
        Build(tx);
        const int rc = TestSupport::RunPeer(
            {"/usr/bin/python3", script, schemas, "http://127.0.0.1:" + std::to_string(config.httpPort)}, out, true);
        EXPECT_EQ(rc, 0) << out;
        // The leading space matters: without it, "10 problems" would match too.
        EXPECT_NE(out.find(" 0 problems"), std::string::npos) << out;
        // Every list and item of both APIs was looked at.
        int checked = 0;
        const size_t at = out.find("checked ");
        ASSERT_NE(at, std::string::npos) << out;
        std::sscanf(out.c_str() + at, "checked %d", &checked);
        // A script that found nothing to look at would also report no problems, so a minimum is
        // required. The number stays 0 if none could be read.
        EXPECT_GE(checked, 50) << out;
        TearDown();
    }
}

// Sends one immediate activation and follows it to the three places where it must show: the status
// report, the active endpoint and the receiver in the Node API. It then switches the receiver off
// through the same path.
TEST_F(NodeHttpTest, ReceiverActivationIsDeliveredAndShownActive)
{
    Build(false);
    const std::string url = Single("receivers", "Video_receiver.1");
    // The first leg has explicit values. The second asks for "auto", which the library has to
    // replace with real values before it reports the activation.
    const json body = {
        {"sender_id", PEER_SENDER},
        {"master_enable", true},
        {"activation", {{"mode", "activate_immediate"}}},
        {"transport_params",
         {{{"multicast_ip", "239.9.9.1"}, {"destination_port", 6000}, {"rtp_enabled", true}},
          {{"multicast_ip", nullptr}, {"interface_ip", "auto"}, {"destination_port", "auto"}}}}};
    auto r = Patch(url + "staged", body.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["activation"]["mode"], "activate_immediate");

    // Read without waiting: an immediate activation must have delivered its report by the time the
    // PATCH is answered.
    const auto got = Reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "Video_receiver.1");
    EXPECT_TRUE(got[0].enabled);
    // Reports carry the peer id in the dotted decimal form, while the HTTP APIs show the same id
    // as a UUID.
    EXPECT_EQ(got[0].peerId, PEER_SENDER_DOTTED);
    EXPECT_TRUE(got[0].senderLegs.empty());
    ASSERT_EQ(got[0].receiverLegs.size(), 2u);
    EXPECT_EQ(got[0].receiverLegs[0].address, "239.9.9.1");
    EXPECT_EQ(got[0].receiverLegs[0].port, 6000);
    // "auto" resolved: the interface's address and the record's port.
    EXPECT_EQ(got[0].receiverLegs[1].address, "192.0.2.11");
    // Leg 2 of group 1 video was built with port 5000 + 100 + 1 = 5101 on eth1, whose address is
    // 192.0.2.11.
    EXPECT_EQ(got[0].receiverLegs[1].port, 5101);

    const json active = GetJson(url + "active");
    EXPECT_EQ(active["sender_id"], PEER_SENDER);
    EXPECT_EQ(active["master_enable"], true);
    EXPECT_EQ(active["transport_params"][0]["multicast_ip"], "239.9.9.1");
    // The active endpoint shows the resolved address, not the word "auto" that was staged.
    EXPECT_EQ(active["transport_params"][1]["interface_ip"], "192.0.2.11");
    // The staged activation is over; the receiver resource shows the sender.
    EXPECT_EQ(GetJson(url + "staged")["activation"]["mode"], nullptr);
    const json receiver = GetJson("/x-nmos/node/v1.3/receivers/" + Id("receivers", "Video_receiver.1"));
    EXPECT_EQ(receiver["subscription"]["sender_id"], PEER_SENDER);
    EXPECT_EQ(receiver["subscription"]["active"], true);

    // Switching off: enabled false; the subscription ends.
    r = Patch(url + "staged", R"({"master_enable": false, "activation": {"mode": "activate_immediate"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Reports accumulate over the test, so the first activation is still at index 0 and the
    // switch-off is at index 1.
    ASSERT_EQ(Reports().size(), 2u);
    EXPECT_FALSE(Reports()[1].enabled);
    // A report of a disabled receiver carries no legs, so its consumer cannot take addresses from
    // it.
    EXPECT_TRUE(Reports()[1].receiverLegs.empty());
    EXPECT_EQ(GetJson("/x-nmos/node/v1.3/receivers/" + Id("receivers", "Video_receiver.1"))["subscription"]["active"],
              false);
}

// The first leg names its address and port, and the second asks for "auto" and leaves its port
// out. Both ways of not naming a value must end at the one the sender was built with.
TEST_F(NodeHttpTest, SenderActivationResolvesItsDestinations)
{
    Build(true);
    const std::string url = Single("senders", "Video_sender.2");
    auto r = Patch(url + "staged", R"({"master_enable": true, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"destination_ip": "239.5.5.5", "destination_port": 7000}, {"destination_ip": "auto"}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const auto got = Reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "Video_sender.2");
    // The request staged no receiver_id, so the report names no peer.
    EXPECT_EQ(got[0].peerId, "");
    ASSERT_EQ(got[0].senderLegs.size(), 2u);
    EXPECT_EQ(got[0].senderLegs[0].address, "239.5.5.5");
    EXPECT_EQ(got[0].senderLegs[0].port, 7000);
    // From Build with g = 2: the second address is 239.1.(2*10+2).1, and the port is 5000 + 200 +
    // 1.
    EXPECT_EQ(got[0].senderLegs[1].address, "239.1.22.1");
    EXPECT_EQ(got[0].senderLegs[1].port, 5201);
}

// Runs the same steps for a relative and an absolute time: accepted, locked while pending,
// delivered once and then cleared. It ends with an activation that is cancelled before its time.
TEST_F(NodeHttpTest, ScheduledActivationsWaitAndCanBeCancelled)
{
    Build(false);
    const std::string url = Single("receivers", "Audio_receiver.1");
    struct Case {
        const char* name;
        std::string activation;
    };
    long double now = 0;
    Nmos::ParseTai(Nmos::TaiNow(), now);
    // TAI times are written as seconds:nanoseconds. Dropping the fraction puts the time between
    // one and two seconds ahead: 100.9 gives "102:0". It is worked out before the loop, so the
    // lead also has to cover the relative case, which waits 0.3 s and runs first.
    const std::string soon = std::to_string((long long)now + 2) + ":0";
    for (const Case& c : {Case{"relative", R"({"mode": "activate_scheduled_relative", "requested_time": "0:300000000"})"},
                          Case{"absolute", R"({"mode": "activate_scheduled_absolute", "requested_time": ")" + soon + "\"}"}}) {
        SCOPED_TRACE(c.name);
        // The second case starts with the first one's report already collected, so the wait below
        // looks for one more than this number.
        const size_t before = Reports().size();
        auto r = Patch(url + "staged", R"({"master_enable": true, "activation": )" + c.activation + "}");
        ASSERT_TRUE(r);
        // 202 says the request was accepted but has not taken effect yet. An immediate activation
        // gives 200.
        ASSERT_EQ(r->status, 202) << r->body;
        EXPECT_NE(json::parse(r->body)["activation"]["activation_time"], nullptr);
        // A change while it is pending is refused.
        r = Patch(url + "staged", R"({"master_enable": false})");
        ASSERT_TRUE(r);
        // The lock holds for a change that has nothing to do with the activation, as here with
        // master_enable alone.
        EXPECT_EQ(r->status, 423) << r->body;
        EXPECT_TRUE(TestSupport::WaitFor([&] { return Reports().size() == before + 1; }, 20000));
        EXPECT_EQ(Reports().back().id, "Audio_receiver.1");
        EXPECT_EQ(GetJson(url + "staged")["activation"]["mode"], nullptr);
        // Once it has run, the staged side goes back to a null mode, while the active side keeps
        // the mode that brought it there.
        EXPECT_EQ(GetJson(url + "active")["activation"]["mode"], json::parse(c.activation)["mode"]);
    }
    // A null mode cancels a pending activation: nothing is delivered.
    const size_t before = Reports().size();
    // One second ahead, which leaves time for the cancel to arrive first.
    auto r = Patch(url + "staged", R"({"activation": {"mode": "activate_scheduled_relative", "requested_time": "1:0"}})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
    r = Patch(url + "staged", R"({"activation": {"mode": null}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The wait is expected to fail. Its 1.5 s reach past the requested second, so an activation
    // left on the timer would be delivered within it and be seen.
    EXPECT_FALSE(TestSupport::WaitFor([&] { return Reports().size() > before; }, 1500));
}

// Sends one faulty request after another to the same sender and compares the staged state only at
// the end, so a trace left by any of them is found.
TEST_F(NodeHttpTest, RefusedRequestsChangeNothing)
{
    Build(true);
    const std::string url = Single("senders", "Audio_sender.1");
    // Kept as text, so the comparison at the end covers every field, the activation included.
    const std::string staged = Get(url + "staged")->body;
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
    };
    // Most cases have a single fault. "unknown mode" and "too large" also hold a valid
    // master_enable, which must not be applied when the rest is refused. In "unknown field" the
    // name is one that receivers accept and senders do not.
    const Case cases[] = {
        {"not JSON", url + "staged", "{master_enable", 400},
        {"unknown field", url + "staged", R"({"sender_id": null})", 400},
        {"three legs", url + "staged", R"({"transport_params": [{}, {}, {}]})", 400},
        {"one leg", url + "staged", R"({"transport_params": [{}]})", 400},
        {"port out of range", url + "staged", R"({"transport_params": [{"destination_port": 70000}, {}]})", 400},
        {"not an address", url + "staged", R"({"transport_params": [{"destination_ip": "239.1.1"}, {}]})", 400},
        {"unsupported parameter", url + "staged", R"({"transport_params": [{"fec_enabled": true}, {}]})", 400},
        {"scheduled without time", url + "staged", R"({"activation": {"mode": "activate_scheduled_absolute"}})", 400},
        {"unknown mode", url + "staged", R"({"master_enable": false, "activation": {"mode": "now"}})", 400},
        {"too large", url + "staged", R"({"master_enable": false, "x": ")" + std::string(70000, 'a') + "\"}", 413},
        {"unknown id", "/x-nmos/connection/v1.1/single/senders/" + PEER_SENDER + "/staged", "{}", 404},
        {"active is read-only", url + "active", "{}", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Patch(c.path, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const json error = json::parse(r->body, nullptr, false);
        // The body repeats the HTTP status in its code field, so a client can rely on either.
        EXPECT_EQ(error["code"], c.status) << r->body;
        EXPECT_TRUE(error["error"].is_string());
    }
    EXPECT_EQ(Get(url + "staged")->body, staged);
    EXPECT_TRUE(Reports().empty());
    // Reading an unknown id or an unknown kind of resource also gives the error object, not an
    // empty answer.
    for (const char* path : {"/x-nmos/node/v1.3/senders/nothing", "/x-nmos/node/v1.3/things/",
                             "/x-nmos/connection/v1.1/single/receivers/nothing/staged"}) {
        auto r = Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(json::parse(r->body, nullptr, false)["code"], 404) << path;
    }
}

// The unit's streams are IPv4: its constraints say so, and an IPv6 address
// (valid for the schemas) is refused before anything changes.
TEST_F(NodeHttpTest, AddressesOutsideTheUnitsConstraintsAreRefused)
{
    // The sender flag decides which kind of unit is built for the case and under which list its
    // label is looked up.
    struct Case {
        bool sender;
        const char* label;
        const char* param;
        const char* address;
    };
    // The last address is an IPv4 one written in IPv6 form. It is refused as well: the written
    // form counts, not the address it maps to.
    const Case cases[] = {
        {false, "Video_receiver.1", "multicast_ip", "ff02::1"},
        {false, "Video_receiver.1", "source_ip", "2001:db8::1"},
        {false, "Audio_receiver.2", "interface_ip", "::1"},
        {true, "Video_sender.1", "destination_ip", "ff0e::1:2"},
        {true, "Audio_sender.1", "source_ip", "::ffff:192.0.2.10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.param + " " + c.address);
        // A new library for each case, because senders and receivers need different units and an
        // accepted address would otherwise spoil the cases after it.
        SetUp();
        Build(c.sender);
        const std::string url = c.sender ? Single("senders", c.label) : Single("receivers", c.label);
        const json constraints = GetJson(url + "constraints");
        ASSERT_TRUE(constraints.is_array());
        // The published constraint must cover the same parameter that is refused below, so a
        // controller can know beforehand.
        EXPECT_TRUE(constraints[0][c.param].contains("pattern")) << constraints.dump();
        const std::string staged = Get(url + "staged")->body;
        const std::string active = Get(url + "active")->body;
        // The request is otherwise valid and asks to be activated at once, so an address that got
        // through would show in the active state and in a report. The second leg needs
        // json::object(), since empty braces would become null.
        const json body = {{"master_enable", true},
                           {"activation", {{"mode", "activate_immediate"}}},
                           {"transport_params", {{{c.param, c.address}}, json::object()}}};
        auto r = Patch(url + "staged", body.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
        const json error = json::parse(r->body, nullptr, false);
        EXPECT_EQ(error.value("code", 0), 400) << r->body;
        EXPECT_TRUE(error.contains("error")) << r->body;
        EXPECT_EQ(Get(url + "staged")->body, staged);
        EXPECT_EQ(Get(url + "active")->body, active);
        EXPECT_TRUE(Reports().empty());
        TearDown();
    }
}

// Browser-based controllers: every answer, refusals included, allows any
// origin, and a pre-flight is answered on every resource.
TEST_F(NodeHttpTest, EveryAnswerCarriesCorsAndEveryResourceAnswersOptions)
{
    // The method is used twice: for the request itself and as the method the pre-flight asks
    // about.
    struct Case {
        const char* method;
        std::string path;
        int status;
    };
    for (bool tx : {true, false}) {
        SCOPED_TRACE(tx ? "transmitter" : "receiver");
        SetUp();
        Build(tx);
        const std::string node = "/x-nmos/node/v1.3/";
        const std::string bulk = std::string("/x-nmos/connection/v1.1/bulk/") + (tx ? "senders" : "receivers");
        const std::string single = tx ? Single("senders", "Video_sender.1") : Single("receivers", "Video_receiver.1");
        // The statuses cover success and refusal on purpose-made paths: an unknown resource, a
        // method the bulk path does not take, and bodies of the wrong JSON type.
        std::vector<Case> cases = {
            {"GET", "/", 200},
            {"GET", node, 200},
            {"GET", node + "self", 200},
            {"GET", node + "devices/", 200},
            {"GET", node + "nothing", 404},
            {"GET", single, 200},
            {"GET", single + "staged", 200},
            {"GET", single + "constraints", 200},
            {"GET", bulk, 405},
            {"PATCH", single + "staged", 400},
            {"POST", bulk, 400},
        };
        // Transport files belong to senders and the target path to receivers. For a receiver that
        // exists the target gives 501, and for an unknown id 404.
        if (tx) {
            cases.push_back({"GET", single + "transportfile", 200});
        } else {
            const std::string receiver = node + "receivers/" + Id("receivers", "Video_receiver.1");
            cases.push_back({"PUT", receiver + "/target", 501});
            cases.push_back({"PUT", node + "receivers/" + PEER_SENDER + "/target", 404});
        }
        httplib::Client c("127.0.0.1", config.httpPort);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.method) + " " + k.path);
            // PATCH sends an array where an object is due, and POST an object where the bulk path
            // wants an array. Both give 400 and leave the unit unchanged for the next case.
            httplib::Result r = std::string(k.method) == "GET"     ? c.Get(k.path.c_str())
                                : std::string(k.method) == "PUT"   ? c.Put(k.path.c_str(), "{}", "application/json")
                                : std::string(k.method) == "POST"  ? c.Post(k.path.c_str(), "{}", "application/json")
                                                                   : c.Patch(k.path.c_str(), "[]", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, k.status) << r->body;
            EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
            if (k.status >= 400) {
                EXPECT_EQ(json::parse(r->body, nullptr, false).value("code", 0), k.status) << r->body;
            }

            const httplib::Headers preflight = {{"Origin", "http://controller.example"},
                                                {"Access-Control-Request-Method", k.method},
                                                {"Access-Control-Request-Headers", "content-type"}};
            r = c.Options(k.path.c_str(), preflight);
            ASSERT_TRUE(r);
            // The pre-flight gets 200 even where the real request gets 404, 405 or 501. A browser
            // would otherwise hide that answer from the controller.
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
            // The method asked about must be listed even if the resource refuses it, as with GET
            // on the bulk path.
            EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find(k.method), std::string::npos);
            EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "content-type");
        }
        TearDown();
    }
}

// A bulk request is the single requests it holds, each with its own result.
TEST_F(NodeHttpTest, BulkRequestsAnswerEachResourceOnItsOwn)
{
    Build(false);
    const std::string bulk = "/x-nmos/connection/v1.1/bulk/receivers";
    const std::string video = Id("receivers", "Video_receiver.1"), audio = Id("receivers", "Audio_receiver.1");
    // Three entries with three outcomes: a valid activation, an address outside the constraints
    // and an id that does not exist. The failing ones come last, so the test also shows that they
    // do not undo the first.
    const json body = json::array(
        {{{"id", video},
          {"params",
           {{"master_enable", true},
            {"activation", {{"mode", "activate_immediate"}}},
            {"transport_params", {{{"multicast_ip", "239.9.9.1"}}, json::object()}}}}},
         {{"id", audio}, {"params", {{"transport_params", {{{"multicast_ip", "ff02::1"}}, json::object()}}}}},
         {{"id", PEER_SENDER}, {"params", {{"master_enable", false}}}}});
    httplib::Client c("127.0.0.1", config.httpPort);
    auto r = c.Post(bulk.c_str(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    // The status of the whole request is 200 although two entries failed. The caller has to read
    // the code of each result.
    ASSERT_EQ(r->status, 200) << r->body;
    const json results = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(results.is_array() && results.size() == 3) << r->body;
    // Results are expected in the order of the request, so they can be matched by index as well as
    // by id.
    const std::pair<std::string, int> expected[] = {{video, 200}, {audio, 400}, {PEER_SENDER, 404}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i]["id"], expected[i].first);
        EXPECT_EQ(results[i]["code"], expected[i].second);
        EXPECT_EQ(results[i].contains("error"), expected[i].second != 200);
    }
    // One entry was activated, so there is one report. The other two must not reach the
    // subscriber.
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].id, "Video_receiver.1");
    EXPECT_EQ(GetJson(Single("receivers", "Video_receiver.1") + "active")["transport_params"][0]["multicast_ip"],
              "239.9.9.1");
    EXPECT_NE(GetJson(Single("receivers", "Audio_receiver.1") + "staged")["transport_params"][0]["multicast_ip"],
              "ff02::1");

    // A body that is not an array of {id, params} is refused whole.
    for (const std::string& bad : std::vector<std::string>{R"({"id": "x"})", R"([{"id": "not-a-uuid", "params": {}}])",
                                  "[{\"id\": \"" + video + "\"}]"}) {
        SCOPED_TRACE(bad);
        // The third body names an existing receiver but has no params, so a valid id alone is not
        // enough.
        r = c.Post(bulk.c_str(), bad, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
    }
    EXPECT_EQ(Reports().size(), 1u);
}

// Reads the SDP text of a sender, changes the clock and the legs, and reads it again. Both the
// text and what the SDP parser makes of it are checked.
TEST_F(NodeHttpTest, TransportFileFollowsLegsAndPtp)
{
    Build(true);
    const std::string url = Single("senders", "Video_sender.1");
    // Fetches the file anew on each call, so text taken after a change shows the current state.
    auto sdp = [&] { return Get(url + "transportfile")->body; };
    std::string text = sdp();
    EXPECT_NE(text.find("a=group:DUP primary secondary\r\n"), std::string::npos) << text;
    // Payload type 112 comes from Build, and jxsv belongs to group 1, which was built with
    // codingType 4.
    EXPECT_NE(text.find("a=rtpmap:112 jxsv/90000\r\n"), std::string::npos) << text;
    // The id was given in lower case and is written in upper case, followed by the PTP domain 127
    // from the configuration.
    EXPECT_NE(text.find("a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:127\r\n"), std::string::npos) << text;
    Dlv::Sdp parsed;
    ASSERT_TRUE(parsed.Parse(text)) << text;
    ASSERT_EQ(parsed.GetVideoInfos().size(), 2u);
    EXPECT_EQ(parsed.GetVideoInfos()[0].destination, "239.1.11.1");
    EXPECT_EQ(parsed.GetVideoInfos()[0].port, "5100");
    EXPECT_EQ(parsed.GetVideoInfos()[1].destination, "239.1.12.1");

    // Leg 2 switched off: one media description, no grouping; a new
    // grandmaster and domain show.
    auto config = lib->GetGeneralConfig();
    // This config is a local copy that hides the fixture's member. The port stays the same, so the
    // request helpers still reach the node.
    config.ptpDomain = 0;
    lib->SetGeneralConfig(config);
    // The grandmaster id may also come in this dotted form. It has to appear in the same
    // hyphenated, upper-case form as the first one.
    lib->SetPtpStatus({true, "001b21.fffe.0a0b0c"});
    // The empty object leaves leg 1 as it is, so the remaining description must still show
    // 239.1.11.1.
    auto r = Patch(url + "staged", R"({"activation": {"mode": "activate_immediate"},
        "transport_params": [{}, {"rtp_enabled": false}]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    text = sdp();
    EXPECT_EQ(text.find("a=group:DUP"), std::string::npos) << text;
    EXPECT_NE(text.find("a=ts-refclk:ptp=IEEE1588-2008:00-1B-21-FF-FE-0A-0B-0C:0\r\n"), std::string::npos) << text;
    // The parser object is used a second time. One video entry afterwards shows that parsing
    // replaces earlier results and does not add to them.
    ASSERT_TRUE(parsed.Parse(text)) << text;
    ASSERT_EQ(parsed.GetVideoInfos().size(), 1u);
    EXPECT_EQ(parsed.GetVideoInfos()[0].destination, "239.1.11.1");

    // Audio: L24 with its channels; ancillary data: smpte291.
    EXPECT_NE(Get(Single("senders", "Audio_sender.1") + "transportfile")->body.find("L24/48000/16"), std::string::npos);
    EXPECT_NE(Get(Single("senders", "Anc_sender.2") + "transportfile")->body.find("smpte291/90000"), std::string::npos);
}

// Changes the same sender through the API and through the library's update calls, and checks which
// values win. It then rebuilds the library to compare the ids.
TEST_F(NodeHttpTest, UpdatesRaiseVersionsAndIdsStay)
{
    Build(true);
    const std::string id = Id("senders", "Video_sender.1");
    const std::string url = Single("senders", "Video_sender.1");
    // Staged without an activation, so port 6100 is pending while the record and the active side
    // still have 5100.
    ASSERT_EQ(Patch(url + "staged", R"({"transport_params": [{"destination_port": 6100}, {}]})")->status, 200);
    const json sender = GetJson("/x-nmos/node/v1.3/senders/" + id);
    const std::string device = GetJson("/x-nmos/node/v1.3/devices/")[0]["version"];

    // A tags-only update: a new version and tag, the staged port kept.
    Nmos::VideoSender_t v = lib->GetVideoSenders().at("Video_sender.1");
    v.tags["streamInst"] = {".1.1.1.9"};
    // The third argument marks the update as one of tags only. The staged port 6100 survives it,
    // although the record passed in still holds 5100.
    lib->UpdateVideoSender(Nmos::UPDATE_UPDATE, v, true, false);
    json now = GetJson("/x-nmos/node/v1.3/senders/" + id);
    EXPECT_EQ(now["tags"]["streamInst"], json({".1.1.1.9"}));
    long double before = 0, after = 0;
    // Versions are parsed and compared as times. As text, "9:0" would sort after "10:0".
    ASSERT_TRUE(Nmos::ParseTai(sender["version"], before) && Nmos::ParseTai(now["version"], after));
    EXPECT_GT(after, before);
    EXPECT_EQ(GetJson(url + "staged")["transport_params"][0]["destination_port"], 6100);

    // An update as the node makes it for a changed leg: what changed in the
    // record reaches the staged and active legs, the rest stays.
    ASSERT_EQ(Patch(url + "staged", R"({"transport_params": [{}, {"destination_port": 6101}]})")->status, 200);
    // Only this port differs from the record the library holds, so it replaces the staged 6100.
    // Leg 2 has no change in the record and keeps the staged 6101.
    v.connection[0].port = 5999;
    lib->UpdateVideoSender(Nmos::UPDATE_UPDATE, v, false, false);
    EXPECT_EQ(GetJson(url + "staged")["transport_params"][0]["destination_port"], 5999);
    // The active side follows the record at once, with no activation in between.
    EXPECT_EQ(GetJson(url + "active")["transport_params"][0]["destination_port"], 5999);
    EXPECT_EQ(GetJson(url + "staged")["transport_params"][1]["destination_port"], 6101);

    // A device tag update.
    Nmos::Device_t d = lib->GetDevice();
    d.tags["deviceUidCtl"] = {"1"};
    lib->UpdateDevice(Nmos::UPDATE_UPDATE, d, true);
    const json devices = GetJson("/x-nmos/node/v1.3/devices/");
    EXPECT_EQ(devices[0]["tags"]["deviceUidCtl"], json({"1"}));
    EXPECT_NE(devices[0]["version"], device);

    // The ids are those of a library built again from the same records.
    const std::string node = GetJson("/x-nmos/node/v1.3/self")["id"];
    // Both libraries get the same MAC prefix and labels, which is why the ids can be compared. The
    // port may differ between them.
    TearDown();
    SetUp();
    Build(true);
    EXPECT_EQ(Id("senders", "Video_sender.1"), id);
    EXPECT_EQ(GetJson("/x-nmos/node/v1.3/self")["id"], node);
    // Version 5 UUIDs.
    EXPECT_EQ(id[14], '5');
    // A fixed input and result. Two builds could agree with each other and still both differ from
    // earlier ids, and this line would show that.
    EXPECT_EQ(Nmos::NameUuid("02:00:00:00:00:10", "sender:Video_sender.1"), "189ad613-ddfc-53c8-8f01-1a862ab94642");
    EXPECT_EQ(Nmos::DottedId(PEER_SENDER), PEER_SENDER_DOTTED);
    // Text that is not a UUID gives an empty string, not a partly converted id.
    EXPECT_EQ(Nmos::DottedId("not-a-uuid"), "");
}

// Stops the node, gives it another port and starts it again. The new port must answer and the old
// one must not.
TEST_F(NodeHttpTest, ListenerFollowsStartStopAndPort)
{
    Build(false);
    ASSERT_TRUE(Get("/x-nmos/node/v1.3/self"));
    const json self = GetJson("/x-nmos/node/v1.3/self");
    // The node advertises the address and port it really listens on, here the loopback address.
    EXPECT_EQ(self["api"]["endpoints"], json::parse(R"([{"host": "127.0.0.1", "port": )" +
                                                    std::to_string(config.httpPort) + R"(, "protocol": "http"}])"));
    lib->StopNmos();
    EXPECT_FALSE(Get("/x-nmos/node/v1.3/self")); // refused
    const uint16_t old = config.httpPort;
    config.httpPort = uint16_t(TestSupport::FreePort());
    // The new port is set while the node is stopped, so the start that follows opens the listener
    // there.
    lib->SetGeneralConfig(config);
    lib->StartNmos();
    EXPECT_TRUE(Get("/x-nmos/node/v1.3/self"));
    // The request helper already follows the new port, so the old one needs a client of its own.
    httplib::Client c("127.0.0.1", old);
    EXPECT_FALSE(c.Get("/x-nmos/node/v1.3/self"));
}

} // namespace

namespace {

// Turns a version into seconds for comparing. A malformed version fails the check and gives 0, but
// the test goes on.
long double Tai(const json& version)
{
    long double seconds = 0;
    EXPECT_TRUE(version.is_string() && Nmos::ParseTai(version.get<std::string>(), seconds)) << version;
    return seconds;
}

// Runs the node against a registry on loopback, then compares what arrived there with what the
// node serves. A port change and a final stop follow.
TEST_F(NodeHttpTest, RegistersWhatItServesAndFollowsStopAndPort)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    NmosTest::Registry registry;
    registry.Start();
    // Set before Build, because the configuration is made there and leaves the registry out when
    // this is 0.
    registryPort = registry.Port();
    Build(true);

    // The node, its device, six sources, flows and senders, in that order,
    // each as the Node API serves it and valid.
    const std::string REG = "/x-nmos/registration/v1.3/";
    const auto Posts = [&] { return registry.Requests("POST", REG + "resource"); };
    // One node, one device and six each of sources, flows and senders make 1 + 1 + 18 = 20 posts.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Posts().size() >= 20; }));
    const std::vector<std::string> order = {"node", "device", "source", "flow", "sender"};
    std::vector<std::string> types;
    // Neighbouring posts of the same type become one entry. Six sources in a row give a single
    // "source", while a flow among them would make the list longer than expected.
    for (const auto& p : Posts()) {
        EXPECT_EQ(p["errors"], json::array()) << p["body"].dump();
        if (types.empty() || types.back() != p["body"]["type"])
            types.push_back(p["body"]["type"]);
    }
    EXPECT_EQ(types, order);
    EXPECT_EQ(registry.Query("senders").size(), 6u);
    EXPECT_EQ(registry.Query("flows"), GetJson("/x-nmos/node/v1.3/flows/"));
    EXPECT_EQ(lib->GetRegistry(), registry.Url());
    const json node = registry.Query("nodes/" + GetJson("/x-nmos/node/v1.3/self")["id"].get<std::string>());
    EXPECT_EQ(node["api"]["endpoints"][0]["port"], config.httpPort);

    // A new port: unregistered, then registered again with a higher node
    // version and the new endpoint.
    config.httpPort = uint16_t(TestSupport::FreePort());
    // The configuration changes while the node is still registered under the old port. The stop
    // that follows must still remove all 20 entries.
    lib->SetGeneralConfig(config);
    lib->StopNmos();
    // Read without waiting, so StopNmos has to finish its deletes before it returns.
    EXPECT_EQ(registry.Requests("DELETE", REG + "resource/").size(), 20u);
    lib->StartNmos();
    json again;
    // Registration goes on after StartNmos has returned, so the registry is polled. The check for
    // api skips answers that are not the node itself, and the last answer stays in the variable
    // for the checks below.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        again = registry.Query("nodes/" + node["id"].get<std::string>());
        return again.is_object() && again.contains("api");
    }));
    EXPECT_EQ(again["api"]["endpoints"][0]["port"], config.httpPort);
    // A registry keeps the newest version of a resource, so the node must come back with a later
    // one than before.
    EXPECT_GT(Tai(again["version"]), Tai(node["version"]));

    // Stopped: everything deleted, the node last, and no heartbeat after.
    lib->StopNmos();
    const json deletes = registry.Requests("DELETE", REG + "resource/");
    // The registry's list covers the whole run: 20 deletes from the port change and 20 from this
    // stop.
    ASSERT_EQ(deletes.size(), 40u);
    EXPECT_EQ(deletes.back()["path"], REG + "resource/nodes/" + node["id"].get<std::string>());
    EXPECT_TRUE(registry.Query("senders").empty());
    EXPECT_EQ(lib->GetRegistry(), "");
    const size_t beats = registry.Requests("POST", REG + "health/").size();
    // Expected to time out. IS-04 heartbeats come every 5 s by default, so one still running would
    // fall within these 5.5 s.
    EXPECT_FALSE(TestSupport::WaitFor([&] { return registry.Requests("POST", REG + "health/").size() > beats; },
                                      5500));
}

} // namespace

namespace {

// The source address can be chosen, since the node decides by it who may post. A request without
// any answer gives 0, which matches no HTTP status.
int PostPrivateCtl(uint16_t port, const std::string& body, const char* from = "127.0.0.1")
{
    httplib::Client c("127.0.0.1", port);
    c.set_interface(from);
    const auto r = c.Post("/x-nmos-ext/privateCtl", body, "text/plain");
    return r ? r->status : 0;
}

// Runs a transmitter and a receiver in one process, joined by a registry. It covers discovery,
// private control and connections made from either side. Both libraries report into the same
// fixture vectors.
TEST_F(NodeHttpTest, PeersAreFoundThroughTheRegistryAndMayPostPrivateControl)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    NmosTest::Registry registry;
    registry.Start();
    registryPort = registry.Port();

    // A transmitter, then a receiver of other MACs, both registered.
    Build(true);
    // Moving the library out keeps the transmitter running and leaves the fixture's pointer empty
    // for the receiver.
    std::unique_ptr<Nmos::NmosConfigurator> tx = std::move(lib);
    // Building the receiver overwrites the member, so the transmitter's port has to be saved here.
    const Nmos::GeneralConfig_t txConfig = config;
    tx->SubscribePrivateCtl(Nmos::NmosConfigurator::PrivateCtlFunctor(this, &NodeHttpTest::OnPrivateCtl));
    const json txNode = GetJson("/x-nmos/node/v1.3/self");
    // The ids are looked up now because the helpers address the receiver once it is built.
    const std::string jxs = Id("senders", "Video_sender.1");
    const std::string h26x = Id("senders", "Video_sender.2");
    const std::string audio = Id("senders", "Audio_sender.1");
    const std::string anc = Id("senders", "Anc_sender.2");
    ASSERT_FALSE(jxs.empty());
    // Ids are derived from the MACs. With the same prefix both nodes would have the same id, and
    // neither could be told from the other in the registry.
    macPrefix = "02:00:00:00:00:2";
    SetUp();
    // Subscribed before the build, so the first peer report is not missed.
    lib->SubscribeP2pUpdate(Nmos::NmosConfigurator::P2pFunctor(this, &NodeHttpTest::OnP2p));
    Build(false);

    // The receiver sees the transmitter alone, with every sender.
    NmosBroadcaster::P2pStatus_t seen;
    // Peers may be reported before all their senders are known. The wait therefore goes on until
    // the latest report has one device with six senders, and keeps that report as a copy.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        if (peerReports.empty())
            return false;
        seen = peerReports.back();
        return seen.devices.size() == 1 && seen.devices.begin()->second.senderCount == 6;
    }));
    const auto& peer = seen.devices.begin()->second;
    EXPECT_EQ(seen.devices.begin()->first, txNode["id"]);
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_EQ(peer.port, txConfig.httpPort);
    EXPECT_EQ(peer.name, txNode["label"]);
    ASSERT_EQ(peer.deviceIds.size(), 1u);
    // The tags are kept by resource id as JSON text, so they have to be parsed before a value can
    // be compared.
    EXPECT_EQ(json::parse(peer.tags.at(peer.deviceIds[0]))["deviceType"], json({"TX"}));
    EXPECT_EQ(peer.receiverCount, 0);
    std::map<std::string, std::pair<int, int>> kinds; // dotted id: kind, codec
    for (const auto& s : peer.senders) {
        kinds[s.id] = {s.kind, s.codec};
        EXPECT_EQ(s.deviceId, peer.deviceIds[0]);
        EXPECT_EQ(json::parse(peer.tags.at(s.id)).is_object(), true);
    }
    // The pair is kind and codec. The codec repeats the codingType set in Build, 4 for group 1 and
    // 2 for group 2.
    EXPECT_EQ(kinds[Nmos::DottedId(jxs)], std::make_pair(1, 4));
    EXPECT_EQ(kinds[Nmos::DottedId(h26x)], std::make_pair(1, 2));
    EXPECT_EQ(kinds[Nmos::DottedId(audio)].first, 2);
    EXPECT_EQ(kinds[Nmos::DottedId(anc)].first, 3);
    for (const auto& s : peer.senders)
        if (s.id == Nmos::DottedId(jxs)) {
            ASSERT_EQ(s.transports.size(), 2u);
            EXPECT_EQ(s.transports[0].ip, "239.1.11.1");
            EXPECT_EQ(s.transports[0].port, 5100);
            // The MACs are those of the transmitter's two interfaces, the default prefix with 0
            // and 1 added, which ties each leg to its interface.
            EXPECT_EQ(s.transports[0].mac, "02:00:00:00:00:10");
            EXPECT_EQ(s.transports[1].mac, "02:00:00:00:00:11");
        }

    // Private control at the transmitter: from its peer (the receiver, on
    // 127.0.0.1) once known; never from another address, nor too long.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return PostPrivateCtl(txConfig.httpPort, "ReStartVcuGop") == 200; }));
    // The text that was just accepted is refused from another source address, so the sender's
    // address decides and not the content.
    EXPECT_EQ(PostPrivateCtl(txConfig.httpPort, "ReStartVcuGop", "127.0.0.2"), 403);
    EXPECT_EQ(PostPrivateCtl(txConfig.httpPort, std::string(1024, 'x')), 413);
    {
        std::lock_guard<std::mutex> g(lock);
        // Exactly one message: neither the refused posts nor any earlier attempts of the wait
        // above may reach the subscriber.
        EXPECT_EQ(privateCtl, std::vector<std::string>{"ReStartVcuGop"});
        privateCtl.clear();
    }

    // Connections both ways, results on the info callbacks of both units.
    const auto Reported = [&](const std::string& id, bool enabled, const std::string& peerId) {
        // Searches all reports so far, from both libraries, so a match may be older than the call.
        // The id, state and peer together have to be specific enough to tell the steps apart.
        return TestSupport::WaitFor([&] {
            for (const auto& r : Reports())
                if (r.id == id && r.enabled == enabled && r.peerId == peerId)
                    return true;
            return false;
        });
    };
    const std::string txKey = seen.devices.begin()->first;
    // A peer is addressed by the key from its report and the dotted id of its sender, while the
    // own receiver goes by its label.
    lib->ConnectToPeerSender(txKey, Nmos::DottedId(jxs), "Video_receiver.1", true);
    EXPECT_TRUE(Reported("Video_receiver.1", true, Nmos::DottedId(jxs)));
    for (const auto& r : Reports())
        if (r.id == "Video_receiver.1" && r.enabled) {
            ASSERT_EQ(r.receiverLegs.size(), 2u);
            EXPECT_EQ(r.receiverLegs[0].address, "239.1.11.1");
            EXPECT_EQ(r.receiverLegs[0].port, 5100);
        }
    lib->DisconnectToPeerSender("Video_receiver.1");
    // A disconnect may be reported with the former peer or with none, and both are accepted.
    EXPECT_TRUE(Reported("Video_receiver.1", false, Nmos::DottedId(jxs)) ||
                Reported("Video_receiver.1", false, ""));
    const std::string rxReceiver = Id("receivers", "Video_receiver.2");
    const std::string rxKey = GetJson("/x-nmos/node/v1.3/self")["id"];
    // The transmitter learns of the receiver through the registry in its own time. An accepted
    // private message shows that it knows the receiver, so the connection below can find it.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return PostPrivateCtl(txConfig.httpPort, "known?") == 200; }));
    // The same connection made from the sender's end. The receiver must report the sender as its
    // peer, and the sender must report the receiver.
    tx->ConnectToPeerReceiver(rxKey, Nmos::DottedId(rxReceiver), "Video_sender.2");
    EXPECT_TRUE(Reported("Video_receiver.2", true, Nmos::DottedId(h26x)));
    EXPECT_TRUE(Reported("Video_sender.2", true, Nmos::DottedId(rxReceiver)));
    tx->DisconnectToPeerReceiver("Video_sender.2");
    EXPECT_TRUE(Reported("Video_receiver.2", false, Nmos::DottedId(h26x)) || Reported("Video_receiver.2", false, ""));

    // The transmitter gone from the registry: the receiver sees no peer.
    tx->StopNmos();
    // The earlier wait has already seen a report, so the vector has a last element here.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return peerReports.back().devices.empty();
    }));
    // TearDown removes the info subscription alone. These two were added by the test and are
    // removed while both libraries still exist.
    tx->UnsubscribePrivateCtl(Nmos::NmosConfigurator::PrivateCtlFunctor(this, &NodeHttpTest::OnPrivateCtl));
    lib->UnsubscribeP2pUpdate(Nmos::NmosConfigurator::P2pFunctor(this, &NodeHttpTest::OnP2p));
}

} // namespace
