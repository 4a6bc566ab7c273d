// The node's use of DNS-SD: its advertisement and its choice among the
// registries that zeroconf announces in the lab.

#include "nmos/NmosConfigurator.h"
#include "nmos/NmosDiscovery.h"

#include "DnsSdPeers.h"
#include "../RegistryFixture.h"

#include "../../support/NetnsLab.h"
#include "../../support/TempRoot.h"
#include "../../support/WaitFor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

using Nmos::NmosDiscovery;
using TestSupport::NetnsLab;
using TestSupport::WaitFor;

using namespace DnsSdPeers;

TEST(NmosDiscoveryTest, ResolvConfGivesTheUnicastDomainAndIpv4NameServers)
{
    struct Case {
        const char* text;
        const char* domain;
        std::vector<std::string> servers;
    };
    const std::vector<Case> cases{
        {"nameserver 192.0.2.53\nsearch lab.example other.example\n", "lab.example", {"192.0.2.53"}},
        {"search s.example\ndomain d.example\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n", "d.example", {"10.0.0.1", "10.0.0.2"}},
        {"# comment\nnameserver ::1\nnameserver not-an-address\nnameserver\n", "", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        const NmosDiscovery::Resolver r = NmosDiscovery::ParseResolvConf(c.text);
        EXPECT_EQ(c.domain, r.domain) << c.text;
        EXPECT_EQ(c.servers, r.servers) << c.text;
    }
}

class NmosDiscoveryLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = ZeroconfMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (!m_Lab.Ready())
            GTEST_SKIP() << m_Lab.SkipReason();
    }
    Nmos::GeneralConfig_t Config() const
    {
        Nmos::GeneralConfig_t c;
        c.hostName = "qrl-unit";
        c.nodeName = "qrl-node";
        c.httpPort = 8181;
        c.unicastDns = false;
        c.nics.push_back({"eth0", "eth0", ZQ::CMacAddress(), ZQ::CIpAddress(m_Lab.Address("unit"))});
        return c;
    }
    // The node of the configuration with its device, started.
    void StartNode(Nmos::NmosConfigurator& node) const
    {
        node.SetGeneralConfig(Config());
        Nmos::Device_t device;
        device.device = device.label = "qrl-node";
        node.UpdateDevice(Nmos::UPDATE_ADD, device, false);
        node.StartNmos();
    }
    pid_t Registry(const std::string& name, const std::string& pri, const std::string& stop)
    {
        return Announce("_nmos-register._tcp", name, pri == "20" ? "3220" : "3210", "api_ver=v1.3,pri=" + pri, stop);
    }
    pid_t Announce(const std::string& type, const std::string& name, const std::string& port, const std::string& txt,
                   const std::string& stop)
    {
        const std::string log = m_Root.Dir() + "/" + name + ".log";
        const pid_t pid = m_Lab.Start(
            "peer", {Python(), Script("zeroconf_peer.py"), "register", type, name, m_Lab.Address("peer"), port, txt, stop},
            log);
        EXPECT_TRUE(Logged(log, "REGISTERED")) << ReadFile(log);
        return pid;
    }

    // The ways a registry in use stops answering the node.
    enum Way { ANSWERS_5XX, STALLS, LEAVES_DNS_SD };
    // Three registries with pri 10, 20 and 30, run by scripts/nmos-registry
    // on the unit's loopback and announced there by zeroconf: the node is
    // registered with the pri 10 one; when that one stops the first way,
    // with the pri 20 one; when that one stops the second way, with the
    // pri 30 one; and once the first two answer again and the last one
    // answers 5xx, with the pri 10 one again (the start of the list).
    void MovesDownTheRegistriesAndBack(const std::string& name, Way first, Way second)
    {
        const std::string missing = NmosTest::Registry::Missing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        const std::string post = "/x-nmos/registration/v1.3/resource";
        const std::string health = "/x-nmos/registration/v1.3/health/nodes/";
        auto stopFile = [&](int i) { return m_Root.Dir() + "/stop-" + name + "-" + std::to_string(i); };
        for (int i = 0; i < 3; ++i) {
            const std::string service = "registry-" + name + "-" + std::to_string(i);
            const std::string log = m_Root.Dir() + "/" + service + ".log";
            m_Lab.Start("peer",
                        {Python(), Script("zeroconf_peer.py"), "register", "_nmos-register._tcp", service, "127.0.0.1",
                         std::to_string(3210 + 10 * i), "api_proto=http,api_ver=v1.3,pri=" + std::to_string(10 + 10 * i),
                         stopFile(i)},
                        log);
            EXPECT_TRUE(Logged(log, "REGISTERED")) << ReadFile(log);
        }
        EXPECT_TRUE(m_Lab.RunInUnit([&] {
            NmosTest::Registry registries[3];
            for (int i = 0; i < 3; ++i)
                registries[i].Start(3210 + 10 * i);
            auto url = [&](int i) { return registries[i].Url(); };
            auto stop = [&](int i, Way way) {
                if (way == ANSWERS_5XX)
                    registries[i].Fail(500, -1);
                else if (way == STALLS)
                    registries[i].Fail(0, -1);
                else
                    std::ofstream(stopFile(i)).put('\n');
            };
            auto resume = [&](int i) { registries[i].Fail(0, 0); };
            // The requests to path that the registry answered with a 2xx.
            auto answered = [&](int i, const std::string& path) {
                size_t n = 0;
                for (const auto& r : registries[i].Requests("POST", path))
                    n += r["status"].get<int>() / 100 == 2;
                return n;
            };
            Nmos::NmosConfigurator node;
            // In use: the node has registered there since posts requests to
            // the registration resource and sends its heartbeats.
            auto inUse = [&](int i, size_t posts) {
                EXPECT_TRUE(WaitFor([&] { return node.GetRegistry() == url(i); }, 40000))
                    << "in use: " << node.GetRegistry() << ", expected " << url(i);
                EXPECT_TRUE(WaitFor([&] { return answered(i, post) >= posts + 2; })) << registries[i].Log().dump();
                const size_t beats = answered(i, health);
                EXPECT_TRUE(WaitFor([&] { return answered(i, health) > beats; })) << registries[i].Log().dump();
            };
            StartNode(node);
            inUse(0, 0);
            stop(0, first);
            inUse(1, 0);
            stop(1, second);
            inUse(2, 0);

            const size_t posts = answered(0, post);
            resume(0);
            resume(1); // (a registry gone from DNS-SD stays gone)
            stop(2, ANSWERS_5XX);
            inUse(0, posts);
            node.StopNmos();
            for (int i = 0; i < 3; ++i)
                registries[i].Fail(0, 0); // no stalled request left behind
        }));
        for (int i = 0; i < 3; ++i)
            std::ofstream(stopFile(i)).put('\n');
    }

    NetnsLab m_Lab;
    TestSupport::TempRoot m_Root;
};

// The node is advertised while discovery runs, and withdrawn at Stop; with
// multicast DNS off nothing is advertised.
TEST_F(NmosDiscoveryLabTest, TheNodeIsAdvertisedWithItsPortAndTxtRecordsUntilStopped)
{
    const std::string log = m_Root.Dir() + "/browse.log";
    m_Lab.Start("peer", {Python(), Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"}, log);
    ASSERT_TRUE(Logged(log, "BROWSING")) << ReadFile(log);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosDiscovery discovery;
        Nmos::GeneralConfig_t off = Config();
        off.multicastDns = false;
        EXPECT_FALSE(discovery.Start(off)); // neither multicast nor unicast DNS
        ASSERT_TRUE(discovery.Start(Config()));
        EXPECT_TRUE(Logged(log, "ADD qrl-node._nmos-node._tcp.local. 192.0.2.10 8181 "
                                "api_auth=false,api_proto=http,api_ver=v1.3"))
            << ReadFile(log);
        discovery.Stop();
        EXPECT_TRUE(Logged(log, "REMOVE qrl-node._nmos-node._tcp.local.")) << ReadFile(log);
    }));
}

// Two registries with pri 10 and 20: the pri 10 one; when it fails or goes,
// the other one.
TEST_F(NmosDiscoveryLabTest, TheRegistryWithTheLowestPriorityIsChosenAndTheOtherTakesOver)
{
    const std::string stopA = m_Root.Dir() + "/stop-a";
    Registry("registry-a", "10", stopA);
    Registry("registry-b", "20", m_Root.Dir() + "/stop-b");
    Registry("registry-c", "high", m_Root.Dir() + "/stop-c");
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosDiscovery discovery;
        ASSERT_TRUE(discovery.Start(Config()));
        ASSERT_TRUE(WaitFor([&] { return discovery.Registries().size() == 3; }));
        const std::vector<NmosDiscovery::Registry> all = discovery.Registries();
        EXPECT_EQ("registry-a.local", all[0].key);
        EXPECT_EQ("registry-b.local", all[1].key);
        EXPECT_EQ(-1, all[2].priority); // "high" is no priority: last

        NmosDiscovery::Registry chosen;
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ("registry-a.local", chosen.key);
        EXPECT_EQ("192.0.2.20", chosen.address);
        EXPECT_EQ(3210, chosen.port);

        discovery.RegistryFailed("registry-a.local");
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ("registry-b.local", chosen.key);
        EXPECT_EQ(3220, chosen.port);

        discovery.Start(Config()); // restarted: failures forgotten
        ASSERT_TRUE(WaitFor([&] { return discovery.Registries().size() == 3; }));
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ("registry-a.local", chosen.key);
        std::ofstream(stopA).put('\n');
        ASSERT_TRUE(WaitFor([&] { return discovery.Registries().size() == 2; }));
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ("registry-b.local", chosen.key);

    }));
}

// Registries whose TXT records offer another protocol or no v1.3 API are
// never chosen, however low their priority.
TEST_F(NmosDiscoveryLabTest, RegistriesWithoutHttpOrV13AreSkipped)
{
    const std::string stop = m_Root.Dir() + "/stop";
    Announce("_nmos-register._tcp", "registry-https", "3201", "api_proto=https,api_ver=v1.3,pri=1", stop);
    Announce("_nmos-register._tcp", "registry-old", "3202", "api_proto=http,api_ver=v1.2,pri=2", stop);
    Announce("_nmos-register._tcp", "registry-v13x", "3203", "api_proto=http,api_ver=v1.30,pri=3", stop);
    Announce("_nmos-register._tcp", "registry-good", "3204", "api_proto=http,api_ver=v1.3,pri=40", stop);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosDiscovery discovery;
        ASSERT_TRUE(discovery.Start(Config()));
        ASSERT_TRUE(WaitFor([&] { return !discovery.Registries().empty(); }));
        // No other one is listed once every announcement has been resolved.
        EXPECT_FALSE(WaitFor([&] { return discovery.Registries().size() > 1; }, 3000));
        const std::vector<NmosDiscovery::Registry> all = discovery.Registries();
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ("registry-good.local", all[0].key);
        NmosDiscovery::Registry chosen;
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ(3204, chosen.port);
    }));
}

// The running node: advertised from StartNmos to StopNmos; after a
// restart with multicast DNS off not at all, while the configuration names
// its interface.
TEST_F(NmosDiscoveryLabTest, TheNodeIsAdvertisedWhileStartedAndNotWithMulticastDnsOff)
{
    const std::string log = m_Root.Dir() + "/browse.log";
    m_Lab.Start("peer", {Python(), Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"}, log);
    ASSERT_TRUE(Logged(log, "BROWSING")) << ReadFile(log);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        Nmos::NmosConfigurator node;
        node.SetGeneralConfig(Config());
        node.StartNmos();
        EXPECT_TRUE(Logged(log, "ADD qrl-node._nmos-node._tcp.local. 192.0.2.10 8181 "
                                "api_auth=false,api_proto=http,api_ver=v1.3"))
            << ReadFile(log);
        node.StopNmos();
        EXPECT_TRUE(Logged(log, "REMOVE qrl-node._nmos-node._tcp.local.")) << ReadFile(log);

        Nmos::GeneralConfig_t off = Config();
        off.multicastDns = false;
        off.nodeName = "qrl-silent";
        node.SetGeneralConfig(off);
        node.StartNmos();
        const std::string fresh = m_Root.Dir() + "/fresh.log"; // a new browser asks at once
        // Started from this forked scenario, so stopped by it too: the lab's
        // own end runs in the test's process, which does not know it.
        const pid_t browser =
            m_Lab.Start("peer", {Python(), Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"}, fresh);
        EXPECT_TRUE(Logged(fresh, "BROWSING")) << ReadFile(fresh);
        EXPECT_FALSE(Logged(fresh, "ADD", 3000)) << ReadFile(fresh);
        m_Lab.Stop(browser);
        node.StopNmos();
    }));
    EXPECT_EQ(std::string::npos, ReadFile(log).find("qrl-silent")) << ReadFile(log);
}

// Unicast DNS-SD: with multicast DNS off, the registry comes from the name
// server and domain of the root's resolv.conf.
TEST_F(NmosDiscoveryLabTest, ARegistryIsFoundThroughTheUnicastDomainOfResolvConf)
{
    const std::string log = m_Root.Dir() + "/dns.log";
    m_Lab.Start("peer",
                {Python(), Script("dns_responder.py"), m_Lab.Address("peer"), "lab.example", "_nmos-register._tcp",
                 "registry-u", "registry-host", m_Lab.Address("peer"), "3230", "api_proto=http,api_ver=v1.3,pri=5"},
                log);
    ASSERT_TRUE(Logged(log, "READY")) << ReadFile(log);
    m_Root.Write("/etc/resolv.conf", "nameserver " + m_Lab.Address("peer") + "\nsearch lab.example\n");
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosDiscovery discovery;
        Nmos::GeneralConfig_t config = Config();
        config.multicastDns = false;
        config.unicastDns = true;
        config.unicastDomain = "auto";
        ASSERT_TRUE(discovery.Start(config));
        ASSERT_TRUE(WaitFor([&] { return discovery.Registries().size() == 1; })) << ReadFile(log);
        NmosDiscovery::Registry chosen;
        ASSERT_TRUE(discovery.ChooseRegistry(chosen));
        EXPECT_EQ("192.0.2.20", chosen.address);
        EXPECT_EQ(3230, chosen.port);
        EXPECT_EQ(5, chosen.priority);
    }));
}

// What is handed on to the registration: the best registry as it comes,
// the next one after a failure, none when all are gone.
TEST_F(NmosDiscoveryLabTest, TheChoiceIsHandedOnAsRegistriesComeGoAndFail)
{
    const std::string stopA = m_Root.Dir() + "/stop-a", stopB = m_Root.Dir() + "/stop-b";
    Registry("registry-a", "10", stopA);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        std::mutex lock;
        std::vector<std::string> handed;
        auto last = [&] {
            std::lock_guard<std::mutex> hold(lock);
            return handed.empty() ? std::string("(nothing)") : handed.back();
        };
        NmosDiscovery discovery([&](const std::string& url) {
            std::lock_guard<std::mutex> hold(lock);
            handed.push_back(url);
        });
        ASSERT_TRUE(discovery.Start(Config()));
        ASSERT_TRUE(WaitFor([&] { return last() == "http://192.0.2.20:3210"; })) << last();
        Registry("registry-b", "20", stopB);
        ASSERT_TRUE(WaitFor([&] { return discovery.Registries().size() == 2; }));

        discovery.ChosenRegistryFailed("http://192.0.2.99:1"); // not the chosen one
        discovery.ChosenRegistryFailed("http://192.0.2.20:3210");
        ASSERT_TRUE(WaitFor([&] { return last() == "http://192.0.2.20:3220"; })) << last();
        std::ofstream(stopB).put('\n');
        ASSERT_TRUE(WaitFor([&] { return last() == "http://192.0.2.20:3210"; })) << last();
        std::ofstream(stopA).put('\n');
        ASSERT_TRUE(WaitFor([&] { return last() == ""; })) << last();
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ((std::vector<std::string>{"http://192.0.2.20:3210", "http://192.0.2.20:3220",
                                            "http://192.0.2.20:3210", ""}),
                  handed);
    }));
}

// The other nodes of the link are kept for peer-to-peer discovery; the
// node's own advertisement is not among them.
TEST_F(NmosDiscoveryLabTest, TheOtherNodesOfTheLinkAreKeptWithoutItself)
{
    const std::string stop = m_Root.Dir() + "/stop-node";
    Announce("_nmos-node._tcp", "peer-node", "8282", "api_proto=http,api_ver=v1.3,api_auth=false", stop);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosDiscovery discovery;
        ASSERT_TRUE(discovery.Start(Config()));
        ASSERT_TRUE(WaitFor([&] { return discovery.Nodes().size() == 1; }));
        const NmosDiscovery::Node node = discovery.Nodes().front();
        EXPECT_EQ("peer-node.local", node.key);
        EXPECT_EQ("192.0.2.20", node.address);
        EXPECT_EQ(8282, node.port);
        EXPECT_EQ("v1.3", node.apiVersions);
        std::ofstream(stop).put('\n');
        ASSERT_TRUE(WaitFor([&] { return discovery.Nodes().empty(); }));
    }));
}

// The running node in automatic mode registers with the registry DNS-SD
// finds, the lowest "pri" first; when that registry stops answering, with
// the other one. (The registries listen on the unit's loopback; zeroconf
// announces them there.)
TEST_F(NmosDiscoveryLabTest, TheNodeRegistersWhereDnsSdPointsAndMovesOnWhenTheRegistryStops)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string stop = m_Root.Dir() + "/stop";
    auto announce = [&](const char* name, const char* port, const char* pri) {
        const std::string log = m_Root.Dir() + "/" + name + ".log";
        m_Lab.Start("peer",
                    {Python(), Script("zeroconf_peer.py"), "register", "_nmos-register._tcp", name, "127.0.0.1", port,
                     std::string("api_proto=http,api_ver=v1.3,pri=") + pri, stop},
                    log);
        ASSERT_TRUE(Logged(log, "REGISTERED")) << ReadFile(log);
    };
    announce("registry-b", "3220", "20");
    announce("registry-a", "3210", "10");
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosTest::Registry first, second;
        first.Start(3210);
        second.Start(3220);
        Nmos::NmosConfigurator node;
        StartNode(node);
        const std::string post = "/x-nmos/registration/v1.3/resource";
        // Either may be found first; the pri 10 one is kept.
        EXPECT_TRUE(WaitFor([&] { return node.GetRegistry() == "http://127.0.0.1:3210"; })) << node.GetRegistry();
        EXPECT_TRUE(WaitFor([&] { return first.Requests("POST", post).size() >= 2; })) << first.Log().dump();
        const size_t before = second.Requests("POST", post).size();

        first.Kill();
        EXPECT_TRUE(WaitFor([&] { return node.GetRegistry() == "http://127.0.0.1:3220"; }, 30000)) << node.GetRegistry();
        EXPECT_TRUE(WaitFor([&] { return second.Requests("POST", post).size() >= before + 2; })) << second.Log().dump();
        node.StopNmos();
        EXPECT_TRUE(WaitFor([&] { return !second.Requests("DELETE", "/x-nmos/registration/v1.3/resource").empty(); }));
    }));
}

// The node moves down the registries by priority when the one in use
// answers 5xx, then when the next one never answers; then back to the first.
TEST_F(NmosDiscoveryLabTest, TheNodeMovesDownTheRegistriesFrom5xxToStalledAndBack)
{
    MovesDownTheRegistriesAndBack("5xx-stall", ANSWERS_5XX, STALLS);
}

// Likewise when the one in use never answers, then when the next one is
// gone from DNS-SD.
TEST_F(NmosDiscoveryLabTest, TheNodeMovesDownTheRegistriesFromStalledToGoneAndBack)
{
    MovesDownTheRegistriesAndBack("stall-gone", STALLS, LEAVES_DNS_SD);
}

// Every registry answers 5xx: the node goes round them with a growing delay
// (a handful of requests in seconds, not a stream of them), and registers
// with the first one that answers again.
TEST_F(NmosDiscoveryLabTest, WhenEveryRegistryFailsTheNodeTriesThemAgainAfterADelay)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string stop = m_Root.Dir() + "/stop";
    for (const char* pri : {"10", "20"}) {
        const std::string log = m_Root.Dir() + "/registry-" + pri + ".log";
        m_Lab.Start("peer",
                    {Python(), Script("zeroconf_peer.py"), "register", "_nmos-register._tcp",
                     std::string("registry-") + pri, "127.0.0.1", pri == std::string("10") ? "3210" : "3220",
                     std::string("api_proto=http,api_ver=v1.3,pri=") + pri, stop},
                    log);
        ASSERT_TRUE(Logged(log, "REGISTERED")) << ReadFile(log);
    }
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosTest::Registry registries[2];
        for (int i = 0; i < 2; ++i) {
            registries[i].Start(3210 + 10 * i);
            registries[i].Fail(503, -1);
        }
        const std::string api = "/x-nmos/registration/v1.3/resource";
        auto requests = [&] {
            return registries[0].Requests("POST", api).size() + registries[1].Requests("POST", api).size();
        };
        Nmos::NmosConfigurator node;
        StartNode(node);
        ASSERT_TRUE(WaitFor([&] { return requests() >= 2; })) << registries[0].Log().dump();
        EXPECT_FALSE(WaitFor([&] { return requests() >= 30; }, 4000))
            << registries[0].Requests("POST", api).dump() << registries[1].Requests("POST", api).dump();
        registries[1].Fail(0, 0);
        EXPECT_TRUE(WaitFor([&] { return !registries[1].Query("nodes").empty(); }, 40000)) << registries[1].Log().dump();
        node.StopNmos();
    }));
    std::ofstream(stop).put('\n');
}

// A node registered with a registry is not advertised by multicast DNS (a
// browser started then finds nothing); once it stops being registered (its
// registry goes and is gone from DNS-SD) it is advertised again.
TEST_F(NmosDiscoveryLabTest, ARegisteredNodeIsNotAdvertised)
{
    const std::string missing = NmosTest::Registry::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::string stop = m_Root.Dir() + "/stop";
    const std::string announced = m_Root.Dir() + "/registry.log";
    m_Lab.Start("peer",
                {Python(), Script("zeroconf_peer.py"), "register", "_nmos-register._tcp", "registry-a", "127.0.0.1",
                 "3210", "api_proto=http,api_ver=v1.3,pri=10", stop},
                announced);
    ASSERT_TRUE(Logged(announced, "REGISTERED")) << ReadFile(announced);
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        NmosTest::Registry registry;
        registry.Start(3210);
        Nmos::NmosConfigurator node;
        StartNode(node);
        ASSERT_TRUE(WaitFor([&] { return !registry.Query("nodes").empty(); })) << registry.Log().dump();

        const std::string fresh = m_Root.Dir() + "/fresh.log";
        const pid_t browser =
            m_Lab.Start("peer", {Python(), Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"}, fresh);
        EXPECT_TRUE(Logged(fresh, "BROWSING")) << ReadFile(fresh);
        EXPECT_FALSE(Logged(fresh, "ADD qrl-node", 3000)) << ReadFile(fresh);

        // The registry is no longer announced: the node, registered nowhere,
        // is advertised again.
        std::ofstream(stop).put('\n');
        EXPECT_TRUE(Logged(fresh, "ADD qrl-node._nmos-node._tcp.local.", 30000)) << ReadFile(fresh);
        m_Lab.Stop(browser);
        node.StopNmos();
    }));
}

} // namespace
