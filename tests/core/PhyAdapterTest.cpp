// The PHY adapter: which PHY on which MDIO bus serves each interface.

#include "core/PhyAdapter.h"

#include "TempRoot.h"
#include "TestEngine.h"
#include "simboard/MacBlocks.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using SimBoard::MacBlocks::ETH0_PHY;
using SimBoard::MacBlocks::ETH1_PHY;
using SimBoard::MacBlocks::ETH2_PHY;

// The MAC blocks are shared between tests, and the reset also restores the link states that some
// tests below rely on without setting them.
struct FittedBoard {
    FittedBoard() { SimBoard::MacBlocks::Reset(); }
    ~FittedBoard() { SimBoard::MacBlocks::Reset(); }
};

// The board is reset before mac0 is looked up and before the adapter is built on it.
struct PhyAdapterTest : ::testing::Test {
    FittedBoard board;
    TestSupport::TempRoot root;
    TestSupport::TestEngine engine;
    ZQ::CSchedule schedule;
    SimBoard::MacMdioModel& mac0 = *SimBoard::MacBlocks::Find(SimBoard::MacBlocks::MAC0_BASE);
    PhyAdapter adapter{*engine, schedule};

    // speed, link, duplex as numbers; the outputs start at values no PHY
    // reports together, so an untouched output shows.
    using State = std::vector<unsigned>;
    const State untouched{LINK_SPEED_NO_LINK, LINK_STATUS_NONE, DUPLEX_NONE};

    // Takes the adapter as an argument so that copies can be asked as well as the fixture's own.
    State ByName(PhyAdapter& a, const std::string& name)
    {
        LinkSpeed_e speed = LINK_SPEED_NO_LINK;
        LinkStatus_e link = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        a.GetLinkStatus(name, speed, link, duplex);
        return {speed, link, duplex};
    }
    State ByBus(EthType_e eth, unsigned index)
    {
        LinkSpeed_e speed = LINK_SPEED_NO_LINK;
        LinkStatus_e link = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        adapter.GetLinkStatus(eth, index, speed, link, duplex);
        return {speed, link, duplex};
    }
};

TEST_F(PhyAdapterTest, EachInterfaceIsReadFromItsPhyOnTheFirstMacsBus)
{
    mac0.Phy(ETH0_PHY)->SetLink(true, 1000, true);
    mac0.Phy(ETH1_PHY)->SetLink(true, 10, false);
    mac0.Phy(ETH2_PHY)->SetLink(false, 100, true);
    // The three states differ, so an interface read from another's PHY would show. eth2 keeps its
    // speed and duplex although its link is down.
    const struct {
        const char* name;
        unsigned address;
        State state;
    } cases[] = {
        {"eth0", 3, {LINK_SPEED_1000, LINK_STATUS_UP, DUPLEX_FULL}},
        {"eth1", 5, {LINK_SPEED_10_HALF, LINK_STATUS_UP, DUPLEX_HALF}},
        {"eth2", 1, {LINK_SPEED_100_FULL, LINK_STATUS_DOWN, DUPLEX_FULL}},
    };
    for (const auto& c : cases) {
        // Leaves just the frames of the next call. One read of register 0x11 has to supply speed,
        // link and duplex together.
        mac0.ClearFrames();
        EXPECT_EQ(ByName(adapter, c.name), c.state) << c.name;
        const auto frames = mac0.Frames();
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].phy, c.address) << c.name;
        EXPECT_EQ(frames[0].reg, 0x11u);
        // All three PHYs sit on the first MAC's bus, so the bus argument stays ETH_TYPE_ETH0 and
        // the address alone tells them apart.
        EXPECT_EQ(ByBus(ETH_TYPE_ETH0, c.address), c.state) << c.name;
        EXPECT_EQ(adapter.GetPhyType(ETH_TYPE_ETH0, c.address), 1u);
    }
}

TEST_F(PhyAdapterTest, InterfacesAndBusesOutsideTheTableLeaveTheOutputsAlone)
{
    for (const char* name : {"ETH0", "Eth1", "eth3", "", "eth0 "})
        EXPECT_EQ(ByName(adapter, name), untouched) << name;
    // The first two pairs use addresses that do answer, but on the first bus; the third has the
    // right bus with an address not in the table, and the last a bus number outside the three.
    const std::pair<EthType_e, unsigned> buses[] = {
        {ETH_TYPE_ETH1, 3}, {ETH_TYPE_ETH2, 1}, {ETH_TYPE_ETH0, 4}, {static_cast<EthType_e>(7), 3}};
    for (const auto& b : buses) {
        EXPECT_EQ(ByBus(b.first, b.second), untouched) << b.first << " " << b.second;
        EXPECT_EQ(adapter.GetPhyType(b.first, b.second), 0u);
    }
    // The lookups failed in the table, before any access to the bus.
    EXPECT_TRUE(mac0.Frames().empty());
}

TEST_F(PhyAdapterTest, InitializeReplacesTheListAndCopiesKeepTheirOwn)
{
    // Taken before the list is replaced, to show later that a copy does not follow the original.
    const PhyAdapter before(adapter);
    adapter.Initialize({});
    EXPECT_EQ(ByName(adapter, "eth1"), (State{LINK_SPEED_100_FULL, LINK_STATUS_UP, DUPLEX_FULL}))
        << "an empty list keeps the table";

    // eth0 now points to the PHY that served eth1, so it reports 100 full duplex instead of 1000.
    // eth1 itself is no longer listed.
    adapter.Initialize({{"eth0", ETH_TYPE_ETH0, ETH1_PHY, PhyAdapter::PHY_TYPE_YT8521S},
                        {"lan", ETH_TYPE_ETH0, ETH0_PHY, 2}});
    EXPECT_EQ(ByName(adapter, "eth0"), (State{LINK_SPEED_100_FULL, LINK_STATUS_UP, DUPLEX_FULL}));
    EXPECT_EQ(ByName(adapter, "eth1"), untouched);
    mac0.ClearFrames();
    EXPECT_EQ(adapter.GetPhyType(ETH_TYPE_ETH0, ETH0_PHY), 2u) << "listed although no driver serves its type";
    // Being listed is not enough: without a driver for type 2 the outputs stay as they were, and
    // no frame is sent.
    EXPECT_EQ(ByName(adapter, "lan"), untouched);
    EXPECT_TRUE(mac0.Frames().empty());

    // A copy of the copy, made after the original changed, still finds eth0 and eth2 through the
    // first table.
    PhyAdapter copy(before);
    EXPECT_EQ(ByName(copy, "eth0"), (State{LINK_SPEED_1000, LINK_STATUS_UP, DUPLEX_FULL}));
    EXPECT_EQ(ByName(copy, "eth2"), (State{LINK_SPEED_10_HALF, LINK_STATUS_DOWN, DUPLEX_HALF}));
}

} // namespace
