// The best master clock's tables: the data-set comparison, the candidate
// table (order, insertion, qualification, ageing, the state it asks for)
// and the master list with its callback.

#include "virivi/src/core/ptp_bmc_list.h"
#include "virivi/src/core/ptp_bmc_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Drives the PTP master selection code with hand-built announce records. The comparison test
// improves a copy of a base record and compares the pair both ways round. The candidate-table
// tests own their table and point the global data-set pointers at the fixture's own copies;
// announces, window ends and receipt timeouts are called by hand, so the order of calls stands in
// for time. The master-list tests work on a list held behind open and close calls, and judge it by
// the reports its callback collects and by reading its entries.
constexpr uint64_t GM_A = 0x001DC1FFFE000001ull;
// One above GM_A, so a record under GM_B loses a comparison that comes down to grandmaster
// identity, while GM_A - 1 wins it.
constexpr uint64_t GM_B = 0x001DC1FFFE000002ull;

// A master of grandmaster GM_A, one step away, heard on interface 0.
ptp_master_record_t Master(uint64_t clock, uint16_t port = 1, uint32_t eth = 0)
{
    // Zeroing first matters because whole records are compared and stored: a field not set below
    // is the same in each record built here.
    ptp_master_record_t r = {};
    r.sourcePortIdentity = {clock, port};
    r.eth_num = eth;
    r.address.ip = 0xC0A80A01;
    r.currentUtcOffset = 37;
    r.grandmasterPriority1 = 128;
    r.grandmasterClockQuality = {6, 0x21, 0x4E5D};
    r.grandmasterPriority2 = 128;
    r.grandmasterIdentity = GM_A;
    r.stepsRemoved = 1;
    r.timeSource = 0x20;
    r.flagField = 0x0008;
    r.domainNumber = 127;
    return r;
}

// Sender and grandmaster get the same identity, so different values of gm give separate senders in
// the table, and priority1 then sets their order.
ptp_master_record_t Grandmaster(uint64_t gm, uint8_t priority1 = 128)
{
    ptp_master_record_t r = Master(gm);
    r.grandmasterIdentity = gm;
    r.grandmasterPriority1 = priority1;
    return r;
}

// In each field tried here the lower value wins. A case that also worsens another field shows
// precedence: priority1 127 with clockClass 248 still beats 128 with class 6.
TEST(BmcCompare, TheFirstDifferenceDecides)
{
    using Change = std::function<void(ptp_master_record_t&)>;
    // The quality cases give A another grandmaster of a higher identity,
    // which the quality must outweigh.
    auto other = [](Change c) {
        // The change is captured by value because the returned function outlives this call. It
        // runs after the identity is raised to GM_B.
        return [c](ptp_master_record_t& r) {
            r.grandmasterIdentity = GM_B;
            c(r);
        };
    };
    struct Case {
        const char* name;
        Change better;   // applied to A; B stays the base
    } cases[] = {
        {"priority1", other([](ptp_master_record_t& r) { r.grandmasterPriority1 = 127; })},
        {"clockClass", other([](ptp_master_record_t& r) { r.grandmasterClockQuality.clockClass = 5; })},
        {"clockAccuracy", other([](ptp_master_record_t& r) { r.grandmasterClockQuality.clockAccuracy = 0x20; })},
        {"offsetScaledLogVariance",
         other([](ptp_master_record_t& r) { r.grandmasterClockQuality.offsetScaledLogVariance = 0x4E5C; })},
        {"priority2", other([](ptp_master_record_t& r) { r.grandmasterPriority2 = 127; })},
        {"priority1 before a worse clockClass", other([](ptp_master_record_t& r) {
             r.grandmasterPriority1 = 127;
             r.grandmasterClockQuality.clockClass = 248;
         })},
        {"lower grandmaster identity", [](ptp_master_record_t& r) { r.grandmasterIdentity = GM_A - 1; }},
        {"stepsRemoved does not count between grandmasters", [](ptp_master_record_t& r) {
             r.grandmasterIdentity = GM_A - 1;
             r.stepsRemoved = 5;
         }},
        {"same grandmaster, one step less", [](ptp_master_record_t& r) { r.stepsRemoved = 0; }},
        {"steps before a higher sender", [](ptp_master_record_t& r) {
             r.stepsRemoved = 0;
             r.sourcePortIdentity.clockIdentity = GM_B + 5;
         }},
        {"lower sender identity", [](ptp_master_record_t& r) { r.sourcePortIdentity.clockIdentity -= 1; }},
        {"lower sender port", [](ptp_master_record_t& r) { r.sourcePortIdentity.portNumber = 0; }},
        {"lower eth_num", [](ptp_master_record_t& r) { r.eth_num = 0; }},
    };
    for (const Case& c : cases) {
        // The base leaves room to go lower in the last tie-breakers: port 1 and interface 1 can
        // both drop to 0, and the sender GM_B + 1 can drop to GM_B.
        const ptp_master_record_t b = Master(GM_B + 1, 1, 1);
        ptp_master_record_t a = b;
        c.better(a);
        EXPECT_EQ(ptp_bmc_compare(&a, &b), PTP_BMC_A_BETTER) << c.name;
        // The swapped call must give the mirrored answer, otherwise the order of the table would
        // depend on which record is passed first.
        EXPECT_EQ(ptp_bmc_compare(&b, &a), PTP_BMC_B_BETTER) << c.name;
    }
    // stepsRemoved 1 against 2 of one grandmaster: no allowance of a step.
    ptp_master_record_t one = Master(GM_B + 7), two = Master(GM_B + 1);
    // The first record has the higher sender identity, GM_B + 7 against GM_B + 1, so it can win
    // only through its 1 step against 2.
    two.stepsRemoved = 2;
    EXPECT_EQ(ptp_bmc_compare(&one, &two), PTP_BMC_A_BETTER);
    // Identical records; the body beyond the compared fields does not count.
    ptp_master_record_t same = one;
    same.timeSource = 0x40;
    same.originTimestamp.seconds = 99;
    EXPECT_EQ(ptp_bmc_compare(&one, &same), PTP_BMC_IDENTICAL);
}

// Fixture for the candidate table, built anew for each test with an empty table and with the data
// sets of the local clock.
struct Table : testing::Test {
    ptp_foreignMasterDS_t t = {};
    ptp_defaultDS_t defaultDS = {};
    ptp_portDS_t portDS = {};

    Table()
    {
        // The local clock starts with priorities and class of 255 and as slave-only, so it does
        // not outrank the masters heard; the state test overwrites these fields for each case.
        defaultDS.clockIdentity = 0x02005EFFFE102030ull;
        defaultDS.clockQuality = {255, 0xFE, 0xFFFF};
        defaultDS.priority1 = defaultDS.priority2 = 255;
        defaultDS.slaveOnly = 1;
        portDS.portIdentity = {defaultDS.clockIdentity, 1};
        // The tested code reads the local clock through these globals, so only one such fixture
        // can be live at a time. The destructor resets them, as they would otherwise point into a
        // destroyed object.
        gp_defaultDS = &defaultDS;
        gp_portDS = &portDS;
    }
    ~Table() override
    {
        gp_defaultDS = nullptr;
        gp_portDS = nullptr;
    }

    // Feeds one announce and returns the index at which the record now stands, or -1 if it was not
    // taken. The flag tells whether the followed record's contents changed.
    int Heard(const ptp_master_record_t& r, bool* selected_changed = nullptr)
    {
        bool changed = false;
        const int i = ptp_fm_announce(&t, &r, &changed);
        if (selected_changed)
            *selected_changed = changed;
        return i;
    }
    // Two identical announces with no window end between them are enough to qualify a record.
    void Qualify(const ptp_master_record_t& r)
    {
        Heard(r);
        Heard(r);
    }
    // Reads only the first rec_num slots, so a test sees order and length together and vacated
    // slots stay out of the result.
    std::vector<uint8_t> Priorities() const
    {
        std::vector<uint8_t> p;
        for (uint32_t i = 0; i < t.rec_num; ++i)
            p.push_back(t.rec[i].grandmasterPriority1);
        return p;
    }
};

TEST_F(Table, RecordsAreKeptBestFirstAndAFullTableKeepsTheFollowedOne)
{
    // Five records fill the table. They arrive unsorted, so the sorted result shows that each
    // insertion finds its own place.
    for (uint8_t p : {50, 20, 40, 10, 30})
        Heard(Grandmaster(GM_A + p, p));
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(t.rec[0].q_num, 1u);
    EXPECT_FALSE(t.rec[0].is_q);

    // Full: a master worse than all is not recorded; a better one pushes
    // the worst out.
    EXPECT_EQ(Heard(Grandmaster(GM_A + 60, 60)), -1);
    // Priority 15 lands between 10 and 20, at index 1, and the record with 50 drops off the end.
    EXPECT_EQ(Heard(Grandmaster(GM_A + 15, 15)), 1);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{10, 15, 20, 30, 40}));
    // The fifth followed: nothing may push it out.
    ptp_fm_select(&t, 4);
    // Priority 5 would rank first, but taking it would push the followed record out of the last
    // slot, so it is refused and the table stays as it was.
    EXPECT_EQ(Heard(Grandmaster(GM_A + 5, 5)), -1);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{10, 15, 20, 30, 40}));
}

TEST_F(Table, AFreedSlotIsClearedSoFourRecordsTakeABetterMaster)
{
    for (uint8_t p : {10, 20, 30, 40, 50})
        Qualify(Grandmaster(GM_A + p, p));
    // The followed record is the one with priority 50 in the last slot, so removing an earlier
    // record has to carry its mark down to index 3.
    ptp_fm_select(&t, 4);
    // Every record heard once since the last expiry but the second.
    EXPECT_EQ(ptp_fm_receipt_timeout(&t), 0u);
    for (uint8_t p : {10, 30, 40, 50})
        Heard(Grandmaster(GM_A + p, p));
    EXPECT_EQ(ptp_fm_receipt_timeout(&t), 1u);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{10, 30, 40, 50}));
    EXPECT_EQ(t.rec[4].selected, 0) << "the vacated fifth slot keeps no mark";
    EXPECT_EQ(t.rec[3].selected, 1);
    // Room for a fifth record exists again, so the insertion at index 0 must succeed and shift the
    // followed record back to the last slot. A mark left behind there would look like the
    // full-table case that refuses.
    EXPECT_EQ(Heard(Grandmaster(GM_A + 5, 5)), 0);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{5, 10, 30, 40, 50}));
}

TEST_F(Table, TheReceiptTimeoutAgesQualifiedRecordsOnly)
{
    Qualify(Grandmaster(GM_A + 1, 1));
    Qualify(Grandmaster(GM_A + 2, 2));
    Heard(Grandmaster(GM_A + 3, 3));
    // The first expiry removes nothing: it only sets the counts of the qualified records to 0. A
    // record still at 0 at a later expiry is dropped.
    EXPECT_EQ(ptp_fm_receipt_timeout(&t), 0u);
    EXPECT_EQ(t.rec[0].q_num, 0u);
    EXPECT_EQ(t.rec[2].q_num, 1u) << "unqualified records are not touched";
    // Neither qualified record heard: the first goes, and the one moving
    // into its slot waits for the next expiry.
    EXPECT_EQ(ptp_fm_receipt_timeout(&t), 1u);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(ptp_fm_receipt_timeout(&t), 1u);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{3}));
    // The record with priority 3 remains but was heard only once, and an unqualified record is
    // never offered as best.
    EXPECT_EQ(ptp_fm_best_index(&t), -1);
}

TEST_F(Table, QualificationCountsIdenticalAnnouncesWithinAWindow)
{
    ptp_master_record_t m = Grandmaster(GM_A + 1, 10);
    Heard(m);
    // Ending the window discards the unqualified count, so the next announce counts as the first
    // again and the one after it qualifies.
    ptp_fm_window(&t);
    Heard(m);
    EXPECT_FALSE(t.rec[0].is_q) << "a window ended between the two";
    ptp_master_record_t moved = m;
    moved.originTimestamp.seconds = 1234;   // not compared
    Heard(moved);
    EXPECT_TRUE(t.rec[0].is_q);
    ptp_fm_window(&t);
    EXPECT_EQ(t.rec[0].q_num, 2u) << "qualified records keep their count";

    // Changed contents restart an unqualified count.
    ptp_master_record_t other = Grandmaster(GM_A + 2, 20);
    Heard(other);
    // A change in the flags makes this a different announce, so the second one counts as 1 instead
    // of 2.
    other.flagField = 0x0108;
    Heard(other);
    EXPECT_EQ(t.rec[1].q_num, 1u);
    EXPECT_FALSE(t.rec[1].is_q);
}

TEST_F(Table, AChangedQualifiedRecordMovesToItsPlace)
{
    for (uint8_t p : {10, 20, 30})
        Qualify(Grandmaster(GM_A + p, p));
    ptp_fm_select(&t, 0);
    // Same sender as the followed record, now with priority 25 instead of 10: it must move from
    // index 0 to 1, behind 20, and take its mark along.
    ptp_master_record_t first = Grandmaster(GM_A + 10, 25);
    bool selected_changed = false;
    EXPECT_EQ(Heard(first, &selected_changed), 1);
    EXPECT_TRUE(selected_changed);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{20, 25, 30}));
    EXPECT_EQ(t.rec[1].selected, 1);
    ptp_master_record_t last = Grandmaster(GM_A + 30, 1);
    EXPECT_EQ(Heard(last, &selected_changed), 0);
    // The record that moved is not the followed one, so the flag stays false even though the
    // followed record's index shifts.
    EXPECT_FALSE(selected_changed);
    EXPECT_EQ(Priorities(), (std::vector<uint8_t>{1, 20, 25}));
    // The changed record is the best at once, so a qualified record keeps its qualification when
    // its contents change.
    EXPECT_EQ(ptp_fm_best_index(&t), 0);
}

// The master heard has priority1 128 and class 6, so an own priority1 of 1 beats it and 255 loses.
// When the own clock loses, its class decides between slave (248) and passive (127).
TEST_F(Table, TheRecommendedState)
{
    struct Case {
        const char* name;
        bool qualified;
        uint8_t slaveOnly, ownPriority1;
        uint32_t ownClass;
        uint8_t state;
    } cases[] = {
        {"nothing qualified, slave-only", false, 1, 255, 255, PTP_PORT_STATE_LISTENING},
        {"nothing qualified", false, 0, 255, 255, PTP_PORT_STATE_MASTER},
        {"slave-only", true, 1, 1, 6, PTP_PORT_STATE_SLAVE},
        {"own clock better", true, 0, 1, 255, PTP_PORT_STATE_MASTER},
        {"master better, own class above 127", true, 0, 255, 248, PTP_PORT_STATE_SLAVE},
        {"master better, own class 127", true, 0, 255, 127, PTP_PORT_STATE_PASSIVE},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table, since a record qualified by an earlier case would
        // otherwise still count.
        t = {};
        ptp_master_record_t m = Master(GM_A);
        if (c.qualified)
            Qualify(m);
        else
            Heard(m);
        defaultDS.slaveOnly = c.slaveOnly;
        defaultDS.priority1 = c.ownPriority1;
        defaultDS.clockQuality.clockClass = c.ownClass;
        EXPECT_EQ(ptp_fm_recommended_state(&t), c.state) << c.name;
    }
}

// One callback call reduced to the fields the tests check, copied so that nothing depends on the
// record pointer after the callback returns.
struct Report {
    uint64_t clock;
    uint16_t port;
    int32_t kind;
    uint8_t syncMaster;
    bool operator==(const Report& o) const
    {
        return clock == o.clock && port == o.port && kind == o.kind && syncMaster == o.syncMaster;
    }
};

// Lets a failed comparison print readable values. The stream goes back to decimal after the clock,
// and the mark is cast because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const Report& r)
{
    return os << std::hex << r.clock << std::dec << "." << r.port << " kind " << r.kind << " mark "
              << int(r.syncMaster);
}

// Opens the shared list and registers itself as the receiver of its reports for the length of one
// test.
struct MasterList : testing::Test {
    std::vector<Report> reports;

    MasterList()
    {
        EXPECT_EQ(ptp_bmc_list_open(), 0);
        ptp_set_master_callback_fn(&MasterList::Callback, this);
    }
    ~MasterList() override
    {
        // The callback goes first, so nothing the close does can reach this object while it is
        // being destroyed.
        ptp_set_master_callback_fn(nullptr, nullptr);
        ptp_bmc_list_close();
    }
    static void Callback(void* user, const ptp_master_record_t* r, int32_t kind)
    {
        static_cast<MasterList*>(user)->reports.push_back(
            {r->sourcePortIdentity.clockIdentity, r->sourcePortIdentity.portNumber, kind, r->selected});
    }
    // Hands over the reports and leaves the collection empty, so each check covers only what
    // happened since the previous one.
    std::vector<Report> Take()
    {
        std::vector<Report> r;
        r.swap(reports);
        return r;
    }
};

TEST_F(MasterList, MastersAreReportedAddedChangedAndRemoved)
{
    ptp_master_record_t a = Master(GM_A), b = Master(GM_B, 2);
    b.domainNumber = 0;
    ptp_bmc_list_heard(&a);
    ptp_bmc_list_heard(&b);
    // Hearing an unchanged master again produces no report, so only the two additions are
    // expected.
    ptp_bmc_list_heard(&a);
    EXPECT_EQ(Take(), (std::vector<Report>{{GM_A, 1, PTP_MASTER_ADDED, 0}, {GM_B, 2, PTP_MASTER_ADDED, 0}}));
    // Masters of another domain are listed too: this entry has domain 0 while the first has 127.
    EXPECT_EQ(ptp_bmc_list_entry(1)->domainNumber, 0);

    a.grandmasterPriority2 = 1;
    ptp_bmc_list_heard(&a);
    EXPECT_EQ(Take(), (std::vector<Report>{{GM_A, 1, PTP_MASTER_CHANGED, 0}}));
    EXPECT_EQ(ptp_bmc_list_entry(0)->grandmasterPriority2, 1);

    // A check saves the counts; b not heard until the next one goes.
    ptp_bmc_list_check();
    ptp_bmc_list_heard(&a);
    ptp_bmc_list_check();
    EXPECT_EQ(Take(), (std::vector<Report>{{GM_B, 2, PTP_MASTER_REMOVED, 0}}));
    // Removal leaves a hole instead of moving later entries up, so an index stays valid for its
    // master while that master is listed.
    EXPECT_EQ(ptp_bmc_list_entry(1), nullptr);
    // Its slot is taken by the next new master.
    ptp_master_record_t c = Master(GM_B, 3);
    ptp_bmc_list_heard(&c);
    EXPECT_EQ(ptp_bmc_list_entry(1)->sourcePortIdentity.portNumber, 3);
}

TEST_F(MasterList, The129thMasterIsNotRecorded)
{
    for (uint32_t i = 0; i < PTP_MASTER_LIST_SIZE; ++i) {
        ptp_master_record_t m = Master(GM_A + i);
        ptp_bmc_list_heard(&m);
    }
    EXPECT_EQ(Take().size(), PTP_MASTER_LIST_SIZE);
    // GM_B + 1000 lies beyond the identities used to fill the list, so finding it in any slot
    // would mean that an entry was overwritten.
    ptp_master_record_t extra = Master(GM_B + 1000);
    ptp_bmc_list_heard(&extra);
    EXPECT_TRUE(Take().empty());
    for (uint32_t i = 0; i < PTP_MASTER_LIST_SIZE; ++i)
        EXPECT_NE(ptp_bmc_list_entry(i)->sourcePortIdentity.clockIdentity, GM_B + 1000);
}

TEST_F(MasterList, TheSyncMarkMovesAndForgetsARemovedEntry)
{
    // Heard in the order a1, b, a2, they take slots 0, 1 and 2, which the index checks below rely
    // on.
    ptp_master_record_t a1 = Master(GM_A, 1), a2 = Master(GM_A, 2), b = Master(GM_B);
    for (const ptp_master_record_t* m : {&a1, &b, &a2})
        ptp_bmc_list_heard(m);
    Take();
    // Every entry of the clock is marked; the index keeps the last.
    ptp_bmc_list_sync_mark_on(GM_A);
    EXPECT_EQ(Take(), (std::vector<Report>{{GM_A, 1, PTP_MASTER_CHANGED, 1}, {GM_A, 2, PTP_MASTER_CHANGED, 1}}));
    EXPECT_EQ(ptp_bmc_list_sync_index(), 2);
    ptp_bmc_list_sync_mark_on(GM_B);
    // The entry at the kept index, slot 2, is unmarked before the new one in slot 1 is marked, and
    // the comparison checks that order.
    EXPECT_EQ(Take(), (std::vector<Report>{{GM_A, 2, PTP_MASTER_CHANGED, 0}, {GM_B, 1, PTP_MASTER_CHANGED, 1}}));
    EXPECT_EQ(ptp_bmc_list_sync_index(), 1);

    // The followed master goes silent and its entry is removed: the mark
    // goes with it, and a new master in its slot is not reported changed
    // when the mark next moves.
    ptp_bmc_list_check();
    // Only the two GM_A ports are heard between the checks, so the second check removes b from
    // slot 1 while it holds the mark.
    ptp_bmc_list_heard(&a1);
    ptp_bmc_list_heard(&a2);
    ptp_bmc_list_check();
    EXPECT_EQ(ptp_bmc_list_sync_index(), -1);
    ptp_master_record_t c = Master(GM_B + 9);
    ptp_bmc_list_heard(&c);
    Take();
    // With the index at -1 there is nothing to unmark. An index still at 1 would have hit the new
    // master in that slot.
    ptp_bmc_list_sync_mark_off();
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(ptp_bmc_list_entry(1)->selected, 0);
}

} // namespace
