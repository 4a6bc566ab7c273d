// The IPMX inputs' memberships as the kernel holds them, and what a peer on
// the link sees, inside a lab of network namespaces (scripts/netns-lab).

#include "IpmxInputFixture.h"
#include "SdpFixture.h"

#include "NetnsLab.h"
#include "RealPeer.h"
#include "TempRoot.h"
#include "WaitFor.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace EndpointsTest {
namespace {

std::string ReadProc(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The groups joined on eth0, newest first, as dotted text (the file
// shows each address's bytes in memory order read as a host number).
std::vector<std::string> JoinedOnVeth()
{
    std::vector<std::string> groups;
    std::istringstream lines(ReadProc("/proc/net/igmp"));
    std::string line;
    bool veth = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '\t') {
            veth = line.find("eth0") != std::string::npos;
            continue;
        }
        std::istringstream fields(line);
        std::string hex;
        fields >> hex;
        if (!veth || hex.size() != 8)
            continue;
        const unsigned long v = std::stoul(hex, nullptr, 16);
        if ((v & 0xffffff) == 0xe0) // 224.0.0.x, the kernel's own
            continue;
        groups.push_back(std::to_string(v & 255) + "." + std::to_string((v >> 8) & 255) + "." +
                         std::to_string((v >> 16) & 255) + "." + std::to_string(v >> 24));
    }
    return groups;
}

// Source filters of eth0 as "group source INC|EXC".
std::vector<std::string> FiltersOnVeth()
{
    std::vector<std::string> filters;
    std::istringstream lines(ReadProc("/proc/net/mcfilter"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string idx, dev, mca, src;
        unsigned long inc = 0, exc = 0;
        fields >> idx >> dev >> mca >> src >> inc >> exc;
        if (dev != "eth0")
            continue;
        filters.push_back(ZQ::CIpAddress(static_cast<uint32_t>(std::stoul(mca, nullptr, 16))).ToString() + " " +
                          ZQ::CIpAddress(static_cast<uint32_t>(std::stoul(src, nullptr, 16))).ToString() + " " +
                          (inc ? "INC" : "EXC"));
    }
    return filters;
}

// The host has reported its membership of the group on eth0 (the last
// column of /proc/net/igmp).
bool Reported(const std::string& group)
{
    const ZQ::CIpAddress a(group);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", a.GetOctet(3), a.GetOctet(2), a.GetOctet(1), a.GetOctet(0));
    std::istringstream lines(ReadProc("/proc/net/igmp"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(hex) == std::string::npos)
            continue;
        return !line.empty() && line.back() == '1';
    }
    return false;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

class IpmxInputNetnsTest : public IpmxInputFixture {
protected:
    void SetUp() override
    {
        if (!lab.Ready())
            GTEST_SKIP() << lab.SkipReason();
        adapter0 = "eth0";
        adapter0Mac = "02:00:00:00:02:0a";
        realProc = true;
    }
    TRM::CRet Source(const std::string& row, const std::string& source, const char* status)
    {
        return Txn({COp("ipmxinputigmpRowStatus", COid(row + "." + source), status)});
    }

    TestSupport::NetnsLab lab;
};

using Strings = std::vector<std::string>;

TEST_F(IpmxInputNetnsTest, KernelMembershipsFollowRowsFiltersAndDestruction)
{
    EXPECT_TRUE(lab.RunInUnit([this] {
        Build(1, {{"igmpVersion", "3"}});
        EXPECT_EQ(JoinedOnVeth(), (Strings{"239.193.1.3", "239.192.1.3", "239.192.1.2", "239.192.1.1"}));
        // Exclude filters of no source list nothing.
        EXPECT_TRUE(FiltersOnVeth().empty());
        EXPECT_NE(ReadProc("/proc/net/igmp").find("V3"), std::string::npos);

        // Include only the source of a filter row.
        EXPECT_TRUE(Txn({COp("ipmxinputIgmpFilterMode", COid("1.1.1.1"), "2"),
                         COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.20"), "4")}));
        EXPECT_EQ(FiltersOnVeth(), (Strings{"239.192.1.1 192.0.2.20 INC"}));
        // One source replaced by another in one transaction.
        EXPECT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.20"), "6"),
                         COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.21"), "4")}));
        EXPECT_EQ(FiltersOnVeth(), (Strings{"239.192.1.1 192.0.2.21 INC"}));
        // The last one deleted: including nothing leaves the group.
        EXPECT_TRUE(Source("1.1.1.1", "192.0.2.21", "6"));
        EXPECT_TRUE(FiltersOnVeth().empty());
        EXPECT_EQ(JoinedOnVeth(), (Strings{"239.193.1.3", "239.192.1.3", "239.192.1.2"}));
        EXPECT_FALSE(group1->GetStreamConfig().at(4).applied.joined);

        // The kernel's forced version is the namespace's own.
        Set("igmpVersion", "2");
        EXPECT_EQ(ReadProc(IpmxInputSource::FORCE_IGMP_VERSION_FILE), "2\n");
        EXPECT_NE(ReadProc("/proc/net/igmp").find("V2"), std::string::npos);

        group1.reset();
        group2.reset();
        EXPECT_TRUE(JoinedOnVeth().empty());
    }));
}

TEST_F(IpmxInputNetnsTest, PeerSeesLeaveAndReportAndTheAnnouncements)
{
    TestSupport::TempRoot dir;
    {
        std::string out;
        if (TestSupport::RunPeer({"tcpdump", "--version"}, out) != 0)
            GTEST_SKIP() << "tcpdump is not installed";
    }
    TestSupport::NetnsLab::Capture capture(lab, dir.Dir(), "igmp or arp");
    ASSERT_TRUE(capture.Listening());
    EXPECT_TRUE(lab.RunInUnit([this] {
        Build(1, {{"igmpVersion", "2"}});
        // IGMPv2 reports go out after a random delay of up to a second; a
        // leave is sent only by the host that reported last.
        EXPECT_TRUE(TestSupport::WaitFor([] { return Reported("239.192.1.3"); }));
        EXPECT_TRUE(Txn({COp("ipmxinputSendIgmpReport", COid("1.1.3.1"), "1")}));
        EXPECT_TRUE(TestSupport::WaitFor([] { return Reported("239.192.1.3"); }));
        clock.Advance(IpmxInputSource::ARP_PERIOD_MS);
        schedule.RunDue();
    }));
    const std::string seen = capture.Stop([](const std::string& text) {
        return Count(text, "who-has") >= 8 && Count(text, "v2 report 239.192.1.3") >= 2;
    });
    // IGMPv2: the data group left and reported again.
    EXPECT_NE(seen.find("igmp leave 239.192.1.3"), std::string::npos) << seen;
    EXPECT_NE(seen.find("igmp v2 report 239.192.1.3"), std::string::npos) << seen;
    // One announcement per receiving entry on eth0, the unsupported path 2
    // included (group 1: video, audio and data on both paths; group 2: data).
    EXPECT_EQ(Count(seen, "Request who-has 192.0.2.10 tell 192.0.2.10"), 8u) << seen;
    EXPECT_EQ(Count(seen, "who-has"), 8u) << seen;
    EXPECT_NE(seen.find("02:00:00:00:02:0a > ff:ff:ff:ff:ff:ff"), std::string::npos) << seen;
}

TEST_F(IpmxInputNetnsTest, AnUploadedSdpFileOfATransmitterMovesTheJoin)
{
    EXPECT_TRUE(lab.RunInUnit([this] {
        // The video file a transmitter writes for its group-1 rows.
        std::string video;
        {
            CoreTest::UnitServer transmitter(2);
            MakeSdpUnit(transmitter, "enc-01");
            MakeSdpTransmitter(transmitter, {{"1.1.1.1", "239.10.1.1", "5004", "1"}});
            SdpController generator(transmitter.Server(), schedule);
            ASSERT_TRUE(GenerateSdp(transmitter));
            std::ifstream in(transmitter.Root().Host(std::string(SdpController::SDP_DIR) + "video_enc-01.sdp"));
            video.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_NE(video.find("c=IN IP4 239.10.1.1/32"), std::string::npos) << video;

        Build(1, {{"igmpVersion", "3"}});
        EXPECT_EQ(JoinedOnVeth(), (Strings{"239.193.1.3", "239.192.1.3", "239.192.1.2", "239.192.1.1"}));
        SdpInputController upload(server->Server());
        server->Root().Write("/mnt/upload/video.sdp", video);
        EXPECT_EQ(HandUpload(*server, "VideoSdp", "/mnt/upload/video.sdp"), "1");
        EXPECT_TRUE(TestSupport::WaitFor([] {
            return JoinedOnVeth() == Strings{"239.10.1.1", "239.193.1.3", "239.192.1.3", "239.192.1.2"};
        })) << ::testing::PrintToString(JoinedOnVeth());
        EXPECT_EQ(Read("ipmxinputPort.1.1.1.1"), "5004");
    }));
}

} // namespace
} // namespace EndpointsTest
