// The IPMX outputs' unicast receivers found by ARP on a real link, inside a
// lab of network namespaces (scripts/netns-lab): the peer's kernel answers.

#include "IpmxOutputFixture.h"

#include "NetnsLab.h"
#include "RealPeer.h"

namespace EndpointsTest {
namespace {

using Strings = std::vector<std::string>;

// The lab's two ends.
const char* const UNIT_MAC = "02:00:00:00:02:0a";
const char* const PEER_MAC = "02:00:00:00:02:14";

class IpmxOutputNetnsTest : public IpmxOutputFixture {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        adapter0 = "eth0";
        adapter0Mac = UNIT_MAC;
        realArp = true;
    }
    // A command in the peer's namespace.
    void Peer(std::initializer_list<std::string> command)
    {
        Sys::Argv argv{TestSupport::NetnsLab::Script(), "exec", lab.Name(), "peer"};
        argv.insert(argv.end(), command.begin(), command.end());
        std::string out;
        EXPECT_EQ(TestSupport::RunPeer(argv, out, true), 0) << out;
    }
    void Destination(const std::string& row, const std::string& address)
    {
        EXPECT_TRUE(Txn({COp("ipmxoutputDestinationIpAddress", COid(row), address)}));
    }
    // Path-1 channel entry of channel ch sending to destination (MAC mac).
    static std::string ToPeer(unsigned ch, const char* tos, const std::string& destination, const char* mac)
    {
        return "eth0 ch" + std::to_string(ch) + " 192.0.2.10:5004 " + UNIT_MAC + " tos " + tos + " -> " +
               destination + ":5004 " + mac;
    }

    TestSupport::NetnsLab lab;
};

TEST_F(IpmxOutputNetnsTest, UnicastReceiversAndGatewaysResolvedLostAndAnsweringLate)
{
    // The peer is also the unit's gateway.
    Peer({"ip", "addr", "add", "192.0.2.1/24", "dev", "peer"});
    EXPECT_TRUE(lab.RunInUnit([this] {
        Build();
        ClearWrites();

        // In the subnet: the receiver's own MAC.
        Destination("1.1.1.1", "192.0.2.20");
        Tick(IpmxOutput::SEARCH_PERIOD_MS);
        // Outside it: the gateway's.
        Destination("1.1.2.1", "203.0.113.5");
        Tick(IpmxOutput::SEARCH_PERIOD_MS);
        EXPECT_EQ(Entries(), (Strings{"eth0 ch0 cleared", ToPeer(0, "90", "192.0.2.20", PEER_MAC),
                                      "eth0 ch1 cleared", ToPeer(1, "88", "203.0.113.5", PEER_MAC)}));

        // Nobody answers: cleared until the peer takes the address.
        ClearWrites();
        Destination("2.1.1.1", "192.0.2.30");
        Tick(IpmxOutput::SEARCH_PERIOD_MS);
        EXPECT_EQ(Entries(), (Strings{"eth0 ch3 cleared"}));
        Peer({"ip", "addr", "add", "192.0.2.30/24", "dev", "peer"});
        Tick(IpmxOutput::SEARCH_PERIOD_MS);
        EXPECT_EQ(Entries(), (Strings{"eth0 ch3 cleared", ToPeer(3, "0", "192.0.2.30", PEER_MAC)}));

        // The peer stops answering: lost, and the last MAC stays programmed.
        ClearWrites();
        log.Clear();
        Peer({"ip", "link", "set", "peer", "arp", "off"});
        Tick(IpmxOutput::FOUND_PERIOD_MS);
        EXPECT_EQ(log.Count("Lost Unicast Receiver."), 3u);
        EXPECT_TRUE(Entries().empty());
        EXPECT_EQ(output1->GetStreamConfig().at(4).applied.destinationMac.ToString(), PEER_MAC);
        EXPECT_EQ(output2->GetStreamConfig().at(4).applied.destinationMac.ToString(), PEER_MAC);
    }));
}

TEST_F(IpmxOutputNetnsTest, WithoutASubnetMaskTheDestinationItselfIsResolved)
{
    Peer({"ip", "addr", "add", "198.51.100.7/32", "dev", "peer"});
    EXPECT_TRUE(lab.RunInUnit([this] {
        MakeUnit(2);
        server->Set("networkadapterSubnetMask", COid(1), "0.0.0.0");
        BuildOutputs();
        ClearWrites();
        Destination("1.1.3.1", "198.51.100.7");
        Tick(IpmxOutput::SEARCH_PERIOD_MS);
        EXPECT_EQ(Entries(), (Strings{"eth0 ch2 cleared", ToPeer(2, "90", "198.51.100.7", PEER_MAC)}));
    }));
}

} // namespace
} // namespace EndpointsTest
