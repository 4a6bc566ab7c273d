// The best master clock on the driven core: qualification and the port
// state on a timeline of Announce messages, the loss of the master, the
// master list as the application hears it, and the settings.

#include "PortFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using PtpTest::PortFixture;
using Note = PortFixture::Note;
using Report = PortFixture::MasterReport;

// Plays Announce messages into the protocol core on a simulated clock and checks which master it
// follows, when the port changes state and what the application is told. Announcing sends from
// inside the tick callback of Run and keeps the time of the latest message in last_announce_ms,
// against which the tests measure what follows. Results are read from the fixture's block, from
// the collected notes and from the master reports. Notes and reports accumulate, so a test empties
// them before the step it wants to observe.
struct Bmc : PortFixture {
    // An Announce of the master every 250 ms from first_ms on, until
    // stop_ms (next writes it, given the time); stops when done says so.
    void Announcing(uint32_t first_ms, uint32_t stop_ms, uint32_t run_ms, std::function<bool()> done,
                    std::function<std::vector<uint8_t>(uint32_t)> next = {})
    {
        // The plan moves on by 250 from the due time and not from the tick that sent, so lateness
        // does not add up: with 8 ms ticks the dues 0, 250 and 500 go out at 8, 256 and 504.
        uint32_t due = first_ms;
        const std::vector<uint8_t> a = Announce(Msg(), Body());
        Run(run_ms, [&] {
            if (now_ms >= due && now_ms < stop_ms) {
                Receive(next ? next(now_ms) : a);
                last_announce_ms = now_ms;
                due += 250;
            }
            // Asked after the Receive of the same tick, so a change caused by an Announce is seen
            // while now_ms still equals last_announce_ms.
            return !done();
        });
    }
    uint32_t last_announce_ms = 0;
    // A reference into the block, so each call shows the current record; i is not checked against
    // rec_num.
    const ptp_master_record_t& Record(uint32_t i) const { return block.foreignMasterDS.rec[i]; }
};

TEST_F(Bmc, ListeningGoesToSlaveAtTheFirstReceiptTimeoutWithTheRecordQualifiedBefore)
{
    Start();
    notes.clear();
    // Zero stands for "not seen yet", which works because the first tick already reads 8 ms.
    uint32_t qualified_ms = 0, first_timeout_ms = 0;
    Announcing(0, 10000, 3000, [&] {
        if (!qualified_ms && Record(0).is_q)
            qualified_ms = now_ms;
        if (!first_timeout_ms && block.foreignMasterDS.receiptTimeoutFired)
            first_timeout_ms = now_ms;
        return first_timeout_ms != 0;
    });
    // Announces at 8 and 256 ms: the second qualifies it.
    EXPECT_EQ(qualified_ms, 256u);
    // The timeout is 3 Announce intervals plus up to one more: 3 x 250 = 750 ms to 4 x 250 = 1000
    // ms. It fires although Announces keep arriving.
    EXPECT_GE(first_timeout_ms, 750u);
    EXPECT_LE(first_timeout_ms, 1000u);
    EXPECT_EQ(State(), PTP_PORT_STATE_SLAVE);
    // The two numbers are the states of the transition; the way back to LISTENING reports them
    // swapped, as 3 and 8. It is an ASSERT because notes[0] is read next.
    ASSERT_EQ(Notes(PTP_CB_PORT_STATE), (std::vector<Note>{{0, 8, 3}}));
    EXPECT_EQ(notes[0].at_ms, first_timeout_ms) << "not before the receipt timeout";
    EXPECT_EQ(block.parentDS.parentPortIdentity.clockIdentity, MASTER_ID);
    EXPECT_EQ(block.parentDS.grandmasterIdentity, MASTER_ID);
    // PTP counts the hop to this clock, so a directly attached grandmaster gives 1.
    EXPECT_EQ(block.currentDS.stepsRemoved, 1);
    EXPECT_EQ(block.origDS.masterAddress.ip, SENDER_IP);
}

TEST_F(Bmc, AMasterHeardAfterTheFirstTimeoutIsFollowedAtTheAnnounceThatQualifiesIt)
{
    Start();
    // Longer than the 1000 ms upper bound of the receipt timeout, so it has fired without any
    // master heard.
    Run(1100);
    ASSERT_TRUE(block.foreignMasterDS.receiptTimeoutFired);
    ASSERT_EQ(State(), PTP_PORT_STATE_LISTENING);
    uint32_t slave_ms = 0;
    Announcing(now_ms + 8, 10000, 1000, [&] {
        if (State() == PTP_PORT_STATE_SLAVE)
            slave_ms = now_ms;
        return slave_ms != 0;
    });
    // The state must change within the handling of the Announce itself; waiting for a later timer
    // would make slave_ms larger.
    EXPECT_EQ(slave_ms, last_announce_ms);
    EXPECT_TRUE(Record(0).is_q);
    EXPECT_EQ(Record(0).selected, 1);
}

TEST_F(Bmc, AMasterChangingPriority1InEveryAnnounceNeverQualifies)
{
    Start();
    // The priority alternates with the 250 ms slot: 100 at 8 ms, 101 at 256 ms, 100 again at 504
    // ms. Each Announce therefore differs from the one before.
    Announcing(0, 10000, 3000, [] { return false; }, [this](uint32_t t) {
        return Announce(Msg(), Body(MASTER_ID, static_cast<uint8_t>(100 + t / 250 % 2)));
    });
    EXPECT_EQ(block.foreignMasterDS.rec_num, 1u);
    EXPECT_EQ(Record(0).is_q, 0);
    // A changed Announce leaves the count at 1, short of the two equal ones that qualified the
    // master in the first test.
    EXPECT_EQ(Record(0).q_num, 1u);
    EXPECT_EQ(State(), PTP_PORT_STATE_LISTENING);
}

TEST_F(Bmc, ALostMasterIsDroppedAtTheSecondTimeoutAndReportedAtTheFirstSilentListCheck)
{
    Start();
    // The master stops at 2000 ms. Expiries since its last Announce: the
    // first resets its count, the second removes it.
    int expiries = 0;
    uint32_t counted_from = 0, listening_ms = 0;
    // Stays true once set, so the watch goes on after the port has left SLAVE.
    bool slave = false;
    Announcing(0, 2000, 12000, [&] {
        slave |= State() == PTP_PORT_STATE_SLAVE;
        if (!slave)
            return false;
        // Each new Announce starts the measurement over, so the count, notes and reports left at
        // the end belong to the silence after the last one, sent at 1752 ms.
        if (counted_from != last_announce_ms) {
            counted_from = last_announce_ms;
            expiries = 0;
            notes.clear();
            TakeReports();
        }
        // An elapsed time of 0 marks the tick in which the timer started over. The tick of the
        // Announce itself is left out, and so is everything after the port has reached LISTENING.
        if (block.cycle.timer[PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT].elapsed_ms == 0 && !listening_ms &&
            now_ms > last_announce_ms) {
            ++expiries;
            if (expiries == 1) {
                EXPECT_EQ(block.foreignMasterDS.rec_num, 1u);
                EXPECT_EQ(Record(0).q_num, 0u);
                EXPECT_EQ(State(), PTP_PORT_STATE_SLAVE);
            }
        }
        // Must follow the count above: the second expiry drops the master in this same tick and
        // would be missed if listening_ms were already set.
        if (!listening_ms && State() == PTP_PORT_STATE_LISTENING)
            listening_ms = now_ms;
        return false;
    });
    EXPECT_EQ(expiries, 2);
    EXPECT_EQ(block.foreignMasterDS.rec_num, 0u);
    EXPECT_EQ(Notes(PTP_CB_PORT_STATE), (std::vector<Note>{{0, 3, 8}}));
    EXPECT_EQ(block.parentDS.parentPortIdentity.clockIdentity, OWN_ID);
    // The list is checked every 3000 ms from the start: the first check
    // whose whole period was silent reports the master gone.
    const std::vector<Report> r = TakeReports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (Report{MASTER_ID, PTP_MASTER_CHANGED, 0, 0})) << "the sync mark goes at LISTENING";
    EXPECT_EQ(r[1].kind, PTP_MASTER_REMOVED);
    // Moves on until the 3000 ms period before the check begins at or after the last Announce.
    // With that at 1752 ms, the check at 3000 still covers it and the one at 6000 is the first
    // silent one.
    uint32_t first_silent_check = 3000;
    while (first_silent_check - 3000 < last_announce_ms)
        first_silent_check += 3000;
    EXPECT_EQ(r[1].at_ms, first_silent_check);
}

TEST_F(Bmc, TheMasterListHearsEveryDomainAndKeepsAtMost128)
{
    Start();
    Msg m;
    Receive(Announce(m, Body()));
    Receive(Announce(m, Body()));
    Msg other;
    other.clock = OTHER_ID;
    other.domain = 0;
    Receive(Announce(other, Body(OTHER_ID)));
    Receive(Announce(other, Body(OTHER_ID)));
    // Two Announces of one master give a single ADDED.
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{MASTER_ID, PTP_MASTER_ADDED, 0, 0},
                                                  {OTHER_ID, PTP_MASTER_ADDED, 0, 0}}));
    EXPECT_EQ(block.foreignMasterDS.rec_num, 1u) << "another domain is no candidate";
    EXPECT_EQ(ptp_bmc_list_entry(1)->domainNumber, 0);

    Receive(Announce(m, Body(MASTER_ID, 7)));
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{MASTER_ID, PTP_MASTER_CHANGED, 0, 0}}));

    // Ports 2 to 127 are 126 further port identities, which with the two entries above fill the
    // list to 128. Domain 5 keeps them out of the candidates, so they do not disturb rec_num.
    for (uint16_t port = 2; port <= 127; ++port) {
        Msg p;
        p.port = port;
        p.domain = 5;
        Receive(Announce(p, Body()));
    }
    EXPECT_EQ(TakeReports().size(), 126u);
    Msg extra;
    // A new clock identity in the clock's own domain: the full list refuses it without a report,
    // while the separate foreign master records still take it.
    extra.clock = OTHER_ID + 1;
    Receive(Announce(extra, Body(OTHER_ID + 1)));
    EXPECT_TRUE(TakeReports().empty()) << "the 129th master";
    EXPECT_EQ(block.foreignMasterDS.rec_num, 2u) << "it is still a candidate";
}

TEST_F(Bmc, ABetterMasterWhileSlaveMovesTheSelectionAndRestartsTheSlave)
{
    FollowMaster();
    TakeAll();
    Msg sync;
    sync.type = PTP_MSG_SYNC;
    sync.sequenceId = 40;
    Receive(Timed(sync, At(0, 0)), At(1, 0));
    // Makes sure there is Sync state to lose; otherwise the check for 0 at the end would prove
    // nothing.
    ASSERT_EQ(block.slave.syncSeqValid, 1);
    notes.clear();
    TakeReports();

    Msg better;
    better.clock = OTHER_ID;
    // The lower priority1 wins, so 50 beats the followed master's 128 as soon as the newcomer is
    // qualified.
    const std::vector<uint8_t> a = Announce(better, Body(OTHER_ID, 50));
    Receive(a);
    EXPECT_EQ(block.parentDS.parentPortIdentity.clockIdentity, MASTER_ID) << "not qualified yet";
    Receive(a);
    EXPECT_EQ(State(), PTP_PORT_STATE_SLAVE);
    EXPECT_EQ(block.parentDS.parentPortIdentity.clockIdentity, OTHER_ID);
    EXPECT_EQ(block.parentDS.grandmasterPriority1, 50);
    EXPECT_EQ(block.foreignMasterDS.rec[0].selected, 1);
    EXPECT_EQ(block.foreignMasterDS.rec[1].selected, 0);
    // The complete list is compared, so this also proves that no port state note is sent: the port
    // stays SLAVE through the switch.
    EXPECT_EQ(notes, (std::vector<Note>{{PTP_CB_PARENT, 0, 0}, {PTP_CB_GRANDMASTER, 0, 0}}));
    // The old master gives up its mark before the new one gets it, so the application does not see
    // two marked at once.
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{OTHER_ID, PTP_MASTER_ADDED, 0, 0},
                                                  {MASTER_ID, PTP_MASTER_CHANGED, 0, 0},
                                                  {OTHER_ID, PTP_MASTER_CHANGED, 1, 0}}));
    EXPECT_EQ(block.slave.syncSeqValid, 0) << "the slave starts again";
    EXPECT_TRUE(TakeAll().empty()) << "no Delay_Req: the timer keeps running";
}

TEST_F(Bmc, SettingsRestartTheDecisionOnlyWhenTheyChange)
{
    FollowMaster();
    TakeAll();
    notes.clear();
    // 127 and 255 are the values already in force; setting them again must succeed without a
    // restart or a note.
    EXPECT_EQ(ptp_set_domainNumber(127), 0);
    EXPECT_EQ(State(), PTP_PORT_STATE_SLAVE);
    EXPECT_EQ(ptp_set_priority1(255), 0);
    EXPECT_EQ(State(), PTP_PORT_STATE_SLAVE);
    EXPECT_TRUE(notes.empty());

    ptp_master_info_t info;
    ptp_bmc_get_master_info(&info);
    EXPECT_EQ(info.portState, PTP_PORT_STATE_SLAVE);
    EXPECT_EQ(info.parentPortIdentity.clockIdentity, MASTER_ID);
    EXPECT_EQ(info.grandmasterIdentity, MASTER_ID);
    EXPECT_EQ(info.grandmasterPriority1, 128);
    EXPECT_EQ(info.grandmasterClockQuality.clockClass, 6u);
    EXPECT_EQ(info.timeSource, 0x20u);
    EXPECT_EQ(info.stepsRemoved, 0);

    EXPECT_EQ(ptp_set_domainNumber(0), 0);
    Deliver();
    EXPECT_EQ(State(), PTP_PORT_STATE_LISTENING);
    EXPECT_EQ(block.defaultDS.domainNumber, 0);
    EXPECT_EQ(notes, (std::vector<Note>{{PTP_CB_PORT_STATE, 3, 8}}));
    ptp_bmc_get_master_info(&info);
    EXPECT_EQ(info.portState, PTP_PORT_STATE_LISTENING);
    // The same info still held MASTER_ID from the call above, so 0 shows that the identity is
    // cleared and not just left alone.
    EXPECT_EQ(info.grandmasterIdentity, 0u) << "only SLAVE tells the master";

    struct Case {
        const char* name;
        int (*set)(int);
        int value, result;
    } cases[] = {
        {"announce interval 2", [](int v) { return ptp_set_logAnnounceInterval(static_cast<int8_t>(v)); }, 2, -5},
        {"announce interval -4", [](int v) { return ptp_set_logAnnounceInterval(static_cast<int8_t>(v)); }, -4, -5},
        {"receipt timeout 11", [](int v) { return ptp_set_announceReceiptTimeout(static_cast<uint8_t>(v)); }, 11, -5},
        {"receipt timeout 1", [](int v) { return ptp_set_announceReceiptTimeout(static_cast<uint8_t>(v)); }, 1, -5},
        {"MASTER", [](int v) { return ptp_set_portState(static_cast<uint8_t>(v)); }, PTP_PORT_STATE_MASTER, -5},
        {"SLAVE", [](int v) { return ptp_set_portState(static_cast<uint8_t>(v)); }, PTP_PORT_STATE_SLAVE, -5},
    };
    // Every refused value returns -5 and must leave the old setting in place, as the checks below
    // confirm. The receipt timeout 11 is one past the limit, since 10 is accepted further down.
    for (const Case& c : cases)
        EXPECT_EQ(c.set(c.value), c.result) << c.name;
    EXPECT_EQ(block.portDS.logAnnounceInterval, -2);
    EXPECT_EQ(block.portDS.announceReceiptTimeout, 3);
    EXPECT_EQ(State(), PTP_PORT_STATE_LISTENING);

    // 1000 ms Announce interval: 4 s window, 3 to 4 s receipt timeout.
    EXPECT_EQ(ptp_set_logAnnounceInterval(0), 0);
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_ANNOUNCE].interval_ms, 1000u);
    EXPECT_EQ(block.cycle.timer[PTP_CYCLE_FOREIGN_MASTER_WINDOW].interval_ms, 4000u);
    EXPECT_GE(block.cycle.timer[PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT].interval_ms, 3000u);
    EXPECT_LE(block.cycle.timer[PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT].interval_ms, 4000u);
    EXPECT_EQ(ptp_set_announceReceiptTimeout(10), 0);
    // 10 x 1000 ms plus up to one interval. No tick runs in between, so the setter itself has to
    // reload the timer.
    EXPECT_GE(block.cycle.timer[PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT].interval_ms, 10000u);
    EXPECT_LE(block.cycle.timer[PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT].interval_ms, 11000u);
}

TEST_F(Bmc, OwnAndTooDistantAnnouncesAreDroppedAndShortOnesLogged)
{
    Start();
    Msg own;
    own.clock = OWN_ID;
    own.port = 2;   // the header check refuses only the own port identity
    Receive(Announce(own, Body()));
    ptp_Announce_t far = Body();
    // PTP disqualifies an Announce with a stepsRemoved of 255 or more.
    far.stepsRemoved = 255;
    Receive(Announce(Msg(), far));
    EXPECT_EQ(block.foreignMasterDS.rec_num, 0u);
    EXPECT_TRUE(TakeReports().empty());

    ptp_set_log_level(PTP_LOG_LEVEL_NOTICE);
    std::vector<uint8_t> shortened = Announce(Msg(), Body());
    shortened.resize(63);
    // An Announce has 64 bytes. The length in the header is cut to 63 as well, so that it agrees
    // with the received size and the message gets as far as the Announce's own length check.
    ptp_conv_uint_to_array(&shortened[2], 63, 2);
    Receive(shortened);
    EXPECT_EQ(block.foreignMasterDS.rec_num, 0u);
    bool logged = false;
    for (const std::string& line : log.Taken())
        logged |= line == "[VIRIVI](NOTICE)    --> Received Announce: Incorrect messege length\n";
    EXPECT_TRUE(logged);
}

} // namespace
