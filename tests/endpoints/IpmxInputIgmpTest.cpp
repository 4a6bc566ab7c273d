// The IPMX inputs' IGMP side in the machine's own network namespace: the
// source-filter rows and their validator, the forced IGMP version, and the
// link gate that keeps memberships and ARP off the host's interfaces.

#include "IpmxInputFixture.h"

#include "dlv/Arp.h"
#include "endpoints/IpmxInputSourceValidator.h"
#include "sys/LinkGate.h"

namespace EndpointsTest {
namespace {

using Strings = std::vector<std::string>;
using Sources = std::vector<ZQ::CIpAddress>;

class IpmxInputIgmpTest : public IpmxInputFixture {
protected:
    TRM::CRet AddSource(const std::string& row, const std::string& source)
    {
        // The row's index is the stream's four numbers followed by the four of the source address.
        // In SNMP terms 4 is createAndGo and 6, used for removal, is destroy.
        return Txn({COp("ipmxinputigmpRowStatus", COid(row + "." + source), "4")});
    }
    TRM::CRet RemoveSource(const std::string& row, const std::string& source)
    {
        return Txn({COp("ipmxinputigmpRowStatus", COid(row + "." + source), "6")});
    }
    // Returns the list last applied to the stream, not the one requested, so the tests see what
    // took effect. An unknown channel throws from at().
    Sources Applied(IpmxInputSource& input, unsigned channel) { return input.GetStreamConfig().at(channel).applied.sourceList; }
};

TEST_F(IpmxInputIgmpTest, InstanceToAddress)
{
    EXPECT_EQ(IpmxInputSource::InstToIp(COid("1.1.1.1.192.0.2.20")).ToString(), "192.0.2.20");
    EXPECT_EQ(IpmxInputSource::InstToIp(COid("1.1.1.1.10.0.300.5")).ToString(), "0.0.0.0");
    EXPECT_EQ(IpmxInputSource::InstToIp(COid("1.2.3")).ToString(), "0.0.0.0");
}

TEST_F(IpmxInputIgmpTest, FilterRowsReachTheirOwnGroupsEntryAtTheNextEvent)
{
    Build();
    ASSERT_TRUE(Txn({COp("ipmxinputIgmpFilterMode", COid("1.1.1.1"), "2")}));
    ASSERT_TRUE(AddSource("1.1.1.1", "192.0.2.20"));
    // The row keeps the written 4; it does not turn into 1 (active), as a standard RowStatus
    // would.
    EXPECT_EQ(Read("ipmxinputigmpRowStatus.1.1.1.1.192.0.2.20"), "4");
    EXPECT_EQ(Applied(*group1, 4), (Sources{ZQ::CIpAddress("192.0.2.20")}));
    // The group-2 input keeps its own entries.
    EXPECT_TRUE(Applied(*group2, 4).empty());

    // One source replaced by another in one transaction: the new list.
    ClearWrites();
    // Both changes share one transaction, so the list goes from .20 to .21 with no empty list
    // applied in between, and the filter entry is written once instead of twice.
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.20"), "6"),
                     COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.21"), "4")}));
    EXPECT_EQ(Applied(*group1, 4), (Sources{ZQ::CIpAddress("192.0.2.21")}));
    EXPECT_EQ(Filters(), (Strings{"eth0 ch0 on 239.192.1.1:5004"}));

    // The last source removed.
    ClearWrites();
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid("1.1.1.1.192.0.2.21"), "6")}));
    EXPECT_TRUE(Applied(*group1, 4).empty());
    // Emptying the list also writes the entry once.
    EXPECT_EQ(Filters().size(), 1u);
}

// The limit of 64 counts the rows of the whole unit, not those of one stream or group.
TEST_F(IpmxInputIgmpTest, ValidatorRefusesMulticastSourcesAndTheSixtyFifthRow)
{
    Build();
    TRM::CRet ret = AddSource("1.1.1.1", "239.1.1.1");
    EXPECT_FALSE(ret);
    EXPECT_EQ(ret.GetMessage(), "Only Unicast addresses are allowed in the IGMP filter");
    // 256 does not fit in an address byte, so the instance holds no valid address and gets the
    // same refusal as a multicast one.
    ret = Txn({COp("ipmxinputigmpRowStatus", COid("1.1.1.1.10.0.256.1"), "4")});
    EXPECT_EQ(ret.GetMessage(), "Only Unicast addresses are allowed in the IGMP filter");

    // Rows 0 to 31 go to a group-1 stream and rows 32 to 63 to a group-2 stream, so neither is
    // near 64 by itself.
    for (unsigned i = 0; i < 64; ++i)
        ASSERT_TRUE(AddSource(i < 32 ? "1.1.1.1" : "2.1.3.1", "10.0.0." + std::to_string(i + 1))) << i;
    ret = AddSource("1.1.2.1", "10.0.1.1");
    EXPECT_FALSE(ret);
    EXPECT_EQ(ret.GetMessage(), "Unit supports a maximum of 64 IGMP addresses.");
    // A full list stays deletable.
    EXPECT_TRUE(RemoveSource("1.1.1.1", "10.0.0.1"));
    // With one row removed 63 are left, so the address refused before now fits as the 64th.
    EXPECT_TRUE(AddSource("1.1.2.1", "10.0.1.1"));
    EXPECT_EQ(group2->GetStreamConfig().at(10).applied.sourceList.size(), 32u);
}

// The kernel setting is shared by the whole unit, so a single input writes it. Each group logs
// under its own name, which lets the test tell who reacted.
TEST_F(IpmxInputIgmpTest, ForcedIgmpVersionIsWrittenByGroupOneOnly)
{
    TestSupport::LogCapture groupOne("qrl.IpmxInputSource.0.1", true);
    TestSupport::LogCapture groupTwo("qrl.IpmxInputSource.0.2", true);
    MakeUnit(1, {{"igmpVersion", "3"}});
    BuildInputs();
    // The version was set before the inputs existed, so it must be applied as they are built,
    // without a change event.
    EXPECT_EQ(server->Root().Read(IpmxInputSource::FORCE_IGMP_VERSION_FILE), "3\n");
    Set("igmpVersion", "2");
    EXPECT_EQ(server->Root().Read(IpmxInputSource::FORCE_IGMP_VERSION_FILE), "2\n");
    // For the kernel 0 means that no version is forced, so it has to be written like the others.
    Set("igmpVersion", "0");
    EXPECT_EQ(server->Root().Read(IpmxInputSource::FORCE_IGMP_VERSION_FILE), "0\n");
    // Other values are not the kernel's: logged, not written.
    Set("igmpVersion", "7");
    EXPECT_EQ(server->Root().Read(IpmxInputSource::FORCE_IGMP_VERSION_FILE), "0\n");
    EXPECT_TRUE(log.Contains("IGMP version 7 is not 0, 2 or 3"));
    // Only the group-1 input follows it.
    EXPECT_GT(groupOne.Count("SetIgmpVersion()"), 0u);
    EXPECT_EQ(groupTwo.Count("SetIgmpVersion()"), 0u);
}

// In the machine's initial network namespace the gate is closed: joins fail with a permission
// error and no ARP leaves, while the inputs themselves are still built.
TEST_F(IpmxInputIgmpTest, ClosedLinkGateJoinsNothingAndSendsNoArp)
{
    ASSERT_TRUE(Sys::LinkGate::InInitialNetNamespace()) << "runs in the machine's own namespace";
    TestSupport::LogCapture gate("qrl.linkgate", true);
    // The gate logs each refusal once per process, so refusals from earlier tests must be
    // forgotten before Build or the counts below would be zero.
    Sys::LinkGate::ForgetLogged();
    Build();
    EXPECT_FALSE(Sys::LinkGate::IsOpen());
    for (const auto& entry : group1->GetStreamConfig())
        EXPECT_FALSE(entry.second.applied.joined) << entry.first;
    EXPECT_TRUE(log.Contains("Failed to join group: Operation not permitted"));
    EXPECT_EQ(gate.Count("IGMP membership on \"eth0\" not made"), 1u);

    clock.Advance(IpmxInputSource::ARP_PERIOD_MS);
    schedule.RunDue();
    EXPECT_EQ(gate.Count("gratuitous ARP on \"eth0\" not made"), 1u);
    // The second period refuses again, but the count stays at one because the refusal is already
    // logged.
    clock.Advance(IpmxInputSource::ARP_PERIOD_MS);
    schedule.RunDue();
    EXPECT_EQ(gate.Count("gratuitous ARP"), 1u);
}

// A gratuitous ARP names the same address as sender and target and leaves the target MAC zero. The
// frame is 14 bytes of Ethernet header and 28 of ARP, 42 in all, without padding.
TEST(ArpFrame, AnnouncementCarriesTheAddressAsSenderAndTarget)
{
    const std::vector<uint8_t> frame =
        Dlv::BuildArpFrame(1, ZQ::CMacAddress("ff:ff:ff:ff:ff:ff"), ZQ::CMacAddress("02:00:00:00:00:10"),
                           ZQ::CIpAddress("192.0.2.10"), ZQ::CMacAddress(), ZQ::CIpAddress("192.0.2.10"));
    const std::vector<uint8_t> expected = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x10, 0x08, 0x06, // Ethernet
        0, 1, 0x08, 0, 6, 4, 0, 1,                                              // ARP request
        0x02, 0, 0, 0, 0, 0x10, 192, 0, 2, 10,                                  // sender
        0, 0, 0, 0, 0, 0, 192, 0, 2, 10,                                        // target
    };
    EXPECT_EQ(frame, expected);
    // Nothing is sent for an empty address, name or MAC.
    EXPECT_FALSE(Dlv::SendGratuitousArp(ZQ::CIpAddress(), "eth0", ZQ::CMacAddress("02:00:00:00:00:10")));
    // Each call spoils one argument and keeps the other two valid.
    EXPECT_FALSE(Dlv::SendGratuitousArp(ZQ::CIpAddress("192.0.2.10"), "", ZQ::CMacAddress("02:00:00:00:00:10")));
    EXPECT_FALSE(Dlv::SendGratuitousArp(ZQ::CIpAddress("192.0.2.10"), "eth0", ZQ::CMacAddress("zz")));
}

} // namespace
} // namespace EndpointsTest
