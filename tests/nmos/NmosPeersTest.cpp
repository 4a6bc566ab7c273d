// Peer units as the library reports them: the rows of `NmosDevice` and
// `NmosDeviceStream`, connecting to and disconnecting from a peer stream,
// and the reconnection to the stream of the last connection.

#include "NmosPeerFixture.h"

#include <atomic>
#include <thread>

namespace {

using NmosTest::Device;
using NmosTest::Lines;
using NmosTest::PeerA;
using NmosTest::PeerB;
using NmosTest::PeerC;
using NmosTest::Values;
using TRM::COid;
using NmosPeersTest = NmosTest::NmosPeerFixture;

TEST(NmosPeerTags, OneValueOfAPeerResourceOrNothing)
{
    const std::map<std::string, std::string> tags = {
        {"s", R"({"streamMode": ["2", "3"], "plain": "x", "number": 7})"},
        {"empty", ""},
        {"broken", R"({"streamMode": [)"},
        {"list", R"(["streamMode"])"}};
    const struct {
        const char* id;
        const char* tag;
        unsigned index;
        const char* expected;
    } cases[] = {{"s", "streamMode", 0, "2"},  {"s", "streamMode", 1, "3"}, {"s", "streamMode", 2, ""},
                 {"s", "plain", 0, "x"},       {"s", "number", 0, "7"},     {"s", "streamInst", 0, ""},
                 {"none", "streamMode", 0, ""}, {"empty", "streamMode", 0, ""}, {"broken", "streamMode", 0, ""},
                 {"list", "streamMode", 0, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(NmosSubsystemController::GetValueFromTags(tags, c.id, c.tag, c.index), c.expected)
            << c.id << " " << c.tag << " " << c.index;
}

TEST_F(NmosPeersTest, ReportedPeersBecomeRowsAndAnEmptyReportRemovesThem)
{
    Unit(1);
    EXPECT_TRUE(Deliver({{"a", PeerA()}, {"b", PeerB()}, {"c", PeerC()}}).empty());

    const std::map<std::string, Values> devices = {
        {COid::Str2Oid("a", true).OidStr(),
         {{"nmosdeviceIp", "127.0.0.21"}, {"nmosdevicePort", "8080"}, {"nmosdeviceName", "A"}, {"nmosdeviceMode", "2"}}},
        {COid::Str2Oid("b", true).OidStr(),
         {{"nmosdeviceIp", "127.0.0.22"}, {"nmosdevicePort", "0"}, {"nmosdeviceName", "B"}, {"nmosdeviceMode", "2"}}},
        {COid::Str2Oid("c", true).OidStr(),
         {{"nmosdeviceIp", "127.0.0.23"}, {"nmosdevicePort", "0"}, {"nmosdeviceName", "C"}, {"nmosdeviceMode", "1"}}},
    };
    EXPECT_EQ(Rows("NmosDevice"), devices);

    auto stream = [](const char* name, const char* mode, const char* type, const char* channel, const char* ip) {
        Values r = {{"nmosdevicestreamStatus", "2"},
                 {"nmosdevicestreamTransportMode", mode},
                 {"nmosdevicestreamType", type},
                 {"nmosdevicestreamChannel", channel},
                 {"nmosdevicestreamUnicastIp", ip}};
        if (*name)
            r["nmosdevicestreamName"] = name;
        return r;
    };
    std::map<std::string, Values> streams = {
        {".10.1", stream("A-JXS", "1", "1", "1", "127.0.0.21")},
        {".10.2", stream("NmosA-H.26x", "2", "1", "2", "127.0.0.21")},
        {".10.4", stream("", "1", "1", "3", "127.0.0.21")},
        {".20.1", stream("B-JXS", "1", "1", "1", "127.0.0.22")},
        {".30.1", stream("C-JXS", "1", "2", "1", "127.0.0.23")},
        {".30.2", stream("C-JXS", "1", "2", "1", "127.0.0.23")},
    };
    streams[".10.1"]["nmosdevicestreamIp"] = "239.0.0.1";
    streams[".10.1"]["nmosdevicestreamPort"] = "5004";
    streams[".10.1"]["nmosdevicestreamMacAddress"] = "01:00:5e:00:00:01";
    EXPECT_EQ(Rows("NmosDeviceStream"), streams);

    // A changed report rewrites the rows it keeps and drops the rest.
    Device a = PeerA();
    a.ip = "127.0.0.31";
    a.senders.erase(a.senders.begin() + 1);
    EXPECT_TRUE(Deliver({{"a", a}}).empty());
    EXPECT_EQ(Rows("NmosDevice").size(), 1u);
    const auto kept = Rows("NmosDeviceStream");
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(".10.1").at("nmosdevicestreamUnicastIp"), "127.0.0.31");
    EXPECT_EQ(kept.count(".10.4"), 1u);

    Deliver({});
    EXPECT_TRUE(Rows("NmosDevice").empty());
    EXPECT_TRUE(Rows("NmosDeviceStream").empty());
}

TEST_F(NmosPeersTest, ConnectingToAPeerSenderConnectsTheReceiversOfItsChannel)
{
    Unit(1);
    Deliver({{"a", PeerA()}, {"b", PeerB()}});
    // Video by the row's own id; audio of channel 1 by the first id listed.
    EXPECT_EQ(Connect(".10.1", "1"), (Lines{"ConnectToPeerSender a 10.1 Video_receiver.1 true",
                                            "ConnectToPeerSender a 10.5 Audio_receiver.1 true"}));
    EXPECT_EQ(Connect(".10.2", "2"), (Lines{"DisconnectToPeerSender Video_receiver.2",
                                            "DisconnectToPeerSender Audio_receiver.2",
                                            "DisconnectToPeerSender Anc_receiver.2"}));
    // Unknown rows do nothing.
    EXPECT_TRUE(Connect(".10.3", "2").empty());
}

TEST_F(NmosPeersTest, ConnectingToAPeerReceiverUsesTheFirstReceiverOfItsChannel)
{
    Unit(2);
    Deliver({{"c", PeerC()}});
    EXPECT_EQ(Connect(".30.2", "1"), Lines{"ConnectToPeerReceiver c 30.1 Video_sender.1"});
    EXPECT_EQ(Connect(".30.2", "2"), (Lines{"DisconnectToPeerReceiver Video_sender.1",
                                            "DisconnectToPeerReceiver Audio_sender.1",
                                            "DisconnectToPeerReceiver Anc_sender.1"}));
}

TEST_F(NmosPeersTest, TheStreamOfTheLastConnectionIsResumedWhenItComesBack)
{
    // As after a restart: the stored id names the H.26x stream of "a".
    Unit(1, ".10.2");
    const Lines resume = {"ConnectToPeerSender a 10.2 Video_receiver.2 false"};
    EXPECT_EQ(Deliver({{"a", PeerA()}}), resume);
    EXPECT_EQ(server->Read("nmosdevicestreamStatus.10.2"), "1");
    EXPECT_EQ(server->Read("nmosdevicestreamConnect.10.2"), "1");

    // The peer drops out and comes back.
    EXPECT_TRUE(Deliver({}).empty());
    EXPECT_EQ(Deliver({{"a", PeerA()}}), resume);

    // A connect elsewhere first disconnects the last connection: switched
    // off, our receiver leaves no last connection behind.
    EXPECT_EQ(Connect(".10.1", "1"), (Lines{"DisconnectToPeerSender Video_receiver.2",
                                            "DisconnectToPeerSender Audio_receiver.2",
                                            "DisconnectToPeerSender Anc_receiver.2",
                                            "ConnectToPeerSender a 10.1 Video_receiver.1 true",
                                            "ConnectToPeerSender a 10.5 Audio_receiver.1 true"}));
    EXPECT_EQ(server->Read("nmosLastConnectId.0"), "");
    EXPECT_EQ(server->Read("nmosdevicestreamStatus.10.2"), "2");
    EXPECT_TRUE(Deliver({}).empty());
    EXPECT_TRUE(Deliver({{"a", PeerA()}}).empty());

    // Once the new connection is reported, it is the one resumed.
    Nmos::NmosBroadcaster::ResourceStatus_t activated;
    activated.id = "Video_receiver.1";
    activated.enabled = true;
    activated.peerId = "10.1";
    activated.receiverLegs = {{"239.9.0.3", 6000}};
    node->GetConfigurator().ReportInfo(activated);
    Drain();
    EXPECT_EQ(server->Read("nmosLastConnectId.0"), ".10.1");
    EXPECT_TRUE(Deliver({}).empty());
    EXPECT_EQ(Deliver({{"a", PeerA()}}), (Lines{"ConnectToPeerSender a 10.1 Video_receiver.1 false",
                                                "ConnectToPeerSender a 10.5 Audio_receiver.1 false"}));
}

} // namespace

namespace {

// A client reading both lists while a report of many new peers is mirrored
// never sees a device row without its stream rows: they are inserted first.
TEST_F(NmosPeersTest, ANewPeersStreamRowsComeBeforeItsDeviceRow)
{
    Unit(1);
    std::map<std::string, Device> peers;
    for (int i = 0; i < 250; ++i) {
        Device d = NmosTest::PeerC();
        const std::string n = std::to_string(100 + i);
        d.receiverCount = 4;
        d.receivers.clear();
        for (int s = 1; s <= 4; ++s)
            d.receivers.push_back(NmosTest::MakeStream(n + "." + std::to_string(s), 1, 4));
        peers["p" + n] = d;
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto devices = Rows("NmosDevice");
            const auto streams = Rows("NmosDeviceStream");
            for (const auto& d : peers) {
                if (!devices.count(COid::Str2Oid(d.first, true).OidStr()))
                    continue;
                for (const auto& s : d.second.receivers)
                    EXPECT_EQ(streams.count(COid(s.id).OidStr()), 1u) << d.first << " " << s.id;
            }
        }
    });
    Deliver(peers);
    done = true;
    reader.join();
    EXPECT_EQ(Rows("NmosDevice").size(), peers.size());
    EXPECT_EQ(Rows("NmosDeviceStream").size(), 4 * peers.size());
}

} // namespace

namespace {

// Without a data receiver of the channel a connect still connects video and
// audio, but a disconnect lets nothing go: it needs all three.
TEST_F(NmosPeersTest, ADisconnectNeedsAllThreeReceiversOfTheChannel)
{
    MakeUnit(1);
    MakeStreamRows(false);
    for (const char* row : {".1.1.3.1", ".1.2.3.1"})
        server->Engine().RemoveRow("IpmxInput", COid(0), COid(row));
    Set("nmosStartup", "1");
    BuildAndStart();
    Drain();
    Deliver({{"a", PeerA()}});
    EXPECT_EQ(Connect(".10.1", "1"), (Lines{"ConnectToPeerSender a 10.1 Video_receiver.1 true",
                                            "ConnectToPeerSender a 10.5 Audio_receiver.1 true"}));
    EXPECT_TRUE(Connect(".10.1", "2").empty());
}

} // namespace
