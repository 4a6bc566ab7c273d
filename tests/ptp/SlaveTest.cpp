// The slave port on the driven core, following a two-step master: known
// t1 to t4 and corrections, the pairing of Sync and Follow_Up, the
// Delay_Req and Delay_Resp exchange and what the servo is handed.

#include "PortFixture.h"
#include "TimeValue.h"
#include "src/arch/velmora_ll_api.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_servo.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using PtpTest::Ns;
using PtpTest::PortFixture;
using Note = PortFixture::Note;

// Each test has the port follow one master whose messages come from the helpers below. With all
// defaults the delay is (48500 + 58000) / 2 = 53250 ns and the offset 48500 - 53250 = -4750 ns,
// small enough for the servo to lock.
struct Slave : PortFixture {
    // t1 + 1000 ns (Sync) + 500 ns (Follow_Up) sent, t2 received:
    // msDiff 48500 ns. t3 sent, t4 - 2000 ns received: smDiff 58000 ns.
    const ptp_Timestamp_t t1 = At(100, 0), t2 = At(100, 50000), t3 = At(100, 200000), t4 = At(100, 260000);
    static constexpr int64_t MS_DIFF = 48500, SM_DIFF = 58000;
    uint16_t delayReqSeq = 0, previousReqSeq = 0;

    // The sequenceId the next Delay_Req takes (the builder's counter).
    static uint16_t NextDelayReqSeq()
    {
        // Reads the counter by building a message that is thrown away, which uses up one
        // sequenceId; the port's next request gets the one after it. The cast wraps 65535 + 1 to
        // 0. Call it once right before a request is due, since each call moves the counter on.
        uint8_t m[PTP_DELAY_REQ_LENGTH];
        const ptp_Timestamp_t zero{};
        ptp_message_create_Delay_Req(m, &zero, 0);
        return static_cast<uint16_t>(Seq(std::vector<uint8_t>(m, m + sizeof m)) + 1);
    }
    // SLAVE with its first Delay_Req sent at t3.
    void Follow()
    {
        delayReqSeq = NextDelayReqSeq();
        // The transmit time has to be queued before the port gets to SLAVE, because on entering
        // that state it sends a Delay_Req at once.
        Transmitted(PTP_MSG_DELAY_REQ, delayReqSeq, t3);
        FollowMaster();
        notes.clear();
    }
    void SendDelayReq(ptp_Timestamp_t at)
    {
        previousReqSeq = delayReqSeq;
        delayReqSeq = NextDelayReqSeq();
        Transmitted(PTP_MSG_DELAY_REQ, delayReqSeq, at);
        ptp_slave_cycle_send_Delay_Req();
        Deliver();
    }

    static Msg Of(uint8_t type, uint16_t seq, int64_t correctionNs = 0, uint16_t flags = 0)
    {
        Msg m;
        m.type = type;
        m.sequenceId = seq;
        m.correctionNs = correctionNs;
        m.flags = flags;
        m.logInterval = -3;
        return m;
    }
    void Sync(uint16_t seq, int64_t correctionNs = 1000)
    {
        // The two-step flag makes the port ignore this origin time of 0 and wait for t1 in the
        // Follow_Up.
        Receive(Timed(Of(PTP_MSG_SYNC, seq, correctionNs, PTP_FLAG_TWO_STEP), At(0, 0)), t2);
    }
    void FollowUp(uint16_t seq, int64_t correctionNs = 500)
    {
        Receive(Timed(Of(PTP_MSG_FOLLOW_UP, seq, correctionNs), t1));
    }
    void Resp(uint16_t seq, ptp_Timestamp_t at, int8_t logInterval = 0x7F, Msg m = Of(PTP_MSG_DELAY_RESP, 0, 2000),
              ptp_PortIdentity_t requesting = {OWN_ID, 1})
    {
        // Overwrites both fields, so a caller's message only decides the rest, such as the clock
        // identity and the correction. The default interval 0x7F leaves the port's request
        // interval as it is.
        m.sequenceId = seq;
        m.logInterval = logInterval;
        Receive(DelayResp(m, at, requesting));
    }
    void Resp() { Resp(delayReqSeq, t4); }

    // The slave's own notifications (the servo and the pulses add theirs).
    std::vector<Note> SlaveNotes() const
    {
        std::vector<Note> n;
        for (const Note& note : notes)
            if (note.kind >= PTP_CB_SYNC_SAME_SEQ && note.kind <= PTP_CB_NEGATIVE_DELAY)
                n.push_back(note);
        return n;
    }
    // The last offset the servo was handed, as it published it.
    static int64_t ServoOffset()
    {
        int32_t seconds = 0, nanoseconds = 0;
        ll_api.ptp.get_sample_offset(&seconds, &nanoseconds);
        return seconds * 1000000000ll + nanoseconds;
    }

    // currentDS holds nanoseconds scaled by 65536, as PTP time intervals are; the division drops
    // the fraction towards zero.
    int64_t Delay() const { return block.currentDS.meanPathDelay / 65536; }
    int64_t Offset() const { return block.currentDS.offsetFromMaster / 65536; }
};

TEST_F(Slave, DelayAndOffsetComeFromTheFourTimesAndTheCorrections)
{
    Follow();
    Sync(10);
    FollowUp(10);
    EXPECT_EQ(Ns(block.slave.msDiff), MS_DIFF);
    EXPECT_EQ(block.slave.msReady, 1) << "no delay measured yet";
    EXPECT_EQ(Delay(), 0);
    // The servo samples the frequency from every pair.
    EXPECT_EQ(Ns(block.servo.prevT1), Ns(ptp_int128_t{0, 100000000000ull}) + 1500);
    EXPECT_EQ(Ns(block.servo.prevT2), 100000050000ll);
    // No offset yet: without a Delay_Resp there is no path delay, so the pair waits in msDiff.
    EXPECT_EQ(ServoOffset(), 0);
    Resp();
    EXPECT_EQ(Ns(block.slave.smDiff), SM_DIFF);
    const int64_t delay = (MS_DIFF + SM_DIFF) / 2;
    EXPECT_EQ(Delay(), delay);
    EXPECT_EQ(Offset(), MS_DIFF - delay);
    EXPECT_EQ(ServoOffset(), MS_DIFF - delay);
    EXPECT_EQ(block.servo.servoState, PTP_SERVO_LOCKED);
    EXPECT_EQ(block.slave.msReady, 0);
    EXPECT_EQ(block.slave.delayReqPending, 0);
    // The next pair is combined with the latest delay measurement.
    Sync(11);
    FollowUp(11, 1500);
    // The Follow_Up correction is 1000 ns larger, so msDiff is 47500, the delay (47500 + 58000) /
    // 2 = 52750 and the offset -5250.
    const int64_t msDiff = MS_DIFF - 1000;
    EXPECT_EQ(Delay(), (msDiff + SM_DIFF) / 2);
    EXPECT_EQ(Offset(), msDiff - (msDiff + SM_DIFF) / 2);
    EXPECT_EQ(ServoOffset(), msDiff - (msDiff + SM_DIFF) / 2);
    EXPECT_TRUE(SlaveNotes().empty());
    EXPECT_EQ(ptp_slave_curr_sync_is_two_step(), 1);
}

TEST_F(Slave, SyncAndFollowUpArePairedWhateverTheirOrderAndGaps)
{
    using Steps = std::function<void(Slave&)>;
    // paired tells whether t1 and t2 of one Sync came together. No Delay_Resp arrives in these
    // cases, so a finished pair stays visible in msReady.
    struct Case {
        const char* name;
        Steps steps;
        std::vector<Note> notes;
        bool paired;
    } cases[] = {
        {"in order", [](Slave& s) { s.Sync(5); s.FollowUp(5); }, {}, true},
        {"Follow_Up first", [](Slave& s) { s.FollowUp(5); s.Sync(5); }, {{13, 5, 0}}, true},
        {"Follow_Up missing",
         [](Slave& s) {
             s.Sync(5);
             // The second Sync takes the place of the first, whose missing Follow_Up is reported
             // as kind 12 with sequenceId 5.
             s.Sync(6);
             s.FollowUp(6);
         },
         {{12, 5, 0}},
         true},
        {"wrap without a gap",
         [](Slave& s) {
             s.Sync(0xFFFF);
             s.FollowUp(0xFFFF);
             s.Sync(0);
             s.FollowUp(0);
         },
         {},
         true},
        {"gaps",
         [](Slave& s) {
             s.Sync(5);
             s.FollowUp(5);
             s.Sync(8);
             s.FollowUp(8);
         },
         {{8, 8, 6}, {11, 8, 6}},
         true},
        {"repeated Sync", [](Slave& s) { s.Sync(5); s.Sync(5); }, {{7, 5, 0}}, false},
        {"repeated Follow_Up",
         [](Slave& s) {
             s.Sync(5);
             s.FollowUp(5);
             s.FollowUp(5);
         },
         {{10, 5, 0}},
         true},
        {"Follow_Up of another Sync",
         [](Slave& s) {
             // An early Follow_Up is held for its Sync; when Sync 5 comes instead of 4, the held
             // one is dropped and reported with its own number, without the kind 13 that a match
             // gives.
             s.FollowUp(4);
             s.Sync(5);
         },
         {{9, 4, 0}},
         false},
    };
    for (const Case& c : cases) {
        Follow();
        c.steps(*this);
        EXPECT_EQ(SlaveNotes(), c.notes) << c.name;
        EXPECT_EQ(block.slave.msReady, c.paired ? 1 : 0) << c.name;
        if (c.paired) {
            EXPECT_EQ(Ns(block.slave.msDiff), MS_DIFF) << c.name;
        }
        // Leave SLAVE and come back for the next case.
        ptp_set_domainNumber(1);
        // Leaving and re-entering SLAVE clears the sequence state; without it the Sync 5 of the
        // next case would count as a repeat of this one.
        ptp_set_domainNumber(127);
        TakeAll();
    }
}

TEST_F(Slave, OneStepMasterGivesT1FromTheSync)
{
    Follow();
    // No two-step flag, so t1 is the Sync's own origin time. One correction of 1500 stands for the
    // 1000 + 500 of the two-step exchange, which keeps msDiff the same.
    Receive(Timed(Of(PTP_MSG_SYNC, 3, 1500), t1), t2);
    EXPECT_EQ(ptp_slave_curr_sync_is_two_step(), 0);
    EXPECT_EQ(block.slave.msReady, 1);
    EXPECT_EQ(Ns(block.slave.msDiff), MS_DIFF);
    Resp();
    EXPECT_EQ(Offset(), MS_DIFF - (MS_DIFF + SM_DIFF) / 2);
}

TEST_F(Slave, EnteringSlaveSendsADelayReqWithItsTransmitTime)
{
    Follow();
    uint32_t eth = 9;
    std::vector<uint8_t> frame;
    const std::vector<uint8_t> req = TakeMessage(&frame, &eth);
    ASSERT_EQ(req.size(), 44u);
    EXPECT_EQ(req[0], PTP_MSG_DELAY_REQ);
    EXPECT_EQ(Seq(req), delayReqSeq);
    EXPECT_EQ(req[6] & 0x04, 0) << "multicast";
    // The destination address of the IPv4 header, 16 bytes into it after the 14 bytes of the
    // Ethernet header.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 30, frame.begin() + 34), (std::vector<uint8_t>{224, 0, 1, 129}));
    EXPECT_EQ(eth, 0u);
    EXPECT_EQ(block.slave.delayReqPending, 1);
    EXPECT_EQ(block.slave.delayReqSeq, delayReqSeq);
    EXPECT_EQ(Ns(block.slave.t3), 100 * 1000000000ll + 200000);

    // Unicast: to the master's address, with the flag.
    ptp_slave_set_unicast_delay_req(1);
    SendDelayReq(t3);
    const std::vector<uint8_t> uni = TakeMessage(&frame);
    ASSERT_EQ(uni.size(), 44u);
    EXPECT_EQ(uni[6] & 0x04, 0x04);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 6),
              std::vector<uint8_t>(SENDER_MAC, SENDER_MAC + 6));
    EXPECT_EQ(ptp_conv_uint_from_array(&frame[30], 4), SENDER_IP);
    // A new request while the last one is still pending gives up the old one, which is reported as
    // kind 17.
    EXPECT_EQ(SlaveNotes(), (std::vector<Note>{{17, previousReqSeq, 0}})) << "the first unanswered";
}

TEST_F(Slave, DelayRespMustAnswerTheOutstandingRequestOfThisPort)
{
    Follow();
    // Has a pair waiting, so a Delay_Resp taken by mistake would give a nonzero delay at once.
    Sync(1);
    FollowUp(1);
    struct Case {
        const char* name;
        std::function<void(Slave&)> resp;
        std::vector<Note> notes;
    } cases[] = {
        {"another port",
         [](Slave& s) { s.Resp(s.delayReqSeq, s.t4, 0x7F, Of(PTP_MSG_DELAY_RESP, 0, 2000), {OWN_ID, 2}); },
         {}},
        {"another master",
         [](Slave& s) {
             Msg m = Of(PTP_MSG_DELAY_RESP, 0, 2000);
             m.clock = OTHER_ID;
             s.Resp(s.delayReqSeq, s.t4, 0x7F, m);
         },
         {}},
        {"an older request",
         [](Slave& s) {
             s.SendDelayReq(s.t3);
             s.Resp(s.previousReqSeq, s.t4);
         },
         {{17, -1, 0}, {16, -1, -2}}},
    };
    for (Case& c : cases) {
        notes.clear();
        // Runs before the placeholders are filled in, as the request sent by the last case decides
        // both sequenceIds.
        c.resp(*this);
        // -1 and -2 stand for the sequenceIds of the older and the newer request.
        for (Note& n : c.notes)
            for (int32_t* v : {&n.value1, &n.value2})
                *v = *v == -1 ? previousReqSeq : *v == -2 ? delayReqSeq : *v;
        EXPECT_EQ(SlaveNotes(), c.notes) << c.name;
        EXPECT_EQ(block.slave.smReady, 0) << c.name;
        EXPECT_EQ(Delay(), 0) << c.name;
    }
    // The answer to the outstanding one; its repeat; one unasked.
    notes.clear();
    Resp();
    EXPECT_EQ(block.slave.smReady, 1);
    Resp();
    // Kind 15 is an answer with no request outstanding; kind 16 above is one that doesn't match
    // the request still outstanding.
    Resp(static_cast<uint16_t>(delayReqSeq + 7), t4);
    EXPECT_EQ(SlaveNotes(), (std::vector<Note>{{14, delayReqSeq, 0}, {15, static_cast<uint16_t>(delayReqSeq + 7), 0}}));
}

TEST_F(Slave, ANegativeDelayIsUsedAsZero)
{
    Follow();
    Sync(1);
    FollowUp(1);
    // t4 - t3 - correction = 140000 - 200000 - 2000 = -62000, so the delay is (48500 - 62000) / 2
    // = -6750. That value is reported, but 0 is used and the offset is all of msDiff.
    Resp(delayReqSeq, At(100, 140000));   // smDiff -62000
    const int64_t delay = (MS_DIFF - 62000) / 2;
    EXPECT_EQ(SlaveNotes(), (std::vector<Note>{{18, static_cast<int32_t>(delay), 0}}));
    EXPECT_EQ(Delay(), 0);
    EXPECT_EQ(Offset(), MS_DIFF);
    EXPECT_EQ(ServoOffset(), MS_DIFF);
}

TEST_F(Slave, AStepOfTheClockDrainsTheReceiveTimeStamps)
{
    Follow();
    // Completes a delay measurement, so the Sync below yields an offset at once and smReady has
    // something to lose.
    Resp();
    // A receive time taken before the step waits for its message.
    board.mac.Push(PtpTest::PtpBoard::Fifo::Rx, PtpTest::PtpBoard::Record(PTP_MSG_SYNC, 99, 1, 2));
    const std::vector<uint8_t> stray = Timed(Of(PTP_MSG_SYNC, 99), At(0, 0));
    auto queue = [&] { return ptp_net_kezo_set_rcv_ptp_pkt(stray.data(), 44, 0, SENDER_IP, SENDER_MAC); };
    ASSERT_EQ(queue(), 0);
    ptp_net_rcv_message_t dropped;
    ptp_net_rcv_message(&dropped);

    // A one-step Sync 2 s off: the offset is far beyond the lock, the
    // servo steps the clock.
    Receive(Timed(Of(PTP_MSG_SYNC, 1, 0), At(100, 0)), At(102, 0));
    const int64_t msDiff = 2000000000;
    // 2 s less the delay of (2000000000 + 58000) / 2 gives 999971000 ns, about half the real
    // distance, because the smDiff measured earlier is still in the mean.
    EXPECT_EQ(ServoOffset(), msDiff - (msDiff + SM_DIFF) / 2);
    EXPECT_EQ(block.servo.servoState, PTP_SERVO_UNLOCKED);
    EXPECT_EQ(queue(), PTP_RET_BAD_MESSAGE) << "the stale receive time is gone";

    // The delay measured before the step is stale too: the next pair feeds
    // no offset until a new Delay_Resp (it would step again by half).
    EXPECT_EQ(block.slave.smReady, 0);
    const int64_t stepped = ServoOffset();
    Receive(Timed(Of(PTP_MSG_SYNC, 2, 0), At(200, 0)), At(200, 0));
    EXPECT_EQ(ServoOffset(), stepped) << "no offset from the delay measured before the step";
}

TEST_F(Slave, TheMastersDelayReqRateIsTakenUnlessItAsksNone)
{
    Follow();
    TakeAll();
    Resp();
    EXPECT_EQ(block.portDS.logMinDelayReqInterval, -3);
    // The timer period is 1000 x 2^-3 = 125 ms; with -1 below it becomes 500 ms. The 0x7F of the
    // default answer names no interval and changes nothing.
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_DELAY_REQ].interval_ms, 125u);
    EXPECT_TRUE(TakeAll().empty());

    // The first request is already answered, so a new one is needed before another Delay_Resp can
    // be accepted.
    SendDelayReq(t3);
    TakeAll();
    Resp(delayReqSeq, t4, -1);
    EXPECT_EQ(block.portDS.logMinDelayReqInterval, -1);
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_DELAY_REQ].interval_ms, 500u);
    EXPECT_EQ(TakeAll().size(), 1u) << "the new period starts with a Delay_Req";
    EXPECT_EQ(ptp_set_logMinDelayReqInterval(5), -5);
    EXPECT_EQ(ptp_set_logMinDelayReqInterval(-8), -5);
    EXPECT_EQ(block.portDS.logMinDelayReqInterval, -1);
}

TEST_F(Slave, ForcedServoModesOnlyFollowTheIntervalAndTheStepMode)
{
    Follow();
    TakeAll();
    // From here the port takes only the interval and the two-step flag from a Sync; sequence
    // numbers, times and answers are passed over, and no Delay_Req goes out.
    block.origDS.servoMode = PTP_SERVO_HOLDOVER;
    Msg sync = Of(PTP_MSG_SYNC, 1, 0, PTP_FLAG_TWO_STEP);
    sync.logInterval = -4;
    Receive(Timed(sync, At(0, 0)), t2);
    EXPECT_EQ(block.portDS.logSyncInterval, -4);
    EXPECT_EQ(block.slave.twoStep, 1);
    FollowUp(1);
    Resp();
    ptp_slave_cycle_send_Delay_Req();
    EXPECT_EQ(block.slave.syncSeqValid, 0);
    EXPECT_EQ(block.slave.t2Valid, 0);
    EXPECT_EQ(block.slave.followUpSeqValid, 0);
    EXPECT_EQ(block.slave.delayRespSeqValid, 0);
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_TRUE(notes.empty());
}

} // namespace
