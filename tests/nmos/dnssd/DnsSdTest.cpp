// DNS-SD of the NMOS node: avahi-core in the unit's namespace against
// python3-zeroconf in the peer's, and the gate that keeps it off the
// machine's own links.

#include "nmos/DnsSd.h"

#include "DnsSdPeers.h"

#include "../../support/LogCapture.h"
#include "../../support/NetnsLab.h"
#include "../../support/TempRoot.h"
#include "../../support/WaitFor.h"

#include "sys/LinkGate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace {

using Nmos::DnsSd;
using TestSupport::NetnsLab;
using TestSupport::WaitFor;

using namespace DnsSdPeers;

// What a browse reported, collected across the DNS-SD thread.
class Found {
public:
    // Each report becomes one string, so a service called registry-a gives "ADD registry-a" or
    // "REMOVE registry-a", the exact text that Saw compares.
    DnsSd::BrowseFunction Function()
    {
        return [this](const DnsSd::Service& service, bool present) {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Events.push_back((present ? "ADD " : "REMOVE ") + service.name);
            // Only an appearance updates the details, so what was last resolved stays readable
            // after the service has gone.
            if (present)
                m_Last[service.name] = service;
        };
    }
    // Polls the whole history, so an event that came before the call counts too, and a repeated
    // event looks the same as its first occurrence. The lock is taken anew for each poll, which
    // lets the callback add events in between.
    bool Saw(const std::string& event)
    {
        return WaitFor([&] {
            std::lock_guard<std::mutex> hold(m_Lock);
            return std::find(m_Events.begin(), m_Events.end(), event) != m_Events.end();
        });
    }
    // Returns a copy made under the lock. An unknown name yields a default Service, so wait for
    // its ADD with Saw first.
    DnsSd::Service Last(const std::string& name)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Last[name];
    }

private:
    // Guards both containers below, which the DNS-SD thread fills while the test reads them.
    std::mutex m_Lock;
    std::vector<std::string> m_Events;
    std::map<std::string, DnsSd::Service> m_Last;
};

class DnsSdLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running.
        const std::string missing = ZeroconfMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        if (!m_Lab.Ready())
            GTEST_SKIP() << m_Lab.SkipReason();
    }
    DnsSd::Options UnitOptions() const
    {
        DnsSd::Options options;
        // No interface in the unit holds the first address, so Start has to pass over it and still
        // work with the lab address.
        options.addresses = {"198.51.100.1", m_Lab.Address("unit")};
        options.hostName = "qrl-unit";
        return options;
    }

    NetnsLab m_Lab;
    TestSupport::TempRoot m_Root;
};

// Our node service reaches a zeroconf browser with its port and TXT records
// and goes away again when withdrawn.
TEST_F(DnsSdLabTest, AZeroconfBrowserSeesTheAdvertisedNodeUntilItIsWithdrawn)
{
    const std::string log = m_Root.Dir() + "/browse.log";
    m_Lab.Start("peer", {Python(), Script("zeroconf_peer.py"), "browse", "_nmos-node._tcp"}, log);
    // The browser must be listening before the node is advertised, so that one log shows both its
    // arrival and its withdrawal.
    ASSERT_TRUE(Logged(log, "BROWSING")) << ReadFile(log);

    // An ASSERT inside the lambda leaves only the lambda; the EXPECT_TRUE around RunInUnit checks
    // the outcome of the scenario as a whole.
    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        DnsSd dnsSd;
        ASSERT_TRUE(dnsSd.Start(UnitOptions()));
        ASSERT_TRUE(dnsSd.Advertise("node", "qrl node", "_nmos-node._tcp", 8080,
                                    {{"api_proto", "http"}, {"api_ver", "v1.3"}, {"api_auth", "false"}}));
        // The TXT records are expected in key order (api_auth, api_proto, api_ver), not in the
        // order passed to Advertise.
        EXPECT_TRUE(Logged(log, "ADD qrl node._nmos-node._tcp.local. 192.0.2.10 8080 "
                                "api_auth=false,api_proto=http,api_ver=v1.3"))
            << ReadFile(log);
        // Withdraw takes the key given to Advertise, "node", not the visible service name "qrl
        // node".
        dnsSd.Withdraw("node");
        EXPECT_TRUE(Logged(log, "REMOVE qrl node._nmos-node._tcp.local.")) << ReadFile(log);
    }));
}

// A registry that zeroconf announces is found, resolved to its IPv4 address,
// port and TXT records, and reported gone when it leaves.
TEST_F(DnsSdLabTest, ARegistryAnnouncedByZeroconfIsResolvedAndFollowed)
{
    const std::string log = m_Root.Dir() + "/register.log";
    const std::string stop = m_Root.Dir() + "/stop";
    m_Lab.Start("peer",
                {Python(), Script("zeroconf_peer.py"), "register", "_nmos-register._tcp", "registry-a", m_Lab.Address("peer"), "3210",
                 "api_proto=http,api_ver=v1.3,pri=10", stop},
                log);
    ASSERT_TRUE(Logged(log, "REGISTERED")) << ReadFile(log);

    EXPECT_TRUE(m_Lab.RunInUnit([&] {
        DnsSd dnsSd;
        ASSERT_TRUE(dnsSd.Start(UnitOptions()));
        Found found;
        ASSERT_NE(0, dnsSd.Browse("_nmos-register._tcp", "", found.Function()));
        // Fatal on failure, because without the ADD the record would be empty and the txt.at calls
        // below would throw.
        ASSERT_TRUE(found.Saw("ADD registry-a"));
        const DnsSd::Service registry = found.Last("registry-a");
        EXPECT_EQ("192.0.2.20", registry.address);
        EXPECT_EQ(3210, registry.port);
        EXPECT_EQ("local", registry.domain);
        EXPECT_EQ("10", registry.txt.at("pri"));
        EXPECT_EQ("v1.3", registry.txt.at("api_ver"));

        // Creating this file tells the peer to leave. The temporary stream closes at the end of
        // the statement, so the file is there before the wait begins.
        std::ofstream(stop).put('\n');
        EXPECT_TRUE(found.Saw("REMOVE registry-a"));
    }));
}

// Outside a test namespace on the simulated board the stack does not
// start, with one log line; nor where no interface holds a configured
// address.
TEST(DnsSdTest, TheStackStartsOnlyBehindTheLinkGateAndOnConfiguredInterfaces)
{
    TestSupport::LogCapture log("qrl.nmos.dnssd", true);
    DnsSd dnsSd;
    DnsSd::Options options;
    options.addresses = {"127.0.0.1"};
    // Where the gate is already open a refusal cannot be expected, so these checks run only while
    // it is closed.
    if (!Sys::LinkGate::IsOpen()) {
        EXPECT_FALSE(dnsSd.Start(options));
        EXPECT_FALSE(dnsSd.Running());
        EXPECT_EQ(1u, log.Count("DNS-SD not started"));
        // After a refused Start, Browse answers 0, which is never a valid browse handle here, and
        // Advertise answers false.
        EXPECT_EQ(0, dnsSd.Browse("_nmos-register._tcp", "", [](const DnsSd::Service&, bool) {}));
        EXPECT_FALSE(dnsSd.Advertise("node", "n", "_nmos-node._tcp", 80, {}));
    }
    // Created only now, so that the checks above run even on a machine where the lab is
    // unavailable.
    NetnsLab lab;
    if (!lab.Ready())
        GTEST_SKIP() << lab.SkipReason();
    EXPECT_TRUE(lab.RunInUnit([] {
        TestSupport::LogCapture inner("qrl.nmos.dnssd", true);
        DnsSd unit;
        DnsSd::Options none;
        // An address nobody holds, an unparsable one and an empty one: none selects an interface,
        // and the log line must give that as the reason.
        none.addresses = {"198.51.100.1", "not an address", ""};
        EXPECT_FALSE(unit.Start(none));
        EXPECT_TRUE(inner.Contains("DNS-SD not started: no interface holds a configured address"));
    }));
}

TEST(DnsSdTest, InterfacesAndPriorities)
{
    // The repeated loopback address yields "lo" once; the wildcard address and the unparsable "x"
    // yield nothing.
    EXPECT_EQ(std::vector<std::string>{"lo"}, DnsSd::InterfacesOf({"127.0.0.1", "127.0.0.1", "0.0.0.0", "x"}));
    EXPECT_TRUE(DnsSd::InterfacesOf({"198.51.100.1"}).empty());

    // -1 means no usable priority, which keeps it distinct from the valid 0. The whole text must
    // be digits, so "1e3" and " 10" are refused rather than read in part, and 9999999999 is
    // refused because it exceeds a 32-bit int.
    const std::vector<std::pair<std::string, int>> cases{
        {"10", 10}, {"0", 0}, {"100", 100}, {"", -1}, {"-1", -1}, {"1e3", -1}, {" 10", -1}, {"ten", -1}, {"9999999999", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, DnsSd::Priority(c.first)) << '"' << c.first << '"';
}

} // namespace
