// Connection results the library reports for the unit's senders and
// receivers, as the client operations a stand-in for the server's listener
// records; the peer stream rows and the last connection follow; the
// private-control message a connection to an H.26x stream sends.

#include "NmosPeerFixture.h"

#include "ClientOpRecorder.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "SilentListener.h"

#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using NmosTest::Device;
using NmosTest::Lines;
using NmosTest::MakeStream;
using NmosTest::PeerA;
using NmosTest::PeerC;
using NmosTest::RowAddress;
using NmosTest::RowPort;
using TRM::COid;
using Result = Nmos::NmosBroadcaster::ResourceStatus_t;
using Leg = Nmos::NmosBroadcaster::Leg_t;

// Records the HTTP requests it gets as "METHOD path body" and answers 200,
// or 403 to the first `refusals` of them (a peer that does not know the
// unit yet).
class PostRecorder {
public:
    explicit PostRecorder(int refusals = 0)
        : m_Refusals(refusals), m_Server([this](std::string& input, bool& closing) { return Answer(input, closing); })
    {
    }
    int Port() const { return m_Server.Port(); }
    Lines Requests() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Requests;
    }

private:
    std::string Answer(std::string& input, bool& closing)
    {
        const size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos)
            return "";
        const std::string head = input.substr(0, end);
        size_t length = 0;
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        if (input.size() < end + 4 + length)
            return "";
        const std::string line = head.substr(0, head.find(' ', head.find(' ') + 1));
        bool refuse = false;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Requests.push_back(line + " " + input.substr(end + 4, length));
            refuse = m_Refusals > 0 && m_Refusals-- > 0;
        }
        input.clear();
        closing = true;
        return refuse ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"
                      : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    }

    mutable std::mutex m_Lock;
    int m_Refusals;
    Lines m_Requests;
    TestSupport::LoopbackServer m_Server;
};

Result MakeResult(const std::string& id, bool enabled, const std::string& peerId, const std::vector<Leg>& sender,
                  const std::vector<Leg>& receiver)
{
    Result r;
    r.id = id;
    r.enabled = enabled;
    r.peerId = peerId;
    r.senderLegs = sender;
    r.receiverLegs = receiver;
    return r;
}

class NmosConnectionsTest : public NmosTest::NmosPeerFixture {
protected:
    void SetUp() override { ASSERT_TRUE(ops.IsRunning()); }
    // The peer "a" of the peer tests on this machine, its private-control
    // port at port, with a second audio stream of group 2.
    static Device LocalPeerA(int port)
    {
        Device a = PeerA();
        a.ip = "127.0.0.1";
        a.port = port;
        a.senders.push_back(MakeStream("10.6", 2, 0));
        a.tags["10.6"] = R"({"streamInst": [".2.1.2.1"]})";
        return a;
    }
    // Delivers a result and waits until the worker has handled it: the
    // library calls and the client operations it made.
    Lines Report(const Result& result)
    {
        node->GetConfigurator().ReportInfo(result);
        return NmosTest::Requests(Drain());
    }
    std::string Read(const std::string& path) { return server->Read(path); }
    // A leg an activation switches off (rtp_enabled false) is switched off
    // in its row and keeps its destination; switched on again, it gets its
    // destination, then state 1. The other leg is written as ever.
    void ExpectLegStates(bool sender)
    {
        const std::string prefix = sender ? "ipmxoutput" : "ipmxinput";
        const std::string address = prefix + (sender ? "DestinationIpAddress" : "IpAddress");
        const std::string port = prefix + (sender ? "DestinationPort" : "Port");
        const std::string id = sender ? "Video_sender.1" : "Video_receiver.1";
        auto result = [&](bool first, bool second) {
            std::vector<Leg> legs = {{"239.9.4.1", 6400, first}, {"239.9.4.2", 6500, second}};
            return MakeResult(id, true, "", sender ? legs : std::vector<Leg>{}, sender ? std::vector<Leg>{} : legs);
        };
        Report(result(false, true));
        EXPECT_EQ(ops.Take(),
                  (Lines{prefix + "State .1.1.1.1 2", address + " .1.2.1.1 239.9.4.2", port + " .1.2.1.1 6500"}));
        // The row reads off now.
        server->Set(prefix + "State", COid(std::vector<uint32_t>{1, 1, 1, 1}), "2");
        Drain();
        Report(result(true, true));
        EXPECT_EQ(ops.Take(),
                  (Lines{address + " .1.1.1.1 239.9.4.1", port + " .1.1.1.1 6400", prefix + "State .1.1.1.1 1"}));
    }
    // A peer that refuses the first `refusals` GOP requests: the posts it
    // gets, and how many the log calls sent.
    void ExpectRetries(int refusals, size_t posts, size_t sent)
    {
        PostRecorder peer(refusals);
        Unit(1);
        Deliver({{"a", LocalPeerA(peer.Port())}});
        TestSupport::LogCapture log("qrl.nmos.controller", true);
        Report(MakeResult("Video_receiver.2", true, "10.2", {}, {{"239.9.0.1", 6000}}));
        // Each refusal arms the next post; the clock brings it.
        for (size_t armed = 1; armed < posts; ++armed) {
            ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Count("posted again in") >= armed; })) << armed;
            Advance(NmosSubsystemController::PRIVATE_CTL_RETRY_MS);
        }
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            return log.Count("HTTP request sent successfully") + log.Count("times: dropped") == 1;
        }));
        Advance(NmosSubsystemController::PRIVATE_CTL_RETRY_MS);
        Drain();
        EXPECT_EQ(peer.Requests().size(), posts);
        EXPECT_EQ(log.Count("HTTP request sent successfully"), sent);
        EXPECT_EQ(log.Count("ReStartVcuGop refused by http://127.0.0.1:" + std::to_string(peer.Port()) +
                            "/x-nmos-ext/privateCtl (HTTP 403)"),
                  std::min<size_t>(size_t(refusals), posts));
        EXPECT_EQ(log.Count("times: dropped"), sent ? 0u : 1u);
    }

    TestSupport::ClientOpRecorder ops;
};

TEST_F(NmosConnectionsTest, AVideoReceiverFollowsThePeerStreamItIsConnectedTo)
{
    PostRecorder peer;
    Unit(1);
    Deliver({{"a", LocalPeerA(peer.Port())}});

    // To the H.26x stream: IP group 2, both legs (the unchanged port of path
    // 2 is not written), and a new group of pictures asked of the peer.
    const std::vector<Leg> legs = {{"239.9.0.1", 6000}, {"239.9.0.2", RowPort(2, 2, 1)}};
    EXPECT_TRUE(Report(MakeResult("Video_receiver.2", true, "10.2", {}, legs)).empty());
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionIpGroup .0 2", "ipmxinputIpAddress .2.1.1.1 239.9.0.1",
                                 "ipmxinputPort .2.1.1.1 6000", "ipmxinputIpAddress .2.2.1.1 239.9.0.2"}));
    EXPECT_EQ(Read("nmosLastConnectId.0"), ".10.2");
    EXPECT_EQ(Read("nmosdevicestreamStatus.10.2"), "1");
    EXPECT_EQ(Read("nmosdevicestreamConnect.10.2"), "1");
    const Lines gop = {"POST /x-nmos-ext/privateCtl ReStartVcuGop"};
    TestSupport::WaitFor([&] { return peer.Requests().size() >= 1; });
    EXPECT_EQ(peer.Requests(), gop);

    // The same result again: the bookkeeping and the group again, the path-1
    // address every time, nothing unchanged otherwise; the peer is asked again.
    Report(MakeResult("Video_receiver.2", true, "10.2", {}, legs));
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionIpGroup .0 2", "ipmxinputIpAddress .2.1.1.1 239.9.0.1"}));
    TestSupport::WaitFor([&] { return peer.Requests().size() >= 2; });
    EXPECT_EQ(peer.Requests().size(), 2u);

    // To the JPEG XS stream with one leg: group 1, path 2 untouched, nothing
    // posted; the previous stream row is no longer connected.
    Report(MakeResult("Video_receiver.1", true, "10.1", {}, {{"239.9.0.3", RowPort(1, 1, 1)}}));
    Drain(); // a private-control request would have been handled by now
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionIpGroup .0 1", "ipmxinputIpAddress .1.1.1.1 239.9.0.3"}));
    EXPECT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(Read("nmosLastConnectId.0"), ".10.1");
    EXPECT_EQ(Read("nmosdevicestreamStatus.10.2"), "2");
    EXPECT_EQ(Read("nmosdevicestreamConnect.10.2"), "2");
    EXPECT_EQ(Read("nmosdevicestreamStatus.10.1"), "1");

    // A stream that is not mirrored: the old row is let go, no group is
    // written, the last connection stays where it was.
    Report(MakeResult("Video_receiver.1", true, "99.9", {}, {{"239.9.0.3", RowPort(1, 1, 1)}}));
    EXPECT_EQ(ops.Take(), Lines{"ipmxinputIpAddress .1.1.1.1 239.9.0.3"});
    EXPECT_EQ(Read("nmosdevicestreamStatus.10.1"), "2");
    EXPECT_EQ(Read("nmosLastConnectId.0"), "");

    // Deactivation: the unset address on path 1 only, then the legs.
    Report(MakeResult("Video_receiver.1", false, "", {}, {{"239.9.0.3", RowPort(1, 1, 1)}}));
    EXPECT_EQ(ops.Take(), (Lines{"ipmxinputIpAddress .1.1.1.1 255.255.255.254",
                                 "ipmxinputIpAddress .1.1.1.1 239.9.0.3"}));
    EXPECT_EQ(Read("nmosLastConnectId.0"), "");
}

TEST_F(NmosConnectionsTest, AnAudioReceiverSelectsTheGroupOfItsPeerStream)
{
    Unit(1);
    Deliver({{"a", LocalPeerA(1)}});
    const std::vector<Leg> legs = {{"239.9.1.1", RowPort(2, 1, 2)}};
    EXPECT_TRUE(Report(MakeResult("Audio_receiver.2", true, "10.6", {}, legs)).empty());
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionAudioIpGroup .0 2", "ipmxinputIpAddress .2.1.2.1 239.9.1.1"}));

    // Group 1 now: the receiver of group 2 lets its peer sender go first;
    // the library switches it off and reports that, which unsets its address.
    EXPECT_EQ(Report(MakeResult("Audio_receiver.1", true, "10.5", {}, {{"239.9.1.2", 7000}})),
              Lines{"DisconnectToPeerSender Audio_receiver.2"});
    Drain();
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionAudioIpGroup .0 1", "ipmxinputIpAddress .1.1.2.1 239.9.1.2",
                                 "ipmxinputPort .1.1.2.1 7000", "ipmxinputIpAddress .2.1.2.1 255.255.255.254"}));
    // A stream without an instance tag counts as group 1: nothing to let go.
    Device a = LocalPeerA(1);
    a.tags.erase("10.5");
    Deliver({{"a", a}});
    EXPECT_TRUE(Report(MakeResult("Audio_receiver.1", true, "10.5", {}, {{"239.9.1.2", 7000}})).empty());
    EXPECT_EQ(ops.Take(), (Lines{"inputselectionAudioIpGroup .0 1", "ipmxinputIpAddress .1.1.2.1 239.9.1.2"}));
    // An unknown peer stream selects nothing.
    Report(MakeResult("Audio_receiver.1", true, "99.9", {}, {{"239.9.1.2", 7000}}));
    EXPECT_EQ(ops.Take(), Lines{"ipmxinputIpAddress .1.1.2.1 239.9.1.2"});
}

TEST_F(NmosConnectionsTest, ASenderResultWritesItsDestinations)
{
    Unit(2);
    Deliver({{"c", PeerC()}});
    TestSupport::LogCapture log("qrl.nmos.controller");

    // Activated towards a peer receiver: its row is connected.
    const std::vector<Leg> same = {{RowAddress(1, 1, 1), RowPort(1, 1, 1)}, {RowAddress(1, 2, 1), RowPort(1, 2, 1)}};
    Report(MakeResult("Video_sender.1", true, "30.2", same, {}));
    EXPECT_EQ(ops.Take(), Lines{"ipmxoutputDestinationIpAddress .1.1.1.1 239.1.11.1"});
    EXPECT_EQ(Read("nmosdevicestreamStatus.30.2"), "1");
    EXPECT_EQ(Read("nmosLastConnectId.0"), ".30.2");

    // Deactivating the two-leg sender unsets path 1 only, once.
    Report(MakeResult("Video_sender.1", false, "", same, {}));
    EXPECT_EQ(ops.Take(), (Lines{"ipmxoutputDestinationIpAddress .1.1.1.1 255.255.255.254",
                                 "ipmxoutputDestinationIpAddress .1.1.1.1 239.1.11.1"}));
    EXPECT_EQ(Read("nmosdevicestreamStatus.30.2"), "2");
    EXPECT_EQ(Read("nmosLastConnectId.0"), "");
    Report(MakeResult("Video_sender.1", false, "", same, {}));
    EXPECT_EQ(ops.Take(), Lines{"ipmxoutputDestinationIpAddress .1.1.1.1 239.1.11.1"});

    // New destinations on both legs; three legs leave path 2 alone.
    Report(MakeResult("Audio_sender.2", true, "", {{"239.9.2.1", 6100}, {"239.9.2.2", 6200}}, {}));
    EXPECT_EQ(ops.Take(),
              (Lines{"ipmxoutputDestinationIpAddress .2.1.2.1 239.9.2.1", "ipmxoutputDestinationPort .2.1.2.1 6100",
                     "ipmxoutputDestinationIpAddress .2.2.2.1 239.9.2.2", "ipmxoutputDestinationPort .2.2.2.1 6200"}));
    Report(MakeResult("Anc_sender.1", true, "", {{"239.9.3.1", 6300}, {"239.9.3.2", 6400}, {"239.9.3.3", 6500}}, {}));
    EXPECT_EQ(ops.Take(),
              (Lines{"ipmxoutputDestinationIpAddress .1.1.3.1 239.9.3.1", "ipmxoutputDestinationPort .1.1.3.1 6300"}));

    // No legs: one warning and nothing written; an unknown id changes nothing.
    Report(MakeResult("Video_sender.2", true, "", {}, {}));
    Report(MakeResult("Video_sender.9", false, "", same, same));
    EXPECT_TRUE(ops.Take().empty());
    EXPECT_EQ(log.Count("no sender connection info from nmos operater"), 1u);
}

TEST_F(NmosConnectionsTest, ASenderLegSwitchedOffOrOnSetsItsRowsState)
{
    Unit(2);
    ExpectLegStates(true);
}

TEST_F(NmosConnectionsTest, AReceiverLegSwitchedOffOrOnSetsItsRowsState)
{
    Unit(1);
    ExpectLegStates(false);
}

TEST_F(NmosConnectionsTest, TheUsbLinkNamesThePeerDeviceItPointsAt)
{
    Unit(1);
    Var("usbipserverServerIpAddress", "127.0.0.21", COid(1));
    Var("usbipserverEnable", "2", COid(1));
    Deliver({{"a", PeerA()}, {"c", PeerC()}});
    EXPECT_EQ(Read("nmosUsbConnectId.0"), "");
    Var("usbipserverEnable", "1", COid(1));
    Drain();
    EXPECT_EQ(Read("nmosUsbConnectId.0"), "a-device");
    // No peer at the address: the id stays as it was.
    Var("usbipserverServerIpAddress", "127.0.0.99", COid(1));
    Drain();
    EXPECT_EQ(Read("nmosUsbConnectId.0"), "a-device");
}

// A peer that refuses the message (it does not know the unit yet, as after
// a restart of either) gets it again after its next look at its peers; one
// that goes on refusing gets it a bounded number of times, each refusal
// logged as such and never as sent.
TEST_F(NmosConnectionsTest, ARefusedGroupOfPicturesRequestIsPostedAgain)
{
    ExpectRetries(2, 3, 1);
}

TEST_F(NmosConnectionsTest, ARequestRefusedForEverIsPostedABoundedNumberOfTimes)
{
    ExpectRetries(1000, 1 + NmosSubsystemController::PRIVATE_CTL_RETRIES, 0);
}

TEST_F(NmosConnectionsTest, APeerThatNeverAnswersHoldsTheNextEventForFiveSeconds)
{
    TestSupport::SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    Unit(1);
    Deliver({{"a", LocalPeerA(silent.Port())}});
    TestSupport::LogCapture log("qrl.nmos.controller", true);
    Report(MakeResult("Video_receiver.2", true, "10.2", {}, {{"239.9.0.1", 6000}}));
    const auto start = std::chrono::steady_clock::now();
    Drain();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(log.Count("curl_easy_perform() failed: "), 1u);
}

TEST_F(NmosConnectionsTest, OnlyADottedAddressAndAPortAreEverPosted)
{
    PostRecorder peer;
    Unit(1);
    TestSupport::LogCapture log("qrl.nmos.controller", true);
    const std::string port = std::to_string(peer.Port());
    const struct {
        const char* ip;
        std::string port;
    } refused[] = {{"localhost", port},      {"127.0.0.1/x?", port}, {"", port},
                   {"127.0.0.1", ""},         {"127.0.0.1", "0"},     {"127.0.0.1", "65536"},
                   {"127.0.0.1", port + "/"}, {"::1", port},          {"127.0.0.1", "-1"}};
    for (const auto& r : refused)
        node->SendPrivateCtlHttpReq(r.ip, r.port, "ReStartVcuGop");
    EXPECT_EQ(log.Count(" dropped"), std::size(refused));
    node->SendPrivateCtlHttpReq("127.0.0.1", port, "ReStartVcuGop");
    EXPECT_EQ(peer.Requests(), Lines{"POST /x-nmos-ext/privateCtl ReStartVcuGop"});
    EXPECT_EQ(log.Count("HTTP request sent successfully to http://127.0.0.1:" + port + "/x-nmos-ext/privateCtl"),
              1u);
}

TEST_F(NmosConnectionsTest, APeerAsksForANewGroupOfPictures)
{
    Unit(2);
    int first = 0;
    int second = 0;
    struct Counter {
        int* count;
        void Restart() { ++*count; }
    } a{&first}, b{&second};
    node->SubscribeRestartEncoderStreamGop(ZQ::CFunctor<void()>(&a, &Counter::Restart));
    node->SubscribeRestartEncoderStreamGop(ZQ::CFunctor<void()>(&b, &Counter::Restart));
    for (const char* message : {"restartvcugop", "ReStartVcuGop ", "", "ReStartVcuGop"})
        node->GetConfigurator().ReportPrivateCtl({message});
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    node->UnsubscribeRestartEncoderStreamGop(ZQ::CFunctor<void()>(&a, &Counter::Restart));
    node->UnsubscribeRestartEncoderStreamGop(ZQ::CFunctor<void()>(&b, &Counter::Restart));
    node->GetConfigurator().ReportPrivateCtl({"ReStartVcuGop"});
    EXPECT_EQ(first, 1);
}

} // namespace
