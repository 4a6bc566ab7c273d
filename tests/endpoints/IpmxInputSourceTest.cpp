// The IPMX inputs' stream rows and receive channels: rows, the filter
// entries each change writes, status, and what unit mode 2 leaves alone.

#include "IpmxInputFixture.h"

#include "WaitFor.h"

#include <atomic>
#include <functional>
#include <thread>

namespace EndpointsTest {
namespace {

using Strings = std::vector<std::string>;

class IpmxInputSourceTest : public IpmxInputFixture {};

TEST_F(IpmxInputSourceTest, StartBuildsTwelveRowsAndProgramsEveryPath1Channel)
{
    // Capture starts before Build so that messages logged while the groups are constructed are
    // counted too; started later, the check for "invalid nic" would pass without having watched
    // anything.
    TestSupport::LogCapture hal("quorlin.ipfpgahal", true);
    Build();

    for (unsigned g = 1; g <= 2; ++g) {
        for (unsigned p = 1; p <= 2; ++p) {
            for (unsigned t = 1; t <= 3; ++t) {
                const std::string row = "." + std::to_string(g) + "." + std::to_string(p) + "." +
                                        std::to_string(t) + ".1";
                SCOPED_TRACE(row);
                EXPECT_EQ(Read("ipmxinputLabel" + row), (Strings{"Video", "Audio", "Data"}[t - 1]));
                EXPECT_EQ(Read("ipmxinputIpAddress" + row), "239." + std::to_string(191 + g) + "." +
                                                                std::to_string(p) + "." + std::to_string(t));
            }
        }
    }
    // Each path-1 channel once, with the row's own set (no entry was written
    // before, so none is disabled); group 2's video and audio are not
    // selected.
    EXPECT_EQ(Filters(), (Strings{
                             "eth0 ch0 on 239.192.1.1:5004",
                             "eth0 ch1 on 239.192.1.2:5004",
                             "eth0 ch2 on 239.192.1.3:5004",
                             "eth0 ch3 off 239.193.1.1:5004",
                             "eth0 ch4 off 239.193.1.2:5004",
                             "eth0 ch5 on 239.193.1.3:5004",
                         }));
    EXPECT_EQ(hal.Count("invalid nic"), 0u);
    // Both video channels pulse the switch trigger.
    EXPECT_EQ(Triggers(), (std::vector<unsigned>{0x80000000u, 0, 0x80000000u, 0}));

    // The ST 2022-7 caches: group 1 caches, group 2 bypasses.
    TestSupport::RegisterModel expected;
    // A second HAL over its own register model turns the expected cache settings into register
    // writes. Comparing the two write lists checks order as well as values. The calls cover the
    // video and audio channels 0, 1, 3 and 4; data channels 2 and 5 get no cache write.
    St20227FpgaHal reference(expected);
    reference.SetAvDataCache(0, true, false, 0x70000000, 0x7fff, 1);
    reference.SetAvDataCache(1, true, false, 0x5f000000, 0x3ff, 0);
    reference.SetAvDataCache(3, true, true, 0, 0, 1);
    reference.SetAvDataCache(4, true, true, 0, 0, 0);
    EXPECT_EQ(st_mem.Writes(), expected.Writes());
}

// The subscriber of a group hears of a video change before the group's
// video entry is written, with the configuration lock held.
TEST_F(IpmxInputSourceTest, StreamChangedSubscriberIsToldBeforeTheVideoEntry)
{
    Build();
    struct Counter {
        std::function<size_t()> writes;
        std::vector<size_t> seen;
        void Changed() { seen.push_back(writes()); }
    } one, two;
    // Each notification records how many filter entries had been written by then, so the recorded
    // number shows where the call fell between the writes. The log must be cleared before the
    // change, or the entries from Build would be counted in.
    one.writes = two.writes = [this] { return Filters().size(); };
    EXPECT_EQ(group1->SubscribeStreamChanged(ZQ::CFunctor<void()>(&one, &Counter::Changed)), 1);
    EXPECT_EQ(group2->SubscribeStreamChanged(ZQ::CFunctor<void()>(&two, &Counter::Changed)), 1);
    ClearWrites();

    Set("inputselectionIpGroup", "2");
    EXPECT_EQ(Filters(), (Strings{"eth0 ch0 off 239.192.1.1:5004", "eth0 ch3 on 239.193.1.1:5004"}));
    // Group 1 is told at count 0, before ch0 is switched off. Group 2 is told at count 1, after
    // that entry but before ch3 is switched on.
    EXPECT_EQ(one.seen, (std::vector<size_t>{0}));
    EXPECT_EQ(two.seen, (std::vector<size_t>{1}));

    // The functor passed here is a new one built from the same object and method, so a
    // subscription is matched by what it calls and not by identity. The size of 1 checked after
    // the next switch shows that no further call arrived.
    EXPECT_EQ(group2->UnsubscribeStreamChanged(ZQ::CFunctor<void()>(&two, &Counter::Changed)), 0);
    Set("inputselectionIpGroup", "1");
    EXPECT_EQ(two.seen.size(), 1u);
}

// One case of the table: the change to apply to a freshly built unit, then the exact filter
// entries and switch-trigger writes it must cause, in order. Empty lists mean that nothing may be
// written.
struct Change {
    const char* name;
    std::function<void(IpmxInputFixture&)> apply;
    Strings filters;
    std::vector<unsigned> triggers;
};

// The using declarations make Set and Txn public, because the lambdas in the table are not members
// of the fixture. They receive the base type and cast it down, which is valid only because Apply
// passes a ChangeTest.
class ChangeTest : public IpmxInputFixture {
public:
    void Apply(const Change& c) { c.apply(*this); }
    using IpmxInputFixture::Set;
    using IpmxInputFixture::Txn;
};

TEST_F(ChangeTest, EachChangeWritesWhatItMust)
{
    // A video entry (ch0 or ch3) raises the trigger word and then returns it to 0, while audio and
    // data entries leave it alone. A change that touches both video channels therefore expects the
    // pair twice.
    const std::vector<unsigned> pulse{0x80000000u, 0};
    const std::vector<unsigned> twoPulses{0x80000000u, 0, 0x80000000u, 0};
    const std::vector<Change> cases = {
        {"IP group 1 -> 2 re-programs both video entries at once",
         [](IpmxInputFixture& f) { static_cast<ChangeTest&>(f).Set("inputselectionIpGroup", "2"); },
         {"eth0 ch0 off 239.192.1.1:5004", "eth0 ch3 on 239.193.1.1:5004"}, twoPulses},
        {"audio IP group 1 -> 2",
         [](IpmxInputFixture& f) { static_cast<ChangeTest&>(f).Set("inputselectionAudioIpGroup", "2"); },
         {"eth0 ch1 off 239.192.1.2:5004", "eth0 ch4 on 239.193.1.2:5004"}, {}},
        {"outputState 2 turns every path-1 channel off",
         [](IpmxInputFixture& f) { static_cast<ChangeTest&>(f).Set("outputState", "2"); },
         {"eth0 ch0 off 239.192.1.1:5004", "eth0 ch1 off 239.192.1.2:5004", "eth0 ch2 off 239.192.1.3:5004",
          "eth0 ch3 off 239.193.1.1:5004", "eth0 ch4 off 239.193.1.2:5004", "eth0 ch5 off 239.193.1.3:5004"},
         twoPulses},
        {"connector 1 -> 2 disables the old NIC's entry first",
         [](IpmxInputFixture& f) {
             // Entries are kept per NIC and channel, so without the "off" on eth0 the stream would
             // stay enabled there after moving to eth1. The two entries still make a single
             // trigger pulse.
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputConnector", COid("1.1.1.1"), "2")}));
         },
         {"eth0 ch0 off 239.192.1.1:5004", "eth1 ch0 on 239.192.1.1:5004"}, pulse},
        {"a new address and port",
         [](IpmxInputFixture& f) {
             // Both values change in one transaction and yield one entry that carries both, with
             // no intermediate entry for the new address with the old port.
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputIpAddress", COid("1.1.3.1"), "239.9.9.9"),
                                                          COp("ipmxinputPort", COid("1.1.3.1"), "6000")}));
         },
         {"eth0 ch2 on 239.9.9.9:6000"}, {}},
        {"the same address again writes nothing",
         [](IpmxInputFixture& f) {
             EXPECT_TRUE(
                 static_cast<ChangeTest&>(f).Txn({COp("ipmxinputIpAddress", COid("1.1.1.1"), "239.192.1.1")}));
         },
         {}, {}},
        {"stream mode 2 filters on the interface's own address",
         [](IpmxInputFixture& f) {
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputStreamMode", COid("1.1.1.1"), "2")}));
         },
         {"eth0 ch0 on 192.0.2.10:5004"}, pulse},
        {"ipmxinputState 2 turns the row's channel off",
         [](IpmxInputFixture& f) {
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputState", COid("1.1.2.1"), "2")}));
         },
         {"eth0 ch1 off 239.192.1.2:5004"}, {}},
        {"a row switched off stays off when its IP group is selected",
         [](IpmxInputFixture& f) {
             // Group 1 is selected at first, so ch3 is already off and switching its row off adds
             // no entry. The ch3 entry comes from the selection that follows, which is why it is
             // listed after ch0.
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputState", COid("2.1.1.1"), "2")}));
             static_cast<ChangeTest&>(f).Set("inputselectionIpGroup", "2");
         },
         {"eth0 ch0 off 239.192.1.1:5004", "eth0 ch3 off 239.193.1.1:5004"}, twoPulses},
        {"path-2 rows reach no hardware",
         [](IpmxInputFixture& f) {
             EXPECT_TRUE(static_cast<ChangeTest&>(f).Txn({COp("ipmxinputPort", COid("1.2.1.1"), "7000"),
                                                          COp("ipmxinputIpAddress", COid("2.2.3.1"), "239.2.2.2")}));
         },
         {}, {}},
    };
    // Every case gets its own unit, so no change carries over to the next. TearDown is called by
    // hand to end each round and once more by GoogleTest after the last, so it has to tolerate
    // being called twice in a row.
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        ClearWrites();
        log.Clear();
        Apply(c);
        EXPECT_EQ(Filters(), c.filters);
        EXPECT_EQ(Triggers(), c.triggers);
        TearDown();
    }
}

TEST_F(IpmxInputSourceTest, Path2RowsWarnOncePerChangeAndReportZero)
{
    Build();
    log.Clear();
    EXPECT_TRUE(Txn({COp("ipmxinputPort", COid("1.2.1.1"), "7000")}));
    EXPECT_EQ(log.Count("IsConfigSupported(): pathChannel Path2 is unsupported"), 1u);
    EXPECT_TRUE(Txn({COp("ipmxinputPort", COid("1.2.1.1"), "7002")}));
    // The log is not cleared between the two transactions, so the count is cumulative: one warning
    // for port 7000 and one more for 7002.
    EXPECT_EQ(log.Count("IsConfigSupported(): pathChannel Path2 is unsupported"), 2u);
    // Key 5 is the video stream on path 2, next to key 4 for path 1. The new port is recorded as
    // applied even though the path reaches no hardware.
    EXPECT_EQ(group1->GetStreamConfig().at(5).applied.port, 7002u);

    clock.Advance(IpmxInputSource::STATUS_PERIOD_MS);
    schedule.RunDue();
    // Path 2 stays at 0 even after a status period, unlike an idle path-1 channel, which reports 2
    // for connection and 1 for continuity.
    EXPECT_EQ(Read("ipmxinputConnectionStatus.1.2.1.1"), "0");
    EXPECT_EQ(Read("ipmxinputContinuityStatus.1.2.1.1"), "0");
}

TEST_F(IpmxInputSourceTest, UnitMode2StoresRowsButAppliesNothing)
{
    Build(2);
    EXPECT_EQ(Read("ipmxinputIpAddress.2.1.1.1"), "239.193.1.1");
    EXPECT_TRUE(Txn({COp("ipmxinputIpAddress", COid("1.1.1.1"), "239.5.5.5")}));
    Set("inputselectionIpGroup", "2");
    EXPECT_EQ(Read("ipmxinputIpAddress.1.1.1.1"), "239.5.5.5");
    // The new address gets as far as the pending configuration. With no filter entry, no trigger
    // and no scheduled task, not even the status poll runs in this mode.
    EXPECT_EQ(group1->GetStreamConfig().at(4).pending.ipAddress.ToString(), "239.5.5.5");
    EXPECT_TRUE(Filters().empty());
    EXPECT_TRUE(Triggers().empty());
    EXPECT_EQ(schedule.Pending(), 0u);
}

TEST_F(IpmxInputSourceTest, StatusEvery2000MsFromTheBlocksWords)
{
    // The status words are read per channel: the channel number is written to one register, and
    // the hook then presets the word that is read back for it. Channel 0 yields 0x80000000 and 3,
    // reported below as connection 1 and continuity 2; the zero words of the others become 2 and
    // 1.
    Build();
    // Channel 0 connected with continuity errors, the others idle.
    ip_mem.OnWrite(0x90374, [this](unsigned channel) { ip_mem.Preset(0x90378, channel == 0 ? 0x80000000u : 0); });
    ip_mem.OnWrite(0x92090, [this](unsigned channel) { ip_mem.Preset(0x920a8, channel == 0 ? 3u : 0); });
    ClearWrites();

    // One millisecond short of the period the row must still hold its initial 0, which pins the
    // first poll to exactly STATUS_PERIOD_MS.
    clock.Advance(IpmxInputSource::STATUS_PERIOD_MS - 1);
    schedule.RunDue();
    EXPECT_EQ(Read("ipmxinputConnectionStatus.1.1.1.1"), "0");
    clock.Advance(1);
    schedule.RunDue();
    EXPECT_EQ(Read("ipmxinputConnectionStatus.1.1.1.1"), "1");
    EXPECT_EQ(Read("ipmxinputContinuityStatus.1.1.1.1"), "2");
    EXPECT_EQ(Read("ipmxinputConnectionStatus.1.1.3.1"), "2");
    EXPECT_EQ(Read("ipmxinputContinuityStatus.1.1.3.1"), "1");
    EXPECT_EQ(Read("ipmxinputConnectionStatus.2.1.1.1"), "2");
    // Every path-1 channel of both groups clears its continuity count.
    EXPECT_EQ(ip_mem.WritesTo(0x920a4), (std::vector<unsigned>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));

    clock.Advance(IpmxInputSource::STATUS_PERIOD_MS);
    schedule.RunDue();
    EXPECT_EQ(ip_mem.WritesTo(0x920a4).size(), 24u);
}

TEST_F(IpmxInputSourceTest, ANewAdapterAddressReachesUnicastEntriesAtTheNextEvent)
{
    Build();
    EXPECT_TRUE(Txn({COp("ipmxinputStreamMode", COid("1.1.1.1"), "2")}));
    // The network-interface service tells of eth0's new address.
    TRM::CServerDataEngine& engine = server->Engine();
    // The adapter's address is changed first and the interface row that refers to adapter 1 is put
    // in place, before the change indicator announces it. The log is cleared in between, so an
    // entry written because of the indicator would show up.
    engine.UpdateVar("networkadapterIpAddress", COid(1), "192.0.2.99");
    TRM::CParam row;
    row["networkinterfaceType"] = "1";
    row["networkinterfaceRefInst"] = ".1";
    engine.InsertRow("NetworkInterface", COid(0), COid(1), row);
    ClearWrites();
    engine.UpdateVar("networkinterfaceChangeIndicator", COid(1), "1");
    engine.Flush();
    EXPECT_TRUE(Filters().empty());
    // A path-2 port change writes no entry of its own, so the six entries below come from the
    // address change being picked up at this event. Multicast rows are rewritten too, with
    // unchanged filter addresses, because the interface address is part of each stream's
    // configuration.
    EXPECT_TRUE(Txn({COp("ipmxinputPort", COid("1.2.1.1"), "5006")}));
    // Every entry on eth0 takes the new address; the unicast one filters on it.
    EXPECT_EQ(Filters(), (Strings{"eth0 ch0 on 192.0.2.99:5004", "eth0 ch1 on 239.192.1.2:5004",
                                  "eth0 ch2 on 239.192.1.3:5004", "eth0 ch3 off 239.193.1.1:5004",
                                  "eth0 ch4 off 239.193.1.2:5004", "eth0 ch5 on 239.193.1.3:5004"}));
    EXPECT_EQ(group2->GetStreamConfig().at(10).applied.interfaceIp.ToString(), "192.0.2.99");
}

// Row changes on the engine's thread while the status task runs on the
// schedule's own thread (ThreadSanitizer watches the shared words).
TEST_F(IpmxInputSourceTest, RowChangesWhileStatusRuns)
{
    Build();
    std::atomic<bool> stop{false};
    // This thread drives the manual clock, so each turn makes another status poll due while the
    // main thread commits transactions. The stop flag is atomic because both threads use it.
    std::thread runner([&] {
        while (!stop) {
            clock.Advance(IpmxInputSource::STATUS_PERIOD_MS);
            schedule.Wake();
            schedule.ProcessSchedule();
        }
    });
    const uint64_t before = schedule.Runs();
    for (unsigned i = 0; i < 20; ++i) {
        EXPECT_TRUE(Txn({COp("ipmxinputPort", COid("1.1.1.1"), std::to_string(6000 + i)),
                         COp("ipmxinputConnector", COid("1.1.3.1"), i % 2 ? "1" : "2")}));
        // Odd turns restore connector 1 and IP group 1. The last turn is i = 19, so the run ends
        // on port 6019 with group 1 selected.
        Set("inputselectionIpGroup", i % 2 ? "1" : "2");
    }
    // At least five more runs must have happened since the count was taken. A non-fatal check
    // matters here: an early return would destroy a thread that is still joinable and end the
    // whole test program.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return schedule.Runs() > before + 4; }));
    stop = true;
    runner.join();
    EXPECT_EQ(group1->GetStreamConfig().at(4).applied.port, 6019u);
    // No status words are preset in this test, so channel 0 reads as idle, and 2 instead of the
    // initial 0 proves that a poll wrote the row.
    EXPECT_EQ(Read("ipmxinputConnectionStatus.1.1.1.1"), "2");
}

TEST_F(IpmxInputSourceTest, DestructionLeavesNoTaskAndNoFollower)
{
    Build();
    // Checking that a task is pending first gives the zero after destruction its meaning.
    EXPECT_GT(schedule.Pending(), 0u);
    group1.reset();
    group2.reset();
    EXPECT_EQ(schedule.Pending(), 0u);
    ClearWrites();
    // The server outlives both groups, so the variable and the row can still be changed; what must
    // be gone is the groups' reaction to them.
    Set("inputselectionIpGroup", "2");
    EXPECT_TRUE(Txn({COp("ipmxinputPort", COid("1.1.1.1"), "6000")}));
    EXPECT_TRUE(Filters().empty());
}

} // namespace
} // namespace EndpointsTest
