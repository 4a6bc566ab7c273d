// What the ports send, as a real decoder reads it: a slave's exchange with
// its master, then the same clock as master, every frame taken from the
// send ring written to one pcap file for tshark.

#include "Pcap.h"
#include "PortFixture.h"
#include "RealPeer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using PtpTest::From;
using PtpTest::PortFixture;

struct PortWire : PortFixture {
    void TakeSent()
    {
        for (std::vector<uint8_t> m = Take(); !m.empty(); m = Take()) {
        }
    }
};

TEST_F(PortWire, EveryFrameSentDecodesInTshark)
{
    // Slave: Delay_Req to the group and to the master.
    Transmitted(PTP_MSG_DELAY_REQ, 0, At(100, 200000));
    FollowMaster();
    ptp_slave_set_unicast_delay_req(1);
    Transmitted(PTP_MSG_DELAY_REQ, 0, At(100, 300000));
    ptp_slave_cycle_send_Delay_Req();
    TakeSent();

    // Master: Announce, Sync and Follow_Up, Delay_Resp to the group and to
    // a requester.
    ASSERT_EQ(ptp_set_slaveOnly(0), 0);
    ASSERT_EQ(ptp_set_priority1(1), 0);
    Transmitted(PTP_MSG_SYNC, 0, At(1234, 5678));
    Run(1100, [this] { return State() != PTP_PORT_STATE_MASTER; });
    ASSERT_EQ(State(), PTP_PORT_STATE_MASTER);
    for (uint16_t flags : {uint16_t{0}, uint16_t{PTP_FLAG_UNICAST}}) {
        Msg req;
        req.type = PTP_MSG_DELAY_REQ;
        req.clock = OTHER_ID;
        req.sequenceId = static_cast<uint16_t>(50 + flags);
        req.flags = flags;
        const ptp_Timestamp_t received = At(2000, 1000);
        Receive(Timed(req, At(0, 0)), &received, From());
    }
    TakeSent();

    ASSERT_GE(frames.size(), 7u);

    if (!TestSupport::HasPeer("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    TestSupport::PcapFile pcap;
    for (const std::vector<uint8_t>& f : frames)
        pcap.Append(std::string(f.begin(), f.end()));
    const std::string file = testing::TempDir() + "/ports.pcap";
    std::ofstream(file, std::ios::binary) << pcap.Data();
    std::string out;
    ASSERT_EQ(TestSupport::RunPeer({"tshark", "-n", "-V", "-r", file}, out), 0) << out;
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Expert Info (Error"), std::string::npos) << out;
    for (const char* expected :
         {"messageType: Delay_Req Message (0x1)", "messageType: Announce Message (0xb)",
          "messageType: Sync Message (0x0)", "messageType: Follow_Up Message (0x8)",
          "messageType: Delay_Resp Message (0x9)", "priority1: 1", "PTP_UNICAST: True"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
}

} // namespace
