// The master port on the driven core (reached by clearing slave-only and
// lowering priority1, which the product never does): Sync with its
// Follow_Up, the answers to Delay_Req and the sync interval.

#include "PortFixture.h"
#include "virivi/src/core/ptp_servo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using PtpTest::From;
using PtpTest::PortFixture;

// Brings the port to MASTER and examines the frames it sends and the state it leaves in block.
// Lead does the work: it makes the clock eligible, supplies a transmit time for the Sync about to
// go out and runs until the state changes. That time has to be registered under the Sync's
// sequenceId before the Sync is sent, or no Follow_Up comes. Entering MASTER already sends
// messages, so tests that look at later ones first drop these with TakeAll.
struct Master : PortFixture {
    const ptp_Timestamp_t sent = At(1234, 5678);

    // The sequenceId of the next Sync (the builder leaves the counter).
    static uint16_t NextSyncSeq()
    {
        uint8_t m[PTP_SYNC_LENGTH];
        const ptp_Timestamp_t zero{};
        ptp_message_create_Sync(m, &zero);
        return Seq(std::vector<uint8_t>(m, m + sizeof m));
    }
    // MASTER at the first receipt timeout, its Sync sent at sent.
    void Lead()
    {
        Start();
        ASSERT_EQ(ptp_set_slaveOnly(0), 0);
        ASSERT_EQ(ptp_set_priority1(1), 0);
        // The first Sync leaves as soon as the port becomes MASTER, inside Run, so its number has
        // to be predicted here.
        Transmitted(PTP_MSG_SYNC, NextSyncSeq(), sent);
        // The lambda tells Run to go on while it returns true; the assertion below catches a port
        // that is still not MASTER after 1100 ms.
        Run(1100, [this] { return State() != PTP_PORT_STATE_MASTER; });
        ASSERT_EQ(State(), PTP_PORT_STATE_MASTER);
    }
    static std::vector<uint8_t> Ip(const std::vector<uint8_t>& frame, size_t at)
    {
        return std::vector<uint8_t>(frame.begin() + at, frame.begin() + at + 4);
    }
};

TEST_F(Master, EnteringMasterSendsAnnounceSyncAndFollowUpAtOnce)
{
    // Taken before Lead, because the Follow_Up sent there moves the counter on.
    const uint16_t seq = NextSyncSeq();
    Lead();
    const std::vector<std::vector<uint8_t>> sent_now = TakeAll();
    ASSERT_GE(sent_now.size(), 3u);
    const std::vector<uint8_t>&announce = sent_now[0], &sync = sent_now[1], &followUp = sent_now[2];
    EXPECT_EQ(announce[0], PTP_MSG_ANNOUNCE);
    EXPECT_EQ(announce.size(), PTP_ANNOUNCE_LENGTH);
    // Octet 47 is 13 into the body after the 34-octet header: 10 of time stamp, 2 of UTC offset
    // and 1 reserved.
    EXPECT_EQ(announce[47], 1) << "priority1";
    EXPECT_EQ(ptp_conv_clockid_from_array(&announce[53]), OWN_ID);
    EXPECT_EQ(sync[0], PTP_MSG_SYNC);
    EXPECT_EQ(sync.size(), PTP_SYNC_LENGTH);
    EXPECT_EQ(sync[6], 0x02) << "two-step";
    EXPECT_EQ(followUp[0], PTP_MSG_FOLLOW_UP);
    EXPECT_EQ(Seq(sync), seq);
    EXPECT_EQ(Seq(followUp), seq);
    ptp_Timestamp_t precise;
    ptp_conv_Timestamp_from_array(&precise, &followUp[34]);
    EXPECT_EQ(precise.seconds, sent.seconds);
    EXPECT_EQ(precise.nanoseconds, sent.nanoseconds);
    EXPECT_EQ(block.parentDS.grandmasterIdentity, OWN_ID);
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_SYNC].running, 1);
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_DELAY_REQ].running, 0);
}

TEST_F(Master, ASyncWithoutTransmitTimeGetsNoFollowUpAndItsSequenceIdIsTakenAgain)
{
    Lead();
    TakeAll();
    const uint16_t seq = NextSyncSeq();
    // No transmit time was registered for this number, so the Sync goes out alone.
    ptp_master_cycle_send_Sync();
    std::vector<std::vector<uint8_t>> out = TakeAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], PTP_MSG_SYNC);
    EXPECT_EQ(Seq(out[0]), seq);

    Transmitted(PTP_MSG_SYNC, seq, sent);
    ptp_master_cycle_send_Sync();
    out = TakeAll();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(Seq(out[0]), seq);
    EXPECT_EQ(out[1][0], PTP_MSG_FOLLOW_UP);
    EXPECT_EQ(Seq(out[1]), seq);
    // Both Syncs used seq; building the Follow_Up is what moved the counter. The cast lets 65535
    // wrap to 0.
    EXPECT_EQ(NextSyncSeq(), static_cast<uint16_t>(seq + 1));
}

TEST_F(Master, DelayReqIsAnsweredWithItsReceiveTimeToTheGroupOrItsSender)
{
    Lead();
    TakeAll();
    From peer;
    peer.ip = 0xC0A80A63;   // 192.168.10.99
    peer.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<uint8_t> mac, ip;
    } cases[] = {
        {"multicast", 0, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x81}, {224, 0, 1, 129}},
        {"unicast", PTP_FLAG_UNICAST, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {192, 168, 10, 99}},
    };
    uint16_t seq = 70;
    for (const Case& c : cases) {
        Msg req;
        req.type = PTP_MSG_DELAY_REQ;
        req.clock = OTHER_ID;
        req.port = 3;
        req.sequenceId = ++seq;
        req.flags = c.flags;
        // Differs per case (4392 and 4393 ns), and the request's own time is 0, so the answer must
        // have got it from the receive stamp.
        const ptp_Timestamp_t received = At(2000, 4321 + seq);
        Receive(Timed(req, At(0, 0)), &received, peer);
        std::vector<uint8_t> frame;
        const std::vector<uint8_t> resp = TakeMessage(&frame);
        frames.push_back(frame);
        ASSERT_EQ(resp.size(), PTP_DELAY_RESP_LENGTH) << c.name;
        EXPECT_EQ(resp[0], PTP_MSG_DELAY_RESP) << c.name;
        EXPECT_EQ(Seq(resp), seq) << c.name;
        EXPECT_EQ(resp[6] & 0x04, c.flags >> 8) << c.name;
        ptp_Timestamp_t t4;
        ptp_conv_Timestamp_from_array(&t4, &resp[34]);
        EXPECT_EQ(t4.seconds, 2000u) << c.name;
        EXPECT_EQ(t4.nanoseconds, received.nanoseconds) << c.name;
        ptp_PortIdentity_t requesting;
        ptp_conv_PortIdentity_from_array(&requesting, &resp[44]);
        EXPECT_EQ(requesting.clockIdentity, OTHER_ID) << c.name;
        EXPECT_EQ(requesting.portNumber, 3) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 6), c.mac) << c.name;
        // The destination address sits at 30: 14 octets of Ethernet header and 16 into the IP
        // header. With a 20-octet IP header the UDP destination port follows at 36.
        EXPECT_EQ(Ip(frame, 30), c.ip) << c.name;
        EXPECT_EQ(ptp_conv_uint_from_array(&frame[36], 2), 320u) << c.name << ": general port";
    }

    // No receive time: nothing true to answer.
    ptp_set_log_level(PTP_LOG_LEVEL_DEBUG);
    Msg req;
    req.type = PTP_MSG_DELAY_REQ;
    req.clock = OTHER_ID;
    req.sequenceId = 90;
    Receive(Timed(req, At(0, 0)));
    EXPECT_TRUE(TakeAll().empty());
    bool logged = false;
    for (const std::string& line : log.Taken())
        logged |= line == "[VIRIVI](DEBUG)     --> Received Delay_Req: no receive time stamp, not answered\n";
    EXPECT_TRUE(logged);
}

TEST_F(Master, TheSyncIntervalTakesMinus7ToMinus1AndOnlyANewValueActs)
{
    Lead();
    TakeAll();
    // Out of range is refused with -5 and leaves the interval of -3 and the servo's filter as they
    // were.
    EXPECT_EQ(ptp_set_logSyncInterval(0), -5);
    EXPECT_EQ(ptp_set_logSyncInterval(-8), -5);
    EXPECT_EQ(block.portDS.logSyncInterval, -3);
    EXPECT_EQ(block.servo.stage[0].b0, 256u);

    EXPECT_EQ(ptp_set_logSyncInterval(-4), 0);
    EXPECT_EQ(block.portDS.logSyncInterval, -4);
    // 2 to the power of -4 s is 62.5 ms, which the timer holds as 64.
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_SYNC].interval_ms, 64u);
    EXPECT_EQ(block.servo.stage[0].b0, 128u) << "the servo's filter follows the interval";
    // The Sync stands alone because no transmit time was registered for it.
    EXPECT_EQ(TakeAll().size(), 1u) << "the new period starts with a Sync";
    Run(16);
    EXPECT_EQ(ptp_set_logSyncInterval(-4), 0);
    // A restarted period would show 0 here instead of the 16 ms already run.
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_SYNC].elapsed_ms, 16u) << "the same value changes nothing";
    EXPECT_TRUE(TakeAll().empty());
}

} // namespace
