// Peer-to-peer discovery without a registry: the peer units read from the
// Node APIs of the nodes on the link, and private control accepted from
// them alone.

#include "nmos/NmosConfigurator.h"

#include "DnsSdPeers.h"

#include "../../support/NetnsLab.h"
#include "../../support/TempRoot.h"
#include "../../support/WaitFor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace {

using Nmos::NmosBroadcaster;
using TestSupport::NetnsLab;
using TestSupport::WaitFor;

// The P2P reports and private-control messages a node receives, collected
// across threads.
class Peers {
public:
    void On(const NmosBroadcaster::P2pStatus_t& peers)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Last = peers;
    }
    void OnPrivateCtl(const NmosBroadcaster::PrivateCtlStatus_t& message)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Messages.push_back(message.message);
    }
    void OnInfo(const NmosBroadcaster::ResourceStatus_t& status)
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Info.push_back(status);
    }
    std::vector<NmosBroadcaster::ResourceStatus_t> Info()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Info;
    }
    NmosBroadcaster::P2pStatus_t Last()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Last;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Messages;
    }

private:
    std::mutex m_Lock;
    NmosBroadcaster::P2pStatus_t m_Last;
    std::vector<std::string> m_Messages;
    std::vector<NmosBroadcaster::ResourceStatus_t> m_Info;
};

// A private-control message posted to a node: the HTTP status (0: no answer).
int PostPrivateCtl(const std::string& address, int port, const std::string& body)
{
    httplib::Client c(address, port);
    c.set_connection_timeout(10);
    const auto r = c.Post("/x-nmos-ext/privateCtl", body, "text/plain");
    return r ? r->status : 0;
}

class PeerDiscoveryLabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_Lab.Ready())
            GTEST_SKIP() << m_Lab.SkipReason();
    }
    bool Exists(const std::string& name) { return std::ifstream(m_Root.Dir() + "/" + name).good(); }
    void Touch(const std::string& name) { std::ofstream(m_Root.Dir() + "/" + name).put('\n'); }

    // A unit in a lab host: a transmitter with one JPEG XS sender, or a
    // receiver with one video receiver, started until the stop file exists,
    // checking that it sees the other one. Once both saw each other the
    // receiver posts private control to the transmitter ("posted"), which
    // must have accepted that message alone, and connects its receiver to
    // the transmitter's sender.
    void Unit(const std::string& host, bool tx, const std::function<bool(const NmosBroadcaster::P2pStatus_t&)>& seen)
    {
        const std::string port = NetnsLab::Port(host);
        Nmos::GeneralConfig_t c;
        c.hostName = c.nodeName = tx ? "qrl-tx" : "qrl-rx";
        c.httpPort = tx ? 8282 : 8181;
        c.unicastDns = false;
        c.nics.push_back({port, port, ZQ::CMacAddress(m_Lab.Mac(host)), ZQ::CIpAddress(m_Lab.Address(host))});
        Peers peers;
        Nmos::NmosConfigurator node;
        node.SubscribeP2pUpdate(Nmos::NmosConfigurator::P2pFunctor(&peers, &Peers::On));
        node.SubscribePrivateCtl(Nmos::NmosConfigurator::PrivateCtlFunctor(&peers, &Peers::OnPrivateCtl));
        node.SubscribeInfo(Nmos::NmosConfigurator::InfoFunctor(&peers, &Peers::OnInfo));
        node.SetGeneralConfig(c);
        Nmos::Device_t device;
        device.device = device.label = c.nodeName;
        device.tags = {{"deviceType", {tx ? "TX" : "RX"}}};
        node.UpdateDevice(Nmos::UPDATE_ADD, device, false);
        Nmos::ConnectionConfig_t leg;
        leg.address = ZQ::CIpAddress("239.1.11.1");
        leg.port = 5100;
        leg.payloadType = 112;
        leg.enable = true;
        if (tx) {
            Nmos::VideoSender_t v;
            v.device = device.device;
            v.label = "Video_sender.1";
            v.codingType = 4;
            v.connection[0] = leg;
            v.interfaceName[0] = port;
            node.UpdateVideoSender(Nmos::UPDATE_ADD, v, false, false);
        } else {
            Nmos::VideoReceiver_t v;
            v.device = device.device;
            v.label = "Video_receiver.1";
            v.connection[0] = leg;
            v.interfaceName[0] = port;
            node.UpdateVideoReceiver(Nmos::UPDATE_ADD, v, false, false);
        }
        node.StartNmos();
        EXPECT_TRUE(WaitFor([&] { return seen(peers.Last()); }, 30000)) << host << " saw "
                                                                       << peers.Last().devices.size();
        Touch(host + ".seen");
        EXPECT_TRUE(WaitFor([&] { return Exists("peer.seen") && Exists("unit.seen"); }, 40000));
        if (!tx) {
            EXPECT_EQ(PostPrivateCtl(m_Lab.Address("peer"), 8282, "ReStartVcuGop"), 200);
            Touch("posted");
            const auto tx = *peers.Last().devices.begin();
            node.ConnectToPeerSender(tx.first, tx.second.senders.at(0).id, "Video_receiver.1", false);
            const auto connected = [&] {
                for (const auto& r : peers.Info())
                    if (r.id == "Video_receiver.1" && r.enabled && r.peerId == tx.second.senders[0].id &&
                        !r.receiverLegs.empty() && r.receiverLegs[0].address == "239.1.11.1" &&
                        r.receiverLegs[0].port == 5100)
                        return true;
                return false;
            };
            EXPECT_TRUE(WaitFor(connected, 10000)) << peers.Info().size() << " reports";
        }
        EXPECT_TRUE(WaitFor([&] { return Exists("stop"); }, 40000));
        if (tx) {
            EXPECT_EQ(peers.Messages(), std::vector<std::string>{"ReStartVcuGop"});
        }
        node.StopNmos();
        node.UnsubscribeInfo(Nmos::NmosConfigurator::InfoFunctor(&peers, &Peers::OnInfo));
        node.UnsubscribePrivateCtl(Nmos::NmosConfigurator::PrivateCtlFunctor(&peers, &Peers::OnPrivateCtl));
        node.UnsubscribeP2pUpdate(Nmos::NmosConfigurator::P2pFunctor(&peers, &Peers::On));
    }

    NetnsLab m_Lab{{"unit", "peer", "stranger"}};
    TestSupport::TempRoot m_Root;
};

// Two units, automatic registration, no registry: each sees the other,
// with its address, port, name and streams, takes private control from it
// but not from a third host on the link that is no unit, and the receiver
// connects to the transmitter's sender.
TEST_F(PeerDiscoveryLabTest, TwoUnitsWithoutARegistrySeeEachOtherTakePrivateControlAndConnect)
{
    auto one = [](const NmosBroadcaster::P2pStatus_t& p, const char* name) {
        return p.devices.size() == 1 && p.devices.begin()->second.name == name;
    };
    const pid_t tx = m_Lab.Spawn("peer", [&] {
        Unit("peer", true, [&](const NmosBroadcaster::P2pStatus_t& p) {
            return one(p, "qrl-rx") && p.devices.begin()->second.receiverCount == 1 &&
                   p.devices.begin()->second.ip == "192.0.2.10";
        });
    });
    const pid_t rx = m_Lab.Spawn("unit", [&] {
        Unit("unit", false, [&](const NmosBroadcaster::P2pStatus_t& p) {
            if (!one(p, "qrl-tx"))
                return false;
            const NmosBroadcaster::DeviceInfo_t& d = p.devices.begin()->second;
            return d.ip == "192.0.2.20" && d.port == 8282 && d.senderCount == 1 && d.senders[0].codec == 4 &&
                   d.senders[0].kind == 1 && !d.senders[0].transports.empty() &&
                   d.senders[0].transports[0].ip == "239.1.11.1" && d.senders[0].transports[0].port == 5100 &&
                   d.senders[0].transports[0].mac == "02:00:00:00:02:14";
        });
    });
    EXPECT_TRUE(WaitFor([&] { return Exists("posted"); }, 60000));
    EXPECT_TRUE(NetnsLab::Join(m_Lab.Spawn("stranger", [&] {
        EXPECT_EQ(PostPrivateCtl(m_Lab.Address("peer"), 8282, "ReStartVcuGop"), 403);
        EXPECT_EQ(PostPrivateCtl(m_Lab.Address("unit"), 8181, "ReStartVcuGop"), 403);
    })));
    Touch("stop");
    EXPECT_TRUE(NetnsLab::Join(tx));
    EXPECT_TRUE(NetnsLab::Join(rx));
}

} // namespace
