// The IPMX outputs' stream rows and transmit entries: what start-up and each
// change write, unicast receivers found through the monitors, status, unit
// mode 1, concurrency and destruction.

#include "IpmxOutputFixture.h"
#include "ProcessCounts.h"

#include <functional>
#include <thread>

namespace EndpointsTest {
namespace {

using Strings = std::vector<std::string>;

const char* const PEER = "02:00:00:00:02:14";
const char* const GATEWAY = "02:00:00:00:02:01";

// Threads of this process whose name starts with the text.
size_t ThreadsNamed(const std::string& name)
{
    size_t n = 0;
    // Comparing only the first name.size() characters makes this a prefix match. Each comparison
    // adds 0 or 1, and a thread name shorter than the text compares unequal.
    for (const auto& thread : TestSupport::ThreadNames())
        n += thread.second.compare(0, name.size(), name) == 0;
    return n;
}

class IpmxOutputTest : public IpmxOutputFixture {};

TEST_F(IpmxOutputTest, StartBuildsTwelveRowsAndProgramsThePath1ChannelsOfBothGroups)
{
    // The capture has to exist before Build, because the "invalid nic" count below is about
    // messages logged during start-up.
    TestSupport::LogCapture hal("quorlin.ipfpgahal", true);
    Build();

    for (unsigned g = 1; g <= 2; ++g) {
        for (unsigned p = 1; p <= 2; ++p) {
            for (unsigned t = 1; t <= 3; ++t) {
                const std::string row = "." + std::to_string(g) + "." + std::to_string(p) + "." +
                                        std::to_string(t) + ".1";
                SCOPED_TRACE(row);
                EXPECT_EQ(Read("ipmxoutputLabel" + row), (Strings{"Video", "Audio", "Data"}[t - 1]));
                EXPECT_EQ(Read("ipmxoutputDestinationIpAddress" + row),
                          "239." + std::to_string(191 + g) + "." + std::to_string(p) + "." + std::to_string(t));
            }
        }
    }
    // Each path-1 channel once, with the row's own set: no entry was
    // written before, so none is cleared (and no connector 0 reaches the IP
    // block, which would report "invalid nic").
    EXPECT_EQ(Entries(),
              (Strings{
                  "eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01",
                  "eth0 ch1 192.0.2.10:5004 02:00:00:00:00:10 tos 88 -> 239.192.1.2:5004 01:00:5e:40:01:02",
                  "eth0 ch2 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.3:5004 01:00:5e:40:01:03",
                  "eth0 ch3 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.1:5004 01:00:5e:41:01:01",
                  "eth0 ch4 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.2:5004 01:00:5e:41:01:02",
                  "eth0 ch5 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.3:5004 01:00:5e:41:01:03",
              }));
    EXPECT_EQ(hal.Count("invalid nic"), 0u);
    // Every programming ends with the SSRC and the pacing words.
    TestSupport::RegisterModel expected;
    // A second HAL writes the same two settings into its own model, so the expected words come
    // from the HAL's encoding and are not spelled out here.
    IpFpgaHal reference(expected);
    reference.SetTxRtpSsrc(0x12345678);
    reference.SetTxRtpMaxBitrate(820000000, 30000000);
    // Comparing with a vector of six equal words checks the count as well as the value: one write
    // for each path-1 channel and no extra one.
    for (unsigned reg : {0x91214u, 0x91250u, 0x91254u, 0x91628u})
        EXPECT_EQ(ip_mem.WritesTo(reg), std::vector<unsigned>(6, expected.WritesTo(reg).at(0))) << std::hex << reg;
    // Path-2 rows are kept, not programmed.
    EXPECT_EQ(log.Count("IsConfigSupported(): pathChannel Path2 is unsupported"), 6u);
    // Each thread names itself once it runs: under load, a while after the build.
    EXPECT_TRUE(TestSupport::WaitFor([] { return ThreadsNamed("MoniterSchedule") == 12u; }))
        << ThreadsNamed("MoniterSchedule");
}

TEST_F(IpmxOutputTest, OutputState2AtStartClearsEveryChannel)
{
    // The setting is stored before the outputs are built. Start-up then clears all six path-1
    // channels, although nothing was programmed before; with outputState 1 it writes no clear at
    // all.
    Build(2, {{"outputState", "2"}});
    EXPECT_EQ(Entries(), (Strings{"eth0 ch0 cleared", "eth0 ch1 cleared", "eth0 ch2 cleared", "eth0 ch3 cleared",
                                  "eth0 ch4 cleared", "eth0 ch5 cleared"}));
}

// One case of the table: apply acts on a freshly built unit whose start-up writes were already
// dropped, and entries is the exact, ordered list of what remains afterwards. An apply that needs
// a preparation calls ClearWrites itself, so that entries covers only the step under test.
struct Change {
    const char* name;
    std::function<void(IpmxOutputFixture&)> apply;
    Strings entries;
};

// The using-declarations make these fixture members public, because the table's lambdas and the
// free helpers below are not members and could not call protected ones.
class OutputChangeTest : public IpmxOutputFixture {
public:
    using IpmxOutputFixture::Answer;
    using IpmxOutputFixture::ClearWrites;
    using IpmxOutputFixture::Set;
    using IpmxOutputFixture::Tick;
    using IpmxOutputFixture::Txn;
};

// The cast is unchecked. It holds because the fixtures passed in come from a test of
// OutputChangeTest; calling it with another fixture class would be undefined behaviour.
OutputChangeTest& F(IpmxOutputFixture& f)
{
    return static_cast<OutputChangeTest&>(f);
}

void Destination(IpmxOutputFixture& f, const std::string& row, const std::string& address)
{
    // A refused transaction fails the case here but lets it run on, so the entry comparison is
    // still reported.
    EXPECT_TRUE(F(f).Txn({COp("ipmxoutputDestinationIpAddress", COid(row), address)}));
}

const std::string VIDEO_TO_PEER =
    "eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 192.0.2.20:5004 02:00:00:00:02:14";

TEST_F(OutputChangeTest, EachChangeWritesWhatItMust)
{
    const std::vector<Change> cases = {
        {"outputState 1 -> 2 clears every path-1 channel", [](IpmxOutputFixture& f) { F(f).Set("outputState", "2"); },
         {"eth0 ch0 cleared", "eth0 ch1 cleared", "eth0 ch2 cleared", "eth0 ch3 cleared", "eth0 ch4 cleared",
          "eth0 ch5 cleared"}},
        {"outputState 2 -> 1 programs them again, changed or not",
         [](IpmxOutputFixture& f) {
             // The six clears caused by switching off are dropped, so only the return to 1 is
             // compared. Every channel is written again although no row changed in between.
             F(f).Set("outputState", "2");
             F(f).ClearWrites();
             F(f).Set("outputState", "1");
         },
         {"eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01",
          "eth0 ch1 192.0.2.10:5004 02:00:00:00:00:10 tos 88 -> 239.192.1.2:5004 01:00:5e:40:01:02",
          "eth0 ch2 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.3:5004 01:00:5e:40:01:03",
          "eth0 ch3 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.1:5004 01:00:5e:41:01:01",
          "eth0 ch4 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.2:5004 01:00:5e:41:01:02",
          "eth0 ch5 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.3:5004 01:00:5e:41:01:03"}},
        {"ipmxoutputState 2 clears the row's channel",
         [](IpmxOutputFixture& f) { EXPECT_TRUE(F(f).Txn({COp("ipmxoutputState", COid("1.1.1.1"), "2")})); },
         {"eth0 ch0 cleared"}},
        {"ipmxoutputState 1 programs it again",
         [](IpmxOutputFixture& f) {
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputState", COid("1.1.2.1"), "2")}));
             F(f).ClearWrites();
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputState", COid("1.1.2.1"), "1")}));
         },
         {"eth0 ch1 192.0.2.10:5004 02:00:00:00:00:10 tos 88 -> 239.192.1.2:5004 01:00:5e:40:01:02"}},
        {"a row switched off stays off when outputState turns 1",
         [](IpmxOutputFixture& f) {
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputState", COid("2.1.3.1"), "2")}));
             F(f).Set("outputState", "2");
             F(f).ClearWrites();
             F(f).Set("outputState", "1");
         },
         {"eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01",
          "eth0 ch1 192.0.2.10:5004 02:00:00:00:00:10 tos 88 -> 239.192.1.2:5004 01:00:5e:40:01:02",
          "eth0 ch2 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.3:5004 01:00:5e:40:01:03",
          "eth0 ch3 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.1:5004 01:00:5e:41:01:01",
          "eth0 ch4 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 239.193.1.2:5004 01:00:5e:41:01:02",
          "eth0 ch5 cleared"}},
        {"connector 1 -> 2 clears the old NIC's entry first",
         [](IpmxOutputFixture& f) { EXPECT_TRUE(F(f).Txn({COp("ipmxoutputConnector", COid("1.1.1.1"), "2")})); },
         {"eth0 ch0 cleared",
          "eth1 ch0 192.0.2.11:5004 02:00:00:00:00:11 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01"}},
        {"an adapter without an address sends from its default address",
         [](IpmxOutputFixture& f) { EXPECT_TRUE(F(f).Txn({COp("ipmxoutputConnector", COid("2.1.2.1"), "3")})); },
         {"eth0 ch4 cleared",
          "eth2 ch4 192.168.3.100:5004 02:00:00:00:00:12 tos 0 -> 239.193.1.2:5004 01:00:5e:41:01:02"}},
        {"a new multicast address and port",
         [](IpmxOutputFixture& f) {
             // Both values travel in one transaction and give one entry, not two, and no clear
             // comes first because the NIC stays the same. The MAC is 01:00:5e plus the low 23
             // bits of the address: 129 & 127 = 1, hence 01:09:09.
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputDestinationIpAddress", COid("1.1.3.1"), "239.129.9.9"),
                                   COp("ipmxoutputDestinationPort", COid("1.1.3.1"), "6000")}));
         },
         {"eth0 ch2 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.129.9.9:6000 01:00:5e:01:09:09"}},
        {"the same multicast destination again writes nothing",
         [](IpmxOutputFixture& f) { Destination(f, "1.1.1.1", "239.192.1.1"); }, {}},
        {"a VLAN id sends from the VLAN's interface with the tag",
         [](IpmxOutputFixture& f) { EXPECT_TRUE(F(f).Txn({COp("ipmxoutputVlanId", COid("1.1.1.1"), "7")})); },
         {"eth0 ch0 198.51.100.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01 vlan 7"}},
        {"a cleared entry keeps its VLAN tag",
         [](IpmxOutputFixture& f) {
             // The tagged programming is dropped first. Only channel 0 has a VLAN id, so only its
             // clear carries the tag.
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputVlanId", COid("1.1.1.1"), "7")}));
             F(f).ClearWrites();
             F(f).Set("outputState", "2");
         },
         {"eth0 ch0 cleared vlan 7", "eth0 ch1 cleared", "eth0 ch2 cleared", "eth0 ch3 cleared", "eth0 ch4 cleared",
          "eth0 ch5 cleared"}},
        {"path-2 rows reach no hardware",
         [](IpmxOutputFixture& f) {
             // The second change even sets a unicast receiver; on path 2 that gives no clear
             // either.
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputDestinationPort", COid("1.2.1.1"), "7000"),
                                   COp("ipmxoutputDestinationIpAddress", COid("2.2.3.1"), "192.0.2.20")}));
         },
         {}},
        {"a new adapter address re-programs the streams on it",
         [](IpmxOutputFixture& f) {
             // Moving the row to connector 2 puts channel 3 alone on eth1. The writes of the move
             // are dropped, so the new address of adapter 2 must touch that channel and none of
             // those left on eth0.
             EXPECT_TRUE(F(f).Txn({COp("ipmxoutputConnector", COid("2.1.1.1"), "2")}));
             F(f).ClearWrites();
             F(f).Set("networkadapterIpAddress", "192.0.2.51", COid(2));
         },
         {"eth1 ch3 192.0.2.51:5004 02:00:00:00:00:11 tos 0 -> 239.193.1.1:5004 01:00:5e:41:01:01"}},
        {"a unicast receiver in the subnet: cleared until its MAC is found",
         [](IpmxOutputFixture& f) {
             // The change itself writes the clear. The answer may be scripted afterwards, because
             // no lookup is made until the monitor's clock has moved one search period of 2000 ms.
             Destination(f, "1.1.1.1", "192.0.2.20");
             F(f).Answer("192.0.2.20", PEER);
             F(f).Tick(2000);
         },
         {"eth0 ch0 cleared", VIDEO_TO_PEER}},
        {"the same unicast destination again: cleared until the monitor reports",
         [](IpmxOutputFixture& f) {
             // Unlike a repeated multicast destination, a repeated unicast one is not ignored: it
             // clears the channel and starts the search again. That is why 2000 ms are enough
             // here, although a found receiver is otherwise looked up only after 180000 ms.
             F(f).Answer("192.0.2.20", PEER);
             Destination(f, "1.1.1.1", "192.0.2.20");
             F(f).Tick(2000);
             F(f).ClearWrites();
             Destination(f, "1.1.1.1", "192.0.2.20");
             F(f).Tick(2000);
         },
         {"eth0 ch0 cleared", VIDEO_TO_PEER}},
        {"a unicast receiver outside the subnet: the gateway's MAC",
         [](IpmxOutputFixture& f) {
             F(f).Answer("192.0.2.1", GATEWAY);
             Destination(f, "1.1.2.1", "203.0.113.5");
             F(f).Tick(2000);
         },
         {"eth0 ch1 cleared",
          "eth0 ch1 192.0.2.10:5004 02:00:00:00:00:10 tos 88 -> 203.0.113.5:5004 02:00:00:00:02:01"}},
        {"a unicast row back to multicast stops its monitor",
         [](IpmxOutputFixture& f) {
             // A multicast MAC follows from the address, so the last entry is written at once and
             // without a clear. The changed answer is the probe: a monitor started again by the
             // change would report ...:99 within 2000 ms and add a fourth entry.
             F(f).Answer("192.0.2.20", PEER);
             Destination(f, "1.1.1.1", "192.0.2.20");
             F(f).Tick(2000);
             Destination(f, "1.1.1.1", "239.192.1.1");
             F(f).Answer("192.0.2.20", "02:00:00:00:02:99");
             F(f).Tick(2000);
         },
         {"eth0 ch0 cleared", VIDEO_TO_PEER,
          "eth0 ch0 192.0.2.10:5004 02:00:00:00:00:10 tos 90 -> 239.192.1.1:5004 01:00:5e:40:01:01"}},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        adapter2WithoutAddress = true;
        Build();
        ClearWrites();
        c.apply(*this);
        EXPECT_EQ(Entries(), c.entries);
        // Each case needs a unit of its own, but the framework calls TearDown only once after the
        // whole body. It therefore also runs a second time with nothing built, and has to tolerate
        // that.
        TearDown();
    }
}

TEST_F(IpmxOutputTest, UnicastReceiverLostKeepsTheLastMacAndIsFoundAgain)
{
    Build();
    Answer("192.0.2.20", PEER);
    EXPECT_TRUE(Txn({COp("ipmxoutputDestinationIpAddress", COid("2.1.3.1"), "192.0.2.20")}));
    Tick(2000);
    EXPECT_EQ(Lookups(), (Strings{"192.0.2.20@eth0"}));
    EXPECT_TRUE(log.Contains("ipmxType Data, pathChannel Path1 Got new Unicast Receiver IP address 02:00:00:00:02:14."));
    ClearWrites();

    // Once found, it looks again after 180000 ms.
    Answer("192.0.2.20", "");
    // Stopping 1 ms short and then adding the last one pins the period exactly: a lookup at 179999
    // ms would already raise the count to 2.
    Tick(179999);
    EXPECT_EQ(Lookups().size(), 1u);
    Tick(1);
    EXPECT_EQ(log.Count("UpdateIpmxPathDstMacAddress(): ipmxType Data, pathChannel Path1 Lost Unicast Receiver."), 1u);
    // Losing the receiver writes nothing, so the channel goes on sending to the last known MAC,
    // and the applied configuration keeps it too. Key 10 is type 3 on path 1; types 1 and 2 have
    // keys 4 and 7, in both outputs.
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(output2->GetStreamConfig().at(10).applied.destinationMac.ToString(), PEER);

    // Searching again every 2000 ms; the receiver back with another MAC.
    Tick(2000);
    Answer("192.0.2.20", "02:00:00:00:02:15");
    Tick(2000);
    // Four lookups: the one that found the receiver, the one that lost it, a silent one after 2000
    // ms and the one that gets the new MAC.
    EXPECT_EQ(Lookups().size(), 4u);
    EXPECT_EQ(Entries(),
              (Strings{"eth0 ch5 192.0.2.10:5004 02:00:00:00:00:10 tos 0 -> 192.0.2.20:5004 02:00:00:00:02:15"}));
}

// The write hook imitates a selected status register: the channel number written to the first
// register decides what the second one reads, with the top bit set for channel 0 only.
TEST_F(IpmxOutputTest, StatusEvery2000MsForPath1Rows)
{
    Build();
    // Channel 0 connected, the others not.
    ip_mem.OnWrite(0x90274, [this](unsigned channel) { ip_mem.Preset(0x90278, channel == 0 ? 0x80000000u : 0); });
    // Moving the manual clock runs nothing by itself, so RunDue follows each step. At one ms
    // before the period the status still has to be 0.
    clock.Advance(IpmxOutput::STATUS_PERIOD_MS - 1);
    schedule.RunDue();
    EXPECT_EQ(Read("ipmxoutputConnectionStatus.1.1.1.1"), "0");
    clock.Advance(1);
    schedule.RunDue();
    EXPECT_EQ(Read("ipmxoutputConnectionStatus.1.1.1.1"), "1");
    for (const char* row : {".1.1.2.1", ".1.1.3.1", ".2.1.1.1", ".2.1.2.1", ".2.1.3.1"})
        EXPECT_EQ(Read(std::string("ipmxoutputConnectionStatus") + row), "2") << row;
    // Path-2 rows have no hardware channel to ask, so they keep 0 rather than turning to 2 like an
    // unconnected path-1 row.
    for (const char* row : {".1.2.1.1", ".1.2.2.1", ".1.2.3.1", ".2.2.1.1", ".2.2.2.1", ".2.2.3.1"})
        EXPECT_EQ(Read(std::string("ipmxoutputConnectionStatus") + row), "0") << row;
}

TEST_F(IpmxOutputTest, UnitMode1StoresRowsButAppliesNothing)
{
    Build(1);
    EXPECT_EQ(Read("ipmxoutputDestinationIpAddress.2.1.1.1"), "239.193.1.1");
    // The answer is scripted so that a lookup, if one were made, would succeed and show up in the
    // checks below.
    Answer("192.0.2.20", PEER);
    EXPECT_TRUE(Txn({COp("ipmxoutputDestinationIpAddress", COid("1.1.1.1"), "192.0.2.20")}));
    Set("outputState", "2");
    Tick(2000);
    EXPECT_EQ(Read("ipmxoutputDestinationIpAddress.1.1.1.1"), "192.0.2.20");
    // The new receiver gets as far as the pending configuration. No register write or lookup
    // follows, and the empty schedule shows that not even the periodic status is set up.
    EXPECT_EQ(output1->GetStreamConfig().at(4).pending.destinationIp.ToString(), "192.0.2.20");
    EXPECT_TRUE(ip_mem.Writes().empty());
    EXPECT_TRUE(Lookups().empty());
    EXPECT_EQ(schedule.Pending(), 0u);
}

// Row operations on one thread while every monitor reports new MACs on its
// own and the shared schedule runs what they post: no deadlock, no race.
TEST_F(IpmxOutputTest, RowOperationsWhileMonitorsReport)
{
    Build();
    std::atomic<bool> done{false};
    std::atomic<unsigned> flips{0};
    // Every lookup answers, with a MAC that changes now and then.
    std::thread answers([&] {
        for (unsigned i = 0; !done; ++i) {
            const std::string mac = i % 2 ? PEER : "02:00:00:00:02:15";
            for (const char* address : {"192.0.2.20", "192.0.2.21", "192.0.2.1"})
                Answer(address, mac);
            // One search period per pass makes every searching monitor due; Wake then lets each
            // path-1 monitor's thread notice the moved clock.
            monitorClock.Advance(2000);
            for (IpmxOutput* output : {output1.get(), output2.get()})
                for (unsigned c : {4u, 7u, 10u})
                    output->GetReceiverMonitor(c).GetSchedule().Wake();
            ++flips;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread shared([&] {
        while (!done) {
            // Twenty passes make up one status period of 2000 ms, so status reads mix with the
            // reports the monitors post.
            clock.Advance(100);
            schedule.ProcessSchedule();
        }
    });
    const char* const destinations[] = {"192.0.2.20", "239.192.1.1", "192.0.2.21", "203.0.113.9"};
    for (unsigned i = 0; i < 120; ++i) {
        const std::string row = std::string(i % 2 ? "1" : "2") + ".1." + std::to_string(1 + i % 3) + ".1";
        EXPECT_TRUE(Txn({COp("ipmxoutputDestinationIpAddress", COid(row), destinations[i % 4])}));
        // Passes 0, 20, 40 and so on switch the outputs off, 10, 30 and so on switch them on. The
        // last switch, at 110, leaves them on.
        if (i % 10 == 0)
            Set("outputState", i % 20 ? "1" : "2");
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return flips.load() > 20; }));
    done = true;
    answers.join();
    shared.join();
    // The interleaving differs from run to run, so only the fact that lookups took place is
    // checked, not their order or the entries.
    EXPECT_FALSE(Lookups().empty());
}

TEST_F(IpmxOutputTest, DestructionEndsTheMonitorThreadsAndNoReportFollows)
{
    Build();
    Answer("192.0.2.20", PEER);
    for (const char* row : {"1.1.1.1", "1.1.2.1", "2.1.3.1"})
        EXPECT_TRUE(Txn({COp("ipmxoutputDestinationIpAddress", COid(row), "192.0.2.20")}));
    // Each thread names itself once it runs.
    EXPECT_TRUE(TestSupport::WaitFor([] { return ThreadsNamed("MoniterSchedule") == 12u; }))
        << ThreadsNamed("MoniterSchedule");
    // Lookups due while the outputs go.
    monitorClock.Advance(2000);
    output1->GetReceiverMonitor(4).GetSchedule().Wake();
    output1.reset();
    output2.reset();
    // There is no waiting here on purpose of the check: the count must be zero as soon as the
    // destructors return, so they have to end their threads themselves.
    EXPECT_EQ(ThreadsNamed("MoniterSchedule"), 0u);
    // A report still queued would now run against a destroyed output. Nothing may be pending
    // afterwards, the periodic status included.
    schedule.RunDue();
    EXPECT_EQ(schedule.Pending(), 0u);
}

} // namespace
} // namespace EndpointsTest
