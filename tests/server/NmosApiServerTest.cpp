// The node's HTTP APIs in the assembled server on the simulated board,
// driven with curl: an IS-05 activation of a receiver or a sender becomes
// writes of the IPMX variables, a device variable shows as a tag with a
// higher version, ids survive a restart, the listener follows nmosStartup
// and a port change, and the node registered by hand with the test registry
// heartbeats every 5 s until nmosStartup 2 unregisters it.

#include "FreePort.h"
#include "ServerProcess.h"

#include "../nmos/RegistryFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>

namespace {

using nlohmann::json;
using ServerTest::RunTool;
using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

const std::string PEER_SENDER = "0123abcd-0001-5fff-8000-00000000ffff";

// A resource's version "<seconds>:<nanoseconds>" as a comparable pair.
std::pair<long long, long long> Version(const json& resource)
{
    const std::string v = resource["version"];
    return {std::stoll(v.substr(0, v.find(':'))), std::stoll(v.substr(v.find(':') + 1))};
}

class NmosApiServerTest : public ServerProcessTest {
protected:
    void SetUp() override
    {
        ServerProcessTest::SetUp();
        if (!std::filesystem::exists("/usr/bin/curl"))
            GTEST_SKIP() << "curl is missing (scripts/install-deps installs it)";
    }

    // Starts a unit of the mode whose node serves on a free port (and
    // registers with the registry on that port, when one is given).
    void StartNode(const char* mode, const char* unitMode, int registryPort = 0, bool linked = false)
    {
        if (linked) {
            ASSERT_EQ(RunTool({"/bin/sh", ServerTest::SOURCE + "/scripts/sim-board", "--link", dir + "/link", root}, dir)
                          .status,
                      0);
        }
        port = TestSupport::FreePort();
        json settings = {{"nmosPort", std::to_string(port)}};
        if (registryPort != 0)
            settings.update({{"nmosRegistrationMode", "2"},
                             {"nmosManualAddress", "127.0.0.1"},
                             {"nmosManualPort", std::to_string(registryPort)}});
        BoardFile("/var/config/save/Nmos.0", settings.dump());
        StartAs(mode, unitMode);
    }

    // curl's answer: the body, or "" when it failed (refused, HTTP error).
    std::string Curl(const std::string& path, const std::string& patch = "")
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sSf", "--max-time", "10",
                                         "http://127.0.0.1:" + std::to_string(port) + path};
        if (!patch.empty())
            argv.insert(argv.end(), {"-X", "PATCH", "-H", "Content-Type: application/json", "--data", patch});
        const auto r = RunTool(argv, dir, 20000);
        lastStatus = r.status;
        return r.status == 0 ? r.out : "";
    }
    json CurlJson(const std::string& path)
    {
        return json::parse(Curl(path), nullptr, false);
    }
    // The resource of that label in a Node API list, waiting for it.
    json Resource(const std::string& list, const std::string& label)
    {
        json found;
        WaitFor(
            [&] {
                for (const auto& item : CurlJson("/x-nmos/node/v1.3/" + list + "/"))
                    if (item.is_object() && item["label"] == label)
                        found = item;
                return !found.is_null();
            },
            30000);
        return found;
    }

    int port = 0;
    int lastStatus = 0;
};

TEST_F(NmosApiServerTest, ReceiverActivationWritesTheInputAddress)
{
    StartNode("rx", "1");
    const json receiver = Resource("receivers", "Video_receiver.1");
    ASSERT_TRUE(receiver.is_object()) << ServerLog();
    const std::string staged = "/x-nmos/connection/v1.1/single/receivers/" + receiver["id"].get<std::string>() + "/staged";
    const json on = {{"sender_id", PEER_SENDER},
                     {"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params",
                      {{{"multicast_ip", "239.10.10.1"}, {"destination_port", 6000}},
                       {{"multicast_ip", "239.10.10.2"}, {"destination_port", 6002}}}}};
    ASSERT_NE(Curl(staged, on.dump()), "") << lastStatus;
    const json active = CurlJson(staged.substr(0, staged.size() - 6) + "active");
    EXPECT_EQ(active["sender_id"], PEER_SENDER);
    EXPECT_EQ(active["transport_params"][0]["multicast_ip"], "239.10.10.1");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputIpAddress.1.1.1.1") == "239.10.10.1"; }, 20000))
        << Value("ipmxinputIpAddress.1.1.1.1");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputPort.1.1.1.1") == "6000"; }, 20000))
        << Value("ipmxinputPort.1.1.1.1");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputIpAddress.1.2.1.1") == "239.10.10.2"; }, 20000));

    ASSERT_NE(Curl(staged, R"({"master_enable": false, "activation": {"mode": "activate_immediate"}})"), "");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputIpAddress.1.1.1.1") == "255.255.255.254"; }, 20000))
        << Value("ipmxinputIpAddress.1.1.1.1");
    ExpectCleanStop();
}

TEST_F(NmosApiServerTest, SenderActivationWritesTheOutputDestination)
{
    StartNode("tx", "2");
    const json sender = Resource("senders", "Video_sender.1");
    ASSERT_TRUE(sender.is_object()) << ServerLog();
    const std::string single = "/x-nmos/connection/v1.1/single/senders/" + sender["id"].get<std::string>() + "/";
    ASSERT_NE(Curl(single + "staged", R"({"master_enable": true, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"destination_ip": "239.20.20.1", "destination_port": 7000}, {}]})"),
              "");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxoutputDestinationIpAddress.1.1.1.1") == "239.20.20.1"; }, 20000))
        << Value("ipmxoutputDestinationIpAddress.1.1.1.1");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxoutputDestinationPort.1.1.1.1") == "7000"; }, 20000));
    // The transport file names the new destination.
    EXPECT_TRUE(WaitFor([&] { return Curl(single + "transportfile").find("c=IN IP4 239.20.20.1/") != std::string::npos; },
                        20000))
        << Curl(single + "transportfile");

    // The device's tags: unitUidLed shows in deviceUidCtl with a higher version.
    json device;
    ASSERT_TRUE(WaitFor(
        [&] {
            const json list = CurlJson("/x-nmos/node/v1.3/devices/");
            if (list.is_array() && !list.empty())
                device = list[0];
            return device.is_object();
        },
        30000));
    EXPECT_TRUE(device["tags"].contains("deviceUidCtl")) << device.dump();
    ASSERT_EQ(Ctl({"set", "unitUidLed.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            const json now = CurlJson("/x-nmos/node/v1.3/devices/" + device["id"].get<std::string>());
            return now.is_object() && now["tags"]["deviceUidCtl"] == json({"1"}) &&
                   Version(now) > Version(device);
        },
        20000))
        << Curl("/x-nmos/node/v1.3/devices/");

    // The ids are the same after a restart.
    ExpectCleanStop();
    Start();
    EXPECT_EQ(Resource("senders", "Video_sender.1")["id"], sender["id"]);
    EXPECT_EQ(CurlJson("/x-nmos/node/v1.3/devices/")[0]["id"], device["id"]);
    ExpectCleanStop();
}

// One leg of a sender switched off through IS-05 (rtp_enabled false): its
// row reads off and keeps its destination, and the FPGA stops sending it
// (the simulated link shows the channel "off"); switched on again it sends
// to the same destination. The other leg is untouched.
TEST_F(NmosApiServerTest, ASenderLegSwitchedOffThroughIs05StopsAtTheFpga)
{
    StartNode("tx", "2", 0, true);
    const json sender = Resource("senders", "Video_sender.1");
    ASSERT_TRUE(sender.is_object()) << ServerLog();
    const std::string staged = "/x-nmos/connection/v1.1/single/senders/" + sender["id"].get<std::string>() + "/staged";
    const std::string channel = dir + "/link/rtp-0-0";
    const auto sending = [&] { return ServerTest::ReadFile(channel).rfind("239.192.1.1 5004 ", 0) == 0; };
    ASSERT_TRUE(WaitFor(sending, 20000)) << ServerTest::ReadFile(channel);

    ASSERT_NE(Curl(staged, R"({"master_enable": true, "activation": {"mode": "activate_immediate"},
        "transport_params": [{"rtp_enabled": false}, {}]})"),
              "")
        << lastStatus;
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxoutputState.1.1.1.1") == "2"; }, 20000))
        << Value("ipmxoutputState.1.1.1.1");
    EXPECT_TRUE(WaitFor([&] { return ServerTest::ReadFile(channel) == "off\n"; }, 20000))
        << ServerTest::ReadFile(channel);
    EXPECT_EQ(Value("ipmxoutputDestinationIpAddress.1.1.1.1"), "239.192.1.1");
    EXPECT_EQ(Value("ipmxoutputState.1.2.1.1"), "1");
    const json active = CurlJson(staged.substr(0, staged.size() - 6) + "active");
    EXPECT_EQ(active.value("/transport_params/0/rtp_enabled"_json_pointer, true), false) << active.dump();

    ASSERT_NE(Curl(staged, R"({"activation": {"mode": "activate_immediate"},
        "transport_params": [{"rtp_enabled": true}, {}]})"),
              "");
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxoutputState.1.1.1.1") == "1"; }, 20000));
    EXPECT_TRUE(WaitFor(sending, 20000)) << ServerTest::ReadFile(channel);
    ExpectCleanStop();
}

// The same for a receiver's leg: the row reads off, its address stays.
TEST_F(NmosApiServerTest, AReceiverLegSwitchedOffThroughIs05ReadsOff)
{
    StartNode("rx", "1");
    const json receiver = Resource("receivers", "Video_receiver.1");
    ASSERT_TRUE(receiver.is_object()) << ServerLog();
    const std::string staged = "/x-nmos/connection/v1.1/single/receivers/" + receiver["id"].get<std::string>() + "/staged";
    const json on = {{"sender_id", PEER_SENDER},
                     {"master_enable", true},
                     {"activation", {{"mode", "activate_immediate"}}},
                     {"transport_params",
                      {{{"multicast_ip", "239.10.10.1"}, {"destination_port", 6000}},
                       {{"multicast_ip", "239.10.10.2"}, {"destination_port", 6002}, {"rtp_enabled", false}}}}};
    ASSERT_NE(Curl(staged, on.dump()), "") << lastStatus;
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputIpAddress.1.1.1.1") == "239.10.10.1"; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return Value("ipmxinputState.1.2.1.1") == "2"; }, 20000))
        << Value("ipmxinputState.1.2.1.1");
    EXPECT_EQ(Value("ipmxinputState.1.1.1.1"), "1");
    EXPECT_NE(Value("ipmxinputIpAddress.1.2.1.1"), "239.10.10.2");
    ExpectCleanStop();
}

TEST_F(NmosApiServerTest, ListenerFollowsStartupAndPort)
{
    StartNode("rx", "1");
    ASSERT_TRUE(Resource("receivers", "Video_receiver.1").is_object()) << ServerLog();
    ASSERT_EQ(Ctl({"set", "nmosStartup.0=2"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Curl("/x-nmos/node/v1.3/self") == "" && lastStatus == 7; }, 20000))
        << lastStatus; // curl: connection refused
    ASSERT_EQ(Ctl({"set", "nmosStartup.0=1"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Curl("/x-nmos/node/v1.3/self") != ""; }, 20000));

    const int old = port;
    const int moved = TestSupport::FreePort();
    ASSERT_EQ(Ctl({"set", "nmosPort.0=" + std::to_string(moved)}).status, 0);
    port = moved;
    EXPECT_TRUE(WaitFor([&] { return CurlJson("/x-nmos/node/v1.3/self").is_object(); }, 20000));
    EXPECT_EQ(CurlJson("/x-nmos/node/v1.3/self")["api"]["endpoints"][0]["port"], moved);
    port = old;
    EXPECT_TRUE(WaitFor([&] { return Curl("/x-nmos/node/v1.3/self") == ""; }, 20000));
    ExpectCleanStop();
}

// Settings changed while the node is off (nmosStartup 2) are those it
// starts with: the APIs are served and registered on the new port only.
TEST_F(NmosApiServerTest, APortSetWhileTheNodeIsOffIsTheOneItStartsOn)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    NmosTest::Registry registry;
    ASSERT_NO_FATAL_FAILURE(registry.Start());
    StartNode("rx", "1", registry.Port());
    ASSERT_TRUE(Resource("receivers", "Video_receiver.1").is_object()) << ServerLog();
    const std::string id = CurlJson("/x-nmos/node/v1.3/self").value("id", "");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Ctl({"set", "nmosStartup.0=2"}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return Curl("/x-nmos/node/v1.3/self") == "" && lastStatus == 7; }, 20000));
    const int old = port;
    const int moved = TestSupport::FreePort();
    ASSERT_EQ(Ctl({"set", "nmosPort.0=" + std::to_string(moved)}).status, 0);
    ASSERT_EQ(Ctl({"set", "nmosStartup.0=1"}).status, 0);

    // The port of a node resource's first endpoint (0 for none).
    const auto endpointPort = [](const json& node) {
        return node.is_object() ? node.value("/api/endpoints/0/port"_json_pointer, 0) : 0;
    };
    port = moved;
    EXPECT_TRUE(WaitFor([&] { return CurlJson("/x-nmos/node/v1.3/self").is_object(); }, 20000)) << ServerLog();
    EXPECT_EQ(endpointPort(CurlJson("/x-nmos/node/v1.3/self")), moved);
    EXPECT_TRUE(WaitFor([&] { return endpointPort(registry.Query("nodes/" + id)) == moved; }, 20000))
        << registry.Query("nodes/" + id).dump();
    port = old;
    EXPECT_EQ(Curl("/x-nmos/node/v1.3/self"), "");
    for (const auto& post : registry.Requests("POST", "/x-nmos/registration/v1.3/resource"))
        EXPECT_TRUE(post["errors"].empty()) << post.dump();
    ExpectCleanStop();
}

TEST_F(NmosApiServerTest, TheRegisteredNodeHeartbeatsUntilItIsStopped)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    NmosTest::Registry registry;
    ASSERT_NO_FATAL_FAILURE(registry.Start());
    StartNode("tx", "2", registry.Port());

    // Every registration valid; the first heartbeat 5 s after the node's
    // (the period of the next ones is tested on a moved clock in process).
    const std::string health = "/x-nmos/registration/v1.3/health/nodes/";
    ASSERT_TRUE(WaitFor([&] { return registry.Requests("POST", health).size() >= 1; }, 30000))
        << registry.Log().dump(1) << ServerLog();
    double node = -1;
    for (const auto& post : registry.Requests("POST", "/x-nmos/registration/v1.3/resource")) {
        EXPECT_TRUE(post["errors"].empty()) << post.dump();
        if (node < 0 && post["body"]["type"] == "node")
            node = post["time"].get<double>();
    }
    const double apart = registry.Requests("POST", health)[0]["time"].get<double>() - node;
    EXPECT_GT(apart, 4.5);
    EXPECT_LT(apart, 7.0); // a loaded machine

    // nmosStartup 2: every resource deleted, the node last, then no heartbeat
    // for longer than a period.
    ASSERT_EQ(Ctl({"set", "nmosStartup.0=2"}).status, 0);
    const std::string resource = "/x-nmos/registration/v1.3/resource/";
    ASSERT_TRUE(WaitFor([&] { return registry.Requests("DELETE", resource + "nodes/").size() == 1; }, 20000))
        << registry.Log().dump(1);
    EXPECT_EQ(registry.Requests("DELETE", resource).back()["path"].get<std::string>().rfind(resource + "nodes/", 0), 0u);
    for (const char* kind : {"nodes", "devices", "sources", "flows", "senders", "receivers"})
        EXPECT_EQ(registry.Query(kind), json::array()) << kind;
    const size_t before = registry.Requests("POST", health).size();
    EXPECT_FALSE(WaitFor([&] { return registry.Requests("POST", health).size() > before; }, 6500))
        << registry.Log().dump(1);
    ExpectCleanStop();
}

} // namespace
