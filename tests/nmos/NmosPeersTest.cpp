// Peer units as the library reports them: the rows of `NmosDevice` and
// `NmosDeviceStream`, connecting to and disconnecting from a peer stream,
// and the reconnection to the stream of the last connection.

#include "NmosFixture.h"

#include "core/DbAuthUser.h"
#include "trm/DataEngine.h"

namespace {

using NmosTest::Lines;
using NmosTest::NmosFixture;
using TRM::COid;
using Device = Nmos::NmosBroadcaster::DeviceInfo_t;
using Stream = Nmos::NmosBroadcaster::StreamInfo_t;
using Report = Nmos::NmosBroadcaster::P2pStatus_t;
using Values = std::map<std::string, std::string>;

Stream MakeStream(const std::string& id, int32_t kind, int32_t codec, const std::string& deviceId = "")
{
    Stream s;
    s.id = id;
    s.deviceId = deviceId;
    s.kind = kind;
    s.codec = codec;
    return s;
}

// A transmitter peer "a": JPEG XS video tagged as group 2, H.26x video,
// video of no known codec with and without a group-3 instance, and audio of
// group 1.
Device PeerA()
{
    Device d;
    d.ip = "127.0.0.21";
    d.name = "A";
    d.deviceIds = {"a-device"};
    d.port = 8080;
    d.senderCount = 5;
    Stream jxs = MakeStream("10.1", 1, 4);
    jxs.transports.push_back({5004, "239.0.0.1", "01:00:5e:00:00:01"});
    d.senders = {jxs, MakeStream("10.2", 1, 2, "dA"), MakeStream("10.3", 1, 0), MakeStream("10.4", 1, 0),
                 MakeStream("10.5", 2, 0)};
    d.tags["10.1"] = R"({"streamInst": [".2.1.1.1"]})";
    d.tags["10.2"] = R"({"streamMode": ["2"]})";
    d.tags["dA"] = R"({"deviceNmosName": ["NmosA"]})";
    d.tags["10.4"] = R"({"streamInst": [".3.1.1.1"]})";
    d.tags["10.5"] = R"({"streamInst": [".1.1.2.1"]})";
    return d;
}

// A peer "b" with senders and receivers: shown as a transmitter.
Device PeerB()
{
    Device d;
    d.ip = "127.0.0.22";
    d.name = "B";
    d.senderCount = 1;
    d.receiverCount = 1;
    d.senders = {MakeStream("20.1", 1, 4)};
    d.receivers = {MakeStream("20.2", 1, 4)};
    return d;
}

// A receiver peer "c" with two JPEG XS receivers.
Device PeerC()
{
    Device d;
    d.ip = "127.0.0.23";
    d.name = "C";
    d.receiverCount = 2;
    d.receivers = {MakeStream("30.1", 1, 4), MakeStream("30.2", 1, 4)};
    return d;
}

Lines Requests(const Lines& lines)
{
    Lines out;
    for (const auto& l : lines)
        if (l.find("onnectToPeer") != std::string::npos)
            out.push_back(l);
    return out;
}

class NmosPeersTest : public NmosFixture {
protected:
    void Unit(unsigned mode, const std::string& lastConnect = "")
    {
        MakeUnit(mode);
        MakeStreamRows(mode == 2);
        for (uint32_t g = 1; g <= 2 && mode == 2; ++g)
            server->Group("VideoEncode", COid(g), {{"videoencodeOutputFormat", "42"}, {"videoencodeCodec", "1"}});
        Set("nmosStartup", "1");
        if (!lastConnect.empty())
            Var("nmosLastConnectId", lastConnect);
        BuildAndStart();
        Drain();
    }
    Lines Deliver(const std::map<std::string, Device>& devices)
    {
        Report report;
        report.devices = devices;
        node->GetConfigurator().ReportP2pUpdate(report);
        return Requests(Drain());
    }
    Lines Connect(const std::string& inst, const std::string& value)
    {
        EXPECT_TRUE(Txn("nmosdevicestreamConnect", value, COid(inst)).IsSuccess());
        return Requests(Drain());
    }
    // Every row of a list: instance text to its non-empty values.
    std::map<std::string, Values> Rows(const std::string& list)
    {
        const TRM::CParam all = server->Engine()
                                    .GetObjectVars(DB_AUTH_USER, TRM::CParam::StringArray({list}), COid(0), false)
                                    .GetValue()[list];
        std::map<std::string, Values> rows;
        for (const std::string& inst : all.GetMemberNames()) {
            if (inst == ".0") // the unit itself
                continue;
            Values& row = rows[inst];
            for (const std::string& label : all[inst].GetMemberNames())
                if (!all[inst][label].ToString("").empty())
                    row[label] = all[inst][label].ToString("");
        }
        return rows;
    }
};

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

    // A connect elsewhere first disconnects the last connection.
    EXPECT_EQ(Connect(".10.1", "1"), (Lines{"DisconnectToPeerSender Video_receiver.2",
                                            "DisconnectToPeerSender Audio_receiver.2",
                                            "DisconnectToPeerSender Anc_receiver.2",
                                            "ConnectToPeerSender a 10.1 Video_receiver.1 true",
                                            "ConnectToPeerSender a 10.5 Audio_receiver.1 true"}));

    // The peer drops out and comes back.
    EXPECT_TRUE(Deliver({}).empty());
    EXPECT_EQ(Deliver({{"a", PeerA()}}), resume);
}

} // namespace
