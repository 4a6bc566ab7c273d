// Two running servers that find each other: a transmitter ("peer",
// 192.0.2.20) and a receiver ("unit", 192.0.2.10), each on its own
// simulated board with its eth0 on the lab's link, either both registered
// by hand with the test registry listening in the receiver's host, or
// without a registry, peer to peer through DNS-SD. A client connects the
// receiver to the transmitter's streams from the receiver's
// `NmosDeviceStream` rows; the connection comes back after a restart of the
// receiver. And one server alone: it finds its registry through the unicast
// DNS server its resolv.conf names, and it is advertised by multicast DNS
// while it runs.

#include "lab/LabUnit.h"

#include "../../nmos/RegistryFixture.h"
#include "../../nmos/dnssd/DnsSdPeers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ServerTest::LabUnit;
using ServerTest::WaitFor;
using TestSupport::NetnsLab;

const int LIMIT_MS = 60000;

class NmosUnitsLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        const std::string missing = NmosTest::Registry::Missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (!fs::exists("/usr/bin/curl"))
            GTEST_SKIP() << "curl is missing (scripts/install-deps installs it)";
        std::string pattern = (fs::temp_directory_path() / "qrl-nmos-units-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (dir.empty())
            return;
        if (!HasFailure())
            fs::remove_all(dir);
        else
            std::cerr << "server output kept in " << dir << "\n";
    }

    // Registered by hand with the registry, nothing announced on the link.
    // Each unit's node gets a name of its own. A node without one writes
    // its default name at start-up, which leaves its configuration-changed
    // flag raised until the first client transaction, and that one then
    // restarts the node 0.8 s later, dropping the connection it made.
    void Name(LabUnit& unit) { unit.File("/var/config/save/Nmos.0", json{{"nmosName", "qrl-" + unit.Host()}}.dump()); }

    void Configure(LabUnit& unit, int registryPort)
    {
        unit.OnLink();
        unit.File("/var/config/save/Nmos.0",
                  json{{"nmosName", "qrl-" + unit.Host()},
                       {"nmosRegistrationMode", "2"},
                       {"nmosManualAddress", lab.Address("unit")},
                       {"nmosManualPort", std::to_string(registryPort)},
                       {"nmosMulticastDns", "2"},
                       {"nmosUnicastDns", "2"}}
                      .dump());
    }

    // The rows of a unit's `NmosDeviceStream` by their name: name to instance.
    static std::map<std::string, std::string> StreamRows(LabUnit& unit)
    {
        std::map<std::string, std::string> rows;
        const std::string out = unit.Ctl({"list", "nmosdevicestreamName.%"}).out;
        const std::string label = "nmosdevicestreamName";
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            const std::string line = out.substr(at, end - at);
            const size_t eq = line.find('=');
            if (line.rfind(label, 0) == 0 && eq != std::string::npos)
                rows[line.substr(eq + 1)] = line.substr(label.size(), eq - label.size());
            at = end + 1;
        }
        return rows;
    }
    // The instance of the row whose name ends with suffix ("" while none).
    static std::string Row(LabUnit& unit, const std::string& suffix)
    {
        for (const auto& row : StreamRows(unit))
            if (row.first.size() > suffix.size() &&
                row.first.compare(row.first.size() - suffix.size(), suffix.size(), suffix) == 0)
                return row.second;
        return "";
    }
    // A node's Connection API resource as its host sees it (null on failure).
    json Api(LabUnit& unit, const std::string& path)
    {
        const auto r = ServerTest::RunTool(
            lab.In(unit.Host(), {"/usr/bin/curl", "-sSf", "--max-time", "10",
                                 "http://" + lab.Address(unit.Host()) + ":8181" + path}),
            dir, 20000);
        return r.status == 0 ? json::parse(r.out, nullptr, false) : json();
    }
    // The id of a node's resource of that label in a Node API list.
    std::string Id(LabUnit& unit, const std::string& list, const std::string& label)
    {
        std::string id;
        WaitFor(
            [&] {
                const json all = Api(unit, "/x-nmos/node/v1.3/" + list + "/");
                for (const auto& item : all.is_array() ? all : json::array())
                    if (item.is_object() && item.value("label", "") == label)
                        id = item.value("id", "");
                return !id.empty();
            },
            LIMIT_MS);
        return id;
    }

    // The transmitter's port is its "eth0" too.
    void PeerPortIsEth0()
    {
        std::string out;
        for (const Sys::Argv& step : {Sys::Argv{"ip", "link", "set", "peer", "down"},
                                      Sys::Argv{"ip", "link", "set", "peer", "name", "eth0"},
                                      Sys::Argv{"ip", "link", "set", "eth0", "up"}})
            ASSERT_EQ(TestSupport::RunPeer(lab.In("peer", step), out, true), 0) << out;
    }

    // The receiver lists the transmitter with its JPEG XS and H.26x streams
    // (the instances of their rows); the transmitter lists the receiver as a
    // receiving unit.
    void ExpectListed(LabUnit& receiver, LabUnit& transmitter, std::string& jxs, std::string& h26x)
    {
        EXPECT_TRUE(WaitFor([&] { return !(jxs = Row(receiver, "-JXS")).empty() && !(h26x = Row(receiver, "-H.26x")).empty(); },
                            LIMIT_MS))
            << receiver.Ctl({"list", "nmosdevice%"}).out << receiver.Text();
        ASSERT_FALSE(jxs.empty());
        ASSERT_FALSE(h26x.empty());
        EXPECT_NE(receiver.Ctl({"list", "nmosdeviceIp.%"}).out.find("=" + lab.Address("peer")), std::string::npos);
        EXPECT_TRUE(WaitFor([&] { return transmitter.Ctl({"list", "nmosdeviceMode.%"}).out.find("=1\n") != std::string::npos; },
                            LIMIT_MS))
            << transmitter.Ctl({"list", "nmosdevice%"}).out;
        EXPECT_NE(transmitter.Ctl({"list", "nmosdeviceIp.%"}).out.find("=" + lab.Address("unit")), std::string::npos);
    }

    // Connected to the JPEG XS stream of row jxs: the receiver takes the
    // sender's legs and its receiver names the sender.
    void ExpectJxsConnection(LabUnit& receiver, LabUnit& transmitter, const std::string& jxs)
    {
        const std::string videoReceiver = Id(receiver, "receivers", "Video_receiver.1");
        const std::string jxsSender = Id(transmitter, "senders", "Video_sender.1");
        ASSERT_FALSE(videoReceiver.empty());
        ASSERT_FALSE(jxsSender.empty());
        const json legs = Api(transmitter, "/x-nmos/connection/v1.1/single/senders/" + jxsSender + "/active")["transport_params"];
        ASSERT_TRUE(legs.is_array() && legs.size() == 2) << legs.dump();
        ASSERT_TRUE(receiver.Set("nmosdevicestreamConnect" + jxs + "=1"));
        EXPECT_TRUE(receiver.WaitValue("nmosdevicestreamStatus" + jxs, "1", LIMIT_MS)) << receiver.Text();
        EXPECT_TRUE(receiver.WaitValue("nmosLastConnectId.0", jxs, LIMIT_MS));
        EXPECT_TRUE(receiver.WaitValue("inputselectionIpGroup.0", "1", LIMIT_MS));
        EXPECT_TRUE(receiver.WaitValue("ipmxinputIpAddress.1.1.1.1", legs[0]["destination_ip"].get<std::string>(), LIMIT_MS));
        EXPECT_TRUE(receiver.WaitValue("ipmxinputPort.1.1.1.1", std::to_string(legs[0]["destination_port"].get<int>()),
                                       LIMIT_MS));
        EXPECT_TRUE(
            receiver.WaitValue("ipmxinputIpAddress.1.2.1.1", legs[1]["destination_ip"].get<std::string>(), LIMIT_MS));
        const json active = Api(receiver, "/x-nmos/connection/v1.1/single/receivers/" + videoReceiver + "/active");
        EXPECT_EQ(active["sender_id"], jxsSender) << active.dump() << "\n" << receiver.Text();
        EXPECT_EQ(active["master_enable"], true);
    }

    // Every response of a node's Node and Connection APIs against the
    // published schemas (as its host sees them): "" when all are valid.
    std::string SchemaProblems(LabUnit& unit)
    {
        const auto r = ServerTest::RunTool(
            lab.In(unit.Host(), {"/usr/bin/python3", std::string(QRL_SOURCE_DIR) + "/tests/nmos/nmos_schema_check.py",
                                 NmosTest::Registry::Schemas(), "http://" + lab.Address(unit.Host()) + ":8181"}),
            dir, 120000);
        return r.status == 0 && r.out.find(" 0 problems") != std::string::npos ? "" : r.out + r.err;
    }
    // The registrations the registry refused or found invalid.
    static std::string InvalidRegistrations(const NmosTest::Registry& registry)
    {
        std::string out;
        for (const auto& post : registry.Requests("POST", "/x-nmos/registration/v1.3/resource"))
            if (!post["errors"].empty() || post["status"].get<int>() >= 300)
                out += post.dump() + "\n";
        return out;
    }

    NetnsLab lab{{"unit", "peer"}};
    std::string dir;
};

TEST_F(NmosUnitsLabTest, AReceiverConnectsToTheTransmittersStreamsThroughTheRegistry)
{
    ASSERT_NO_FATAL_FAILURE(PeerPortIsEth0());

    // The registry listens in the receiver's host.
    NetnsLab::Inside inside(lab, "unit");
    ASSERT_TRUE(inside.Entered());
    NmosTest::Registry registry;
    ASSERT_NO_FATAL_FAILURE(registry.Start(0, "0.0.0.0"));

    LabUnit transmitter(lab, "peer", dir);
    Configure(transmitter, registry.Port());
    transmitter.DebugLog({"qrl.nmos.controller", "qrl.vcuAvcHevcEncoder"}); // private control, new GOP
    ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
    LabUnit receiver(lab, "unit", dir);
    Configure(receiver, registry.Port());
    ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));

    std::string jxs, h26x;
    ASSERT_NO_FATAL_FAILURE(ExpectListed(receiver, transmitter, jxs, h26x));
    ASSERT_NO_FATAL_FAILURE(ExpectJxsConnection(receiver, transmitter, jxs));

    // The H.26x stream: IP group 2, and the transmitter's running H.26x
    // encoder starts a new group of pictures when the receiver asks for one.
    ASSERT_TRUE(transmitter.Set("videoencodeState.2=1"));
    ASSERT_TRUE(receiver.Set("nmosdevicestreamConnect" + h26x + "=1"));
    EXPECT_TRUE(receiver.WaitValue("nmosdevicestreamStatus" + h26x, "1", LIMIT_MS)) << receiver.Text();
    EXPECT_TRUE(receiver.WaitValue("inputselectionIpGroup.0", "2", LIMIT_MS));
    EXPECT_TRUE(receiver.WaitValue("nmosdevicestreamStatus" + jxs, "2", LIMIT_MS));
    EXPECT_TRUE(receiver.WaitValue("nmosLastConnectId.0", h26x, LIMIT_MS));
    EXPECT_TRUE(WaitFor([&] { return transmitter.Text().find("HandlePrivateCtl message = ReStartVcuGop") != std::string::npos; },
                        LIMIT_MS))
        << transmitter.Text();
    EXPECT_TRUE(WaitFor([&] { return transmitter.Text().find("Restart gop countIndex 0") != std::string::npos; }, LIMIT_MS))
        << transmitter.Text();

    // After a restart the receiver resumes the last connection by itself
    // (the node keeps no activation over a restart).
    const std::string h26xReceiver = Id(receiver, "receivers", "Video_receiver.2");
    receiver.ExpectCleanStop();
    ASSERT_NO_FATAL_FAILURE(receiver.Run());
    EXPECT_TRUE(receiver.WaitValue("nmosdevicestreamStatus" + h26x, "1", LIMIT_MS)) << receiver.Text();
    EXPECT_TRUE(WaitFor(
        [&] {
            return Api(receiver, "/x-nmos/connection/v1.1/single/receivers/" + h26xReceiver + "/active")
                       .value("master_enable", false);
        },
        LIMIT_MS))
        << receiver.Text();
    EXPECT_TRUE(WaitFor(
        [&] { return receiver.Get("nmosLastConnectId.0") == h26x && receiver.Get("nmosdevicestreamStatus" + h26x) == "1"; },
        LIMIT_MS));
    // The resumed connection asks for a new group of pictures again, and the
    // transmitter takes it, also when the request came before the
    // transmitter knew the restarted receiver again (it is posted again then).
    const auto requests = [&] {
        const std::string text = transmitter.Text();
        size_t n = 0;
        for (size_t at = text.find("HandlePrivateCtl message = ReStartVcuGop"); at != std::string::npos;
             at = text.find("HandlePrivateCtl message = ReStartVcuGop", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return requests() >= 2; }, LIMIT_MS)) << transmitter.Text();

    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

// Automatic registration, no registry: the two units find each other's
// nodes by multicast DNS, list each other's streams and connect as they do
// through a registry.
TEST_F(NmosUnitsLabTest, AReceiverConnectsToTheTransmittersStreamsPeerToPeer)
{
    ASSERT_NO_FATAL_FAILURE(PeerPortIsEth0());
    LabUnit transmitter(lab, "peer", dir);
    transmitter.OnLink();
    Name(transmitter);
    ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
    LabUnit receiver(lab, "unit", dir);
    receiver.OnLink();
    Name(receiver);
    ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));
    for (LabUnit* unit : {&transmitter, &receiver}) {
        EXPECT_EQ(unit->Get("nmosRegistrationMode.0"), "1"); // automatic
        EXPECT_EQ(unit->Get("nmosMulticastDns.0"), "1");
    }

    std::string jxs, h26x;
    ASSERT_NO_FATAL_FAILURE(ExpectListed(receiver, transmitter, jxs, h26x));
    // The transmitter mirrors the receiver's video receivers.
    EXPECT_TRUE(WaitFor(
        [&] {
            return !Row(transmitter, "-JXS").empty() &&
                   transmitter.Ctl({"list", "nmosdevicestreamUnicastIp.%"}).out.find("=" + lab.Address("unit")) !=
                       std::string::npos;
        },
        LIMIT_MS))
        << transmitter.Ctl({"list", "nmosdevicestream%"}).out;
    ASSERT_NO_FATAL_FAILURE(ExpectJxsConnection(receiver, transmitter, jxs));

    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

// Automatic registration with multicast DNS off: the registry is the one
// the unicast DNS server of the board's resolv.conf names (a stdlib DNS
// server on the peer host answering PTR, SRV, TXT and A), and the node
// registers there and unregisters when the server stops.
TEST_F(NmosUnitsLabTest, TheNodeRegistersWhereTheUnicastDnsServerPoints)
{
    NmosTest::Registry registry;
    {
        NetnsLab::Inside inside(lab, "peer");
        ASSERT_TRUE(inside.Entered());
        ASSERT_NO_FATAL_FAILURE(registry.Start(0, lab.Address("peer")));
    }
    const std::string dnsLog = dir + "/dns.log";
    lab.Start("peer",
              {DnsSdPeers::Python(), DnsSdPeers::Script("dns_responder.py"), lab.Address("peer"), "lab.example",
               "_nmos-register._tcp", "registry-u", "registry-host", lab.Address("peer"),
               std::to_string(registry.Port()), "api_proto=http,api_ver=v1.3,pri=5"},
              dnsLog);
    ASSERT_TRUE(DnsSdPeers::Logged(dnsLog, "READY")) << DnsSdPeers::ReadFile(dnsLog);

    LabUnit unit(lab, "unit", dir);
    unit.OnLink();
    unit.File("/etc/resolv.conf", "nameserver " + lab.Address("peer") + "\nsearch lab.example\n");
    unit.File("/var/config/save/Nmos.0", json{{"nmosRegistrationMode", "1"},
                                              {"nmosMulticastDns", "2"},
                                              {"nmosUnicastDns", "1"},
                                              {"nmosUnicastDomain", "auto"}}
                                             .dump());
    ASSERT_NO_FATAL_FAILURE(unit.Start("rx", "1"));

    const std::string resource = "/x-nmos/registration/v1.3/resource";
    auto inPeer = [&](const std::function<json()>& read) {
        NetnsLab::Inside inside(lab, "peer");
        return read();
    };
    const auto nodes = [&] { return inPeer([&] { return registry.Query("nodes"); }); };
    EXPECT_TRUE(WaitFor([&] { return nodes().size() == 1; }, LIMIT_MS))
        << DnsSdPeers::ReadFile(dnsLog) << unit.Text();
    EXPECT_NE(DnsSdPeers::ReadFile(dnsLog).find("QUERY _nmos-register._tcp.lab.example PTR"), std::string::npos)
        << DnsSdPeers::ReadFile(dnsLog);
    const json node = nodes().empty() ? json() : nodes()[0];
    EXPECT_EQ(node["api"]["endpoints"][0]["host"], lab.Address("unit")) << node.dump();
    EXPECT_TRUE(WaitFor([&] { return inPeer([&] { return registry.Query("receivers"); }).size() == 6; }, LIMIT_MS));

    unit.ExpectCleanStop();
    EXPECT_TRUE(WaitFor([&] { return !inPeer([&] { return registry.Requests("DELETE", resource); }).empty(); },
                        LIMIT_MS));
}

// The running node is advertised on the link (a zeroconf browser on the
// peer host finds it with its port and TXT records) until `nmosStartup` 2
// stops it, again once started, and no more once `nmosMulticastDns` is 2.
TEST_F(NmosUnitsLabTest, TheRunningNodeIsAdvertisedUntilItStopsOrMulticastDnsIsOff)
{
    const std::string missing = DnsSdPeers::ZeroconfMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string added = "._nmos-node._tcp.local. " + lab.Address("unit") +
                              " 8181 api_auth=false,api_proto=http,api_ver=v1.3";
    int browsers = 0;
    // A new browser (it asks at once): whether it finds the node.
    const auto found = [&] {
        const std::string log = dir + "/browse" + std::to_string(++browsers) + ".log";
        lab.Start("peer", {DnsSdPeers::Python(), DnsSdPeers::Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"},
                  log);
        EXPECT_TRUE(DnsSdPeers::Logged(log, "BROWSING")) << DnsSdPeers::ReadFile(log);
        return DnsSdPeers::Logged(log, added, 5000);
    };
    LabUnit unit(lab, "unit", dir);
    unit.OnLink();
    ASSERT_NO_FATAL_FAILURE(unit.Start("rx", "1"));
    // The node's library log: "started" and "stopped" once each start and stop.
    const auto lines = [&](const std::string& what) {
        const std::string text = ServerTest::ReadFile(unit.root + "/var/log/server/nmos.log");
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Settled: started as often as stopped, plus one.
    const auto settled = [&] { return WaitFor([&] { return lines(" started\n") == lines(" stopped\n") + 1; }, LIMIT_MS); };

    ASSERT_TRUE(settled());
    EXPECT_TRUE(WaitFor(found, LIMIT_MS)) << unit.Text();
    const size_t stops = lines(" stopped\n");
    ASSERT_TRUE(unit.Set("nmosStartup.0=2"));
    ASSERT_TRUE(WaitFor([&] { return lines(" stopped\n") > stops; }, LIMIT_MS));
    EXPECT_FALSE(found());
    ASSERT_TRUE(unit.Set("nmosStartup.0=1"));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(WaitFor(found, LIMIT_MS));
    const size_t starts = lines(" started\n");
    ASSERT_TRUE(unit.Set("nmosMulticastDns.0=2")); // the node is registered again
    ASSERT_TRUE(WaitFor([&] { return lines(" started\n") > starts; }, LIMIT_MS));
    EXPECT_FALSE(found());
    unit.ExpectCleanStop();
}

// A destination changed on the unit itself, not through IS-05 (a client
// sets the IPMX row): the sender's active and staged parameters, its
// transport file and the registry's copy show it at once, and a receiver
// that connects afterwards joins the new group; the same for a receiver's
// own address. Every resource stays valid.
TEST_F(NmosUnitsLabTest, ALocalLegChangeReachesTheConnectionApiTheRegistryAndThePeer)
{
    ASSERT_NO_FATAL_FAILURE(PeerPortIsEth0());
    NetnsLab::Inside inside(lab, "unit");
    ASSERT_TRUE(inside.Entered());
    NmosTest::Registry registry;
    ASSERT_NO_FATAL_FAILURE(registry.Start(0, "0.0.0.0"));

    LabUnit transmitter(lab, "peer", dir);
    Configure(transmitter, registry.Port());
    ASSERT_NO_FATAL_FAILURE(transmitter.Start("tx", "2"));
    LabUnit receiver(lab, "unit", dir);
    Configure(receiver, registry.Port());
    ASSERT_NO_FATAL_FAILURE(receiver.Start("rx", "1"));
    std::string jxs, h26x;
    ASSERT_NO_FATAL_FAILURE(ExpectListed(receiver, transmitter, jxs, h26x));

    const std::string sender = Id(transmitter, "senders", "Video_sender.1");
    ASSERT_FALSE(sender.empty());
    const std::string single = "/x-nmos/connection/v1.1/single/senders/" + sender + "/";
    const json before = registry.Query("senders/" + sender);
    ASSERT_TRUE(before.is_object()) << before.dump();
    ASSERT_EQ(transmitter.Ctl({"set", "ipmxoutputDestinationIpAddress.1.1.1.1=239.50.0.2",
                               "ipmxoutputDestinationPort.1.1.1.1=9100"})
                  .status,
              0);
    for (const char* what : {"active", "staged"}) {
        EXPECT_TRUE(WaitFor(
            [&] {
                const json legs = Api(transmitter, single + what).value("transport_params", json());
                return legs.is_array() && legs.size() == 2 && legs[0].value("destination_ip", "") == "239.50.0.2" &&
                       legs[0].value("destination_port", 0) == 9100;
            },
            LIMIT_MS))
            << what << " " << Api(transmitter, single + what).dump();
    }
    const auto transportFile = [&] {
        const auto r = ServerTest::RunTool(
            lab.In("peer", {"/usr/bin/curl", "-sSf", "--max-time", "10",
                            "http://" + lab.Address("peer") + ":8181" + single + "transportfile"}),
            dir, 20000);
        return r.out;
    };
    EXPECT_TRUE(WaitFor([&] { return transportFile().find("m=video 9100 ") != std::string::npos; }, LIMIT_MS))
        << transportFile();
    EXPECT_NE(transportFile().find("c=IN IP4 239.50.0.2/"), std::string::npos) << transportFile();
    // The registry's copy: the destination tag, a newer version.
    json now;
    EXPECT_TRUE(WaitFor(
        [&] {
            now = registry.Query("senders/" + sender);
            return now.is_object() && now.value("/tags/streamDstIpAddress"_json_pointer, json()) == json({"239.50.0.2"});
        },
        LIMIT_MS))
        << now.dump();
    EXPECT_NE(now.value("version", ""), before.value("version", ""));

    // The receiver connects afterwards: it joins the new group.
    ASSERT_TRUE(receiver.Set("nmosdevicestreamConnect" + jxs + "=1"));
    EXPECT_TRUE(receiver.WaitValue("nmosdevicestreamStatus" + jxs, "1", LIMIT_MS)) << receiver.Text();
    EXPECT_TRUE(receiver.WaitValue("ipmxinputIpAddress.1.1.1.1", "239.50.0.2", LIMIT_MS))
        << receiver.Get("ipmxinputIpAddress.1.1.1.1");
    EXPECT_TRUE(receiver.WaitValue("ipmxinputPort.1.1.1.1", "9100", LIMIT_MS));

    // A receiver's own address, changed on the unit.
    const std::string audio = Id(receiver, "receivers", "Audio_receiver.1");
    ASSERT_FALSE(audio.empty());
    ASSERT_EQ(receiver.Ctl({"set", "ipmxinputIpAddress.1.1.2.1=239.60.0.1", "ipmxinputPort.1.1.2.1=9200"}).status, 0);
    const std::string receiverSingle = "/x-nmos/connection/v1.1/single/receivers/" + audio + "/";
    for (const char* what : {"active", "staged"}) {
        EXPECT_TRUE(WaitFor(
            [&] {
                const json legs = Api(receiver, receiverSingle + what).value("transport_params", json());
                return legs.is_array() && legs.size() == 2 && legs[0].value("multicast_ip", "") == "239.60.0.1" &&
                       legs[0].value("destination_port", 0) == 9200;
            },
            LIMIT_MS))
            << what << " " << Api(receiver, receiverSingle + what).dump();
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            const json copy = registry.Query("receivers/" + audio);
            return copy.is_object() &&
                   copy.value("/tags/streamDstIpAddress"_json_pointer, json()) == json({"239.60.0.1"});
        },
        LIMIT_MS));

    EXPECT_EQ(SchemaProblems(transmitter), "");
    EXPECT_EQ(SchemaProblems(receiver), "");
    EXPECT_EQ(InvalidRegistrations(registry), "");
    receiver.ExpectCleanStop();
    transmitter.ExpectCleanStop();
}

} // namespace
