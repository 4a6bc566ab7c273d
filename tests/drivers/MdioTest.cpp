// MDIO frames through a MAC block's PHY maintenance register, and the
// YT8521S and KSZ9031RNX drivers over the simulated board's MAC blocks.

#include "LogCapture.h"
#include "RegisterModel.h"
#include "mdio/Ksz9031RnxControlHal.h"
#include "mdio/MdioCommunicator.h"
#include "mdio/Yt8521SControlHal.h"
#include "simboard/MacBlocks.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using SimBoard::MacMdioModel;
using SimBoard::PhyModel;

// Checks MDIO access at two levels. The first tests run the communicator on a bare register model
// and compare frame words, status polls and error codes. The later ones run the PHY drivers on the
// simulated board, where a driver call becomes frames on a MAC block and ends in the registers of
// a PHY model. Tests provoke failures by scripting or queueing idle states, which are used up one
// per status read, so their number and order must match the reads a call makes. The board's MAC
// blocks are shared between tests and therefore reset around each one.
constexpr unsigned STATUS = MdioCommunicator::NETWORK_STATUS;
constexpr unsigned MAINT = MdioCommunicator::PHY_MAINTENANCE;
constexpr unsigned IDLE = MdioCommunicator::PHY_MGMT_IDLE;

// ---- MdioCommunicator on a register model of the MAC block ----

struct MdioCommunicatorTest : ::testing::Test {
    // The test and the communicator share this model, so the test can preset registers and read
    // the access log while the communicator uses it.
    std::shared_ptr<TestSupport::RegisterModel> mem = std::make_shared<TestSupport::RegisterModel>(0x1000);
    MdioCommunicator mdio{mem, 1};
    TestSupport::LogCapture log{"quorlin.mdiocommunicator"};

    MdioCommunicatorTest()
    {
        // Without the idle bit each access would be refused with 1004 before a frame is sent.
        mem->Preset(STATUS, IDLE);
        // The MAC answers a read frame with 0xBEEF in bits 15:0.
        mem->OnWrite(MAINT, [this](unsigned word) {
            // The top four bits are 6 in a read frame and 5 in a write frame. The answer keeps the
            // frame's upper half, as in 0x6002BEEF, so the communicator has to cut the value down
            // to 16 bits.
            if ((word >> 28) == 6)
                mem->Preset(MAINT, (word & 0xFFFF0000u) | 0xBEEF);
        });
    }
};

TEST_F(MdioCommunicatorTest, FrameWordsOfReadsAndWrites)
{
    // A frame is 0x60020000 to read or 0x50020000 to write, plus address << 23, register << 18 and
    // the data. For address 3 and register 0x11 that adds 0x01800000 and 0x00440000, giving
    // 0x61C60000 for the read.
    const struct {
        unsigned address, reg;
        unsigned short data;
        unsigned readWord, writeWord;
    } cases[] = {
        {0, 0, 0, 0x60020000, 0x50020000},
        {3, 0x11, 0x1234, 0x61C60000, 0x51C61234},
        {5, 0x1E, 0xA000, 0x62FA0000, 0x52FAA000},
        {31, 31, 0xFFFF, 0x6FFE0000, 0x5FFEFFFF},
    };
    for (const auto& c : cases) {
        mem->ClearLog();
        unsigned short value = 0;
        EXPECT_EQ(mdio.XEmacPsPhyRead(c.address, c.reg, &value), 0);
        EXPECT_EQ(value, 0xBEEF);
        // Copied before the write starts, so the comparison of holds covers the read frame alone.
        const auto log = mem->Log();
        for (const auto& a : log)
            EXPECT_TRUE(a.hold != 0 && a.hold == log.front().hold) << "one frame is one hold of the window";
        EXPECT_EQ(mdio.XEmacPsPhyWrite(c.address, c.reg, c.data), 0);
        EXPECT_EQ(mem->WritesTo(MAINT), (std::vector<unsigned>{c.readWord, c.writeWord})) << c.address;
        EXPECT_EQ(mem->ReadCount(STATUS), 4u) << "the idle test and one poll per frame";
    }
}

TEST_F(MdioCommunicatorTest, ABusyBusRefusesTheAccessAtOnce)
{
    // All other bits are set, so a test for any nonzero status would wrongly take the bus as idle.
    mem->Preset(STATUS, ~IDLE);
    unsigned short value = 0x1234;
    EXPECT_EQ(mdio.XEmacPsPhyRead(3, 0x11, &value), 1004);
    EXPECT_EQ(mdio.XEmacPsPhyWrite(3, 0x11, 1), 1004);
    EXPECT_EQ(value, 0x1234);
    EXPECT_TRUE(mem->Writes().empty());
    // One status read for each refused access: a busy bus is not waited for.
    EXPECT_EQ(mem->ReadCount(STATUS), 2u);
}

TEST_F(MdioCommunicatorTest, AFrameThatNeverCompletesIsATimeOutAndLeavesTheOutput)
{
    mem->Preset(STATUS, 0);
    // The scripted value serves the idle test; after it the reads fall back to the preset 0, so
    // completion is never seen.
    mem->Script(STATUS, {IDLE});
    unsigned short value = 0x1234;
    EXPECT_EQ(mdio.XEmacPsPhyRead(3, 0x11, &value), MdioCommunicator::MDIO_TIMEOUT);
    EXPECT_EQ(value, 0x1234) << "the maintenance register holds no answer";
    // One idle test and 30 polls.
    EXPECT_EQ(mem->ReadCount(STATUS), 31u);
    EXPECT_EQ(mem->ReadCount(MAINT), 0u);
    EXPECT_EQ(log.Count("MdioCommunicator:: XEmacPsPhyRead Wait Mgtcr comletion timeout error"), 1u);

    // The read has used up the script, so the write needs its own idle value to get past the first
    // test.
    mem->Script(STATUS, {IDLE});
    EXPECT_EQ(mdio.XEmacPsPhyWrite(3, 0x11, 1), MdioCommunicator::MDIO_TIMEOUT);
    EXPECT_EQ(log.Count("MdioCommunicator:: XEmacPsPhyWrite Wait Mgtcr comletion timeout error"), 1u);

    // Completion seen at the last of the 30 polls still counts.
    std::vector<unsigned> lastPoll(30, 0);
    // The script has 31 entries: idle for the first test, 29 polls of 0, and the idle appended
    // below as the 30th poll.
    lastPoll.front() = IDLE;
    lastPoll.push_back(IDLE);
    mem->Script(STATUS, lastPoll);
    EXPECT_EQ(mdio.XEmacPsPhyRead(3, 0x11, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
}

TEST_F(MdioCommunicatorTest, AddressesAndRegistersBeyondFiveBitsAreRefused)
{
    // 32 is the first value that does not fit. Shifted into place, address 32 would change the
    // frame's top four bits and register 32 would change the address.
    unsigned short value = 0x1234;
    EXPECT_EQ(mdio.XEmacPsPhyRead(32, 0x11, &value), -1);
    EXPECT_EQ(mdio.XEmacPsPhyRead(3, 0xA0, &value), -1) << "an extended address is no clause-22 register";
    EXPECT_EQ(mdio.XEmacPsPhyRead(3, 0x11, nullptr), -1);
    EXPECT_EQ(mdio.XEmacPsPhyWrite(3, 32, 1), -1);
    EXPECT_EQ(value, 0x1234);
    // The arguments are checked before the hardware is touched, so not even the status is read.
    EXPECT_TRUE(mem->Log().empty());
}

// ---- The drivers on the simulated board's MAC blocks ----

// The board as fitted before anything looks at it.
struct FittedBoard {
    FittedBoard() { SimBoard::MacBlocks::Reset(); }
    ~FittedBoard() { SimBoard::MacBlocks::Reset(); }
};

// Fixture for the drivers on the board. It reaches into eth0's PHY model directly, so a test can
// set registers behind the driver's back and check where the driver's writes landed.
struct PhyDriverTest : ::testing::Test {
    // This member comes first so that the reset runs before the MAC and the PHY are looked up, and
    // once more after the other members are destroyed.
    FittedBoard board;
    MacMdioModel& mac0 = *SimBoard::MacBlocks::Find(SimBoard::MacBlocks::MAC0_BASE);
    std::shared_ptr<PhyModel> eth0Phy = mac0.Phy(SimBoard::MacBlocks::ETH0_PHY);
    CYt8521SControlHal yt;
};

TEST_F(PhyDriverTest, LinkStatusDecodesEveryCase)
{
    // Bits 15:14 give the speed, bit 13 the duplex mode and bit 10 the link. 0x6400 has 01 in the
    // speed bits with bits 13 and 10 set: 100 full, up. At 10 and 100 the speed value also names
    // the duplex mode; at 1000 it does not. In 0xE7FF the speed bits are 11, which is unknown, yet
    // link and duplex are still decoded.
    const struct {
        uint16_t reg;
        LinkSpeed_e speed;
        LinkStatus_e link;
        Duplex_e duplex;
    } cases[] = {
        {0xA400, LINK_SPEED_1000, LINK_STATUS_UP, DUPLEX_FULL},
        {0x8000, LINK_SPEED_1000, LINK_STATUS_DOWN, DUPLEX_HALF},
        {0x6400, LINK_SPEED_100_FULL, LINK_STATUS_UP, DUPLEX_FULL},
        {0x4000, LINK_SPEED_100_HALF, LINK_STATUS_DOWN, DUPLEX_HALF},
        {0x2400, LINK_SPEED_10_FULL, LINK_STATUS_UP, DUPLEX_FULL},
        {0x0000, LINK_SPEED_10_HALF, LINK_STATUS_DOWN, DUPLEX_HALF},
        {0xC000, LINK_SPEED_UNKNOWN, LINK_STATUS_DOWN, DUPLEX_HALF},
        {0xE7FF, LINK_SPEED_UNKNOWN, LINK_STATUS_UP, DUPLEX_FULL},
    };
    for (const auto& c : cases) {
        eth0Phy->Set(0x11, c.reg);
        // The outputs start from values no case expects, so an output left unwritten shows up.
        LinkSpeed_e speed = LINK_SPEED_NO_LINK;
        LinkStatus_e link = LINK_STATUS_NONE;
        Duplex_e duplex = DUPLEX_NONE;
        yt.GetLinkStatus(ETH_TYPE_ETH0, SimBoard::MacBlocks::ETH0_PHY, speed, link, duplex);
        EXPECT_EQ(speed, c.speed) << std::hex << c.reg;
        EXPECT_EQ(link, c.link) << std::hex << c.reg;
        EXPECT_EQ(duplex, c.duplex) << std::hex << c.reg;
    }
}

TEST_F(PhyDriverTest, AStatusThatCannotBeReadIsNotDetermined)
{
    TestSupport::LogCapture log("quorlin.yt8521s");
    // The outputs start as a working gigabit link, so zeros afterwards prove that the failed read
    // overwrote them instead of leaving a stale link.
    auto read = [&](EthType_e eth) {
        LinkSpeed_e speed = LINK_SPEED_1000;
        LinkStatus_e link = LINK_STATUS_UP;
        Duplex_e duplex = DUPLEX_FULL;
        yt.GetLinkStatus(eth, SimBoard::MacBlocks::ETH0_PHY, speed, link, duplex);
        return std::vector<unsigned>{speed, link, duplex};
    };
    const std::vector<unsigned> notDetermined{0, 0, 0};

    mac0.SetIdle(false); // busy bus: 1004
    EXPECT_EQ(read(ETH_TYPE_ETH0), notDetermined) << "a busy bus is no link down";
    EXPECT_EQ(log.Count("CYt8521SControlHal::PhyRegisterRead eth0 registerAddr[0x11] failed"), 1u);
    mac0.SetIdle(true);

    // No such MAC: refused, nothing read from another bus.
    EXPECT_EQ(read(static_cast<EthType_e>(3)), notDetermined);
    EXPECT_EQ(read(static_cast<EthType_e>(0xFFFFFFFF)), notDetermined);
    unsigned short value = 0;
    EXPECT_EQ(yt.PhyRegisterWrite(static_cast<EthType_e>(3), 3, 0, 1), -1);
    EXPECT_EQ(yt.PhyRegisterRead(static_cast<EthType_e>(7), 3, 2, &value), -1);
    // The busy attempt sent no frame either, so the list stays empty for the whole test.
    EXPECT_TRUE(mac0.Frames().empty());
}

TEST_F(PhyDriverTest, ExtendedAndWindowedRegisters)
{
    const auto eth = ETH_TYPE_ETH0;
    const unsigned phy = SimBoard::MacBlocks::ETH0_PHY;
    unsigned short value = 0;

    EXPECT_EQ(yt.PhyExtRegisterWrite(eth, phy, 0xA001, 0x8160), 0);
    EXPECT_EQ(eth0Phy->GetExt(0xA001), 0x8160);
    // The value is planted straight in the model, so the read is checked independently of the
    // driver's own write.
    eth0Phy->SetExt(0x52, 0x2A3C);
    EXPECT_EQ(yt.PhyExtRegisterRead(eth, phy, 0x52, &value), 0);
    EXPECT_EQ(value, 0x2A3C);

    // Each window is opened for the access and closed after it.
    eth0Phy->Set(0x01, 0x0169, PhyModel::SET_SDS);
    EXPECT_EQ(yt.PhySdsMiiRegisterRead(eth, phy, 0x01, &value), 0);
    EXPECT_EQ(value, 0x0169);
    EXPECT_EQ(yt.PhySdsMiiRegisterWrite(eth, phy, 0x00, 0x1140), 0);
    EXPECT_EQ(eth0Phy->Get(0x00, PhyModel::SET_SDS), 0x1140);
    EXPECT_EQ(yt.PhySdsExtRegisterWrite(eth, phy, 0xA3, 0x4F80), 0);
    EXPECT_EQ(eth0Phy->GetExt(0xA3, PhyModel::SET_SDS), 0x4F80);
    EXPECT_EQ(yt.PhySdsExtRegisterRead(eth, phy, 0xA3, &value), 0);
    EXPECT_EQ(value, 0x4F80);
    // Extended register 0xA000 selects the register set: 0 is copper and 2 is SDS. Had it stayed
    // at 2, later plain accesses would reach the SDS set.
    EXPECT_EQ(eth0Phy->GetExt(0xA000), 0) << "the copper set is selected again";
    EXPECT_EQ(yt.PhyLdsMiiRegisterWrite(eth, phy, 0x10, 0x0A0B), 0);
    EXPECT_EQ(eth0Phy->Get(0x10, PhyModel::SET_LDS), 0x0A0B);
    EXPECT_EQ(yt.PhyLdsMiiRegisterRead(eth, phy, 0x10, &value), 0);
    EXPECT_EQ(value, 0x0A0B);
    EXPECT_EQ(eth0Phy->GetExt(0x100), 7);
    // The same register number in the copper set is still 0, so the value went to the LDS set
    // alone.
    EXPECT_EQ(eth0Phy->Get(0x10), 0);

    // A failing access leaves the window open and gives its code: opening
    // takes two frames (two status reads each), the access finds the bus busy.
    mac0.QueueIdle({true, true, true, true, false});
    value = 0x1234;
    EXPECT_EQ(yt.PhySdsMiiRegisterRead(eth, phy, 0x01, &value), 1004);
    // The caller's variable is not touched when the access fails.
    EXPECT_EQ(value, 0x1234);
    // The selection stays at 2 because the failing access returns before the step that closes the
    // window.
    EXPECT_EQ(eth0Phy->GetExt(0xA000), 2);
}

TEST_F(PhyDriverTest, CrcCheckerAndCounters)
{
    const auto eth = ETH_TYPE_ETH0;
    const unsigned phy = SimBoard::MacBlocks::ETH0_PHY;
    // The low bits are set beforehand to show that the checker's bits are changed by reading,
    // modifying and writing back. Opening sets bit 15; closing adds bit 14 and leaves bit 15 set.
    eth0Phy->SetExt(0xA0, 0x0003);
    EXPECT_EQ(yt.OpenCrcCheck(eth, phy), 0);
    EXPECT_EQ(eth0Phy->GetExt(0xA0), 0x8003);
    EXPECT_EQ(yt.CloseCrcCheck(eth, phy), 0);
    EXPECT_EQ(eth0Phy->GetExt(0xA0), 0xC003);

    // Each count is the sum of two 16-bit registers. 0xFFFF + 1 = 0x10000 shows that the sum is
    // kept in more than 16 bits; the other pair gives 0x12 + 0x30 = 0x42.
    eth0Phy->SetExt(0xA9, 0xFFFF);
    eth0Phy->SetExt(0xAA, 0x0001);
    eth0Phy->SetExt(0xB3, 0x0012);
    eth0Phy->SetExt(0xB4, 0x0030);
    unsigned count = 0;
    EXPECT_EQ(yt.GetRxCrcErrorCount(eth, phy, &count), 0);
    EXPECT_EQ(count, 0x10000u);
    EXPECT_EQ(yt.GetTxCrcErrorCount(eth, phy, &count), 0);
    EXPECT_EQ(count, 0x42u);

    // The second counter's address write finds the bus busy: that counter
    // counts 0 and the result says so.
    TestSupport::LogCapture log("quorlin.yt8521s");
    // The first counter takes two frames with two status reads each, which use up the four idle
    // entries.
    mac0.QueueIdle({true, true, true, true, false});
    EXPECT_EQ(yt.GetRxCrcErrorCount(eth, phy, &count), 1004);
    // The first counter's 0xFFFF is still delivered, so the count is partial and callers have to
    // look at the result code.
    EXPECT_EQ(count, 0xFFFFu);
    mac0.SetIdle(false);
    EXPECT_EQ(yt.OpenCrcCheck(eth, phy), 1004);
    EXPECT_EQ(log.Count("CYt8521SControlHal::OpenCrcCheck eth0 failed"), 1u);
    // Opening starts by reading 0xA0, so the failure is logged by the read and again by the
    // caller.
    EXPECT_EQ(log.Count("CYt8521SControlHal::PhyExtRegisterRead eth0 registerAddr[0xa0] failed"), 1u);
}

TEST_F(PhyDriverTest, InterfaceNamesAndPhyIdentifier)
{
    TestSupport::LogCapture log("quorlin.yt8521s", true);
    const std::pair<unsigned, const char*> names[] = {{0, "eth0"}, {1, "eth1"}, {2, "eth2"}, {3, ""}, {9, ""}};
    for (const auto& n : names)
        EXPECT_EQ(yt.GetEthTypeName(static_cast<EthType_e>(n.first)), n.second);
    EXPECT_TRUE(log.Contains("Invalid EthType: 3"));

    // Names must match exactly, including case and spaces. Anything else gives 0, which is also
    // the value of eth0, so the result alone does not tell an unknown name from eth0.
    const std::pair<const char*, unsigned> types[] = {
        {"eth0", 0}, {"eth1", 1}, {"eth2", 2}, {"", 0}, {"ETH2", 0}, {"eth3", 0}, {"eth2 ", 0}};
    for (const auto& t : types)
        EXPECT_EQ(yt.GetEthTypeByName(t.first), t.second) << t.first;

    // The PHY of eth2 answers on eth0's bus, so the interface argument chooses the bus and the
    // address chooses the PHY.
    EXPECT_EQ(yt.GetPhyId(ETH_TYPE_ETH0, SimBoard::MacBlocks::ETH2_PHY), 0x0000011Au);
    EXPECT_TRUE(log.Contains("eth0 phy id = 0x11a"));
    // Both 16-bit halves of the identifier read as 0xFFFF.
    EXPECT_EQ(yt.GetPhyId(ETH_TYPE_ETH1, 3), 0xFFFFFFFFu) << "no PHY on that bus: the bus reads high";
}

// Adds a KSZ9031RNX at address 2 of the fourth MAC's bus to the board of the base fixture.
struct KszDriverTest : PhyDriverTest {
    // The body may use mac3 and ksz although they are declared below, because members are
    // initialised before the constructor body runs.
    KszDriverTest()
    {
        mac3.Attach(2, ksz);
        // A bit the driver does not own is set in advance; the LED mode must add 0x0010 and keep
        // it, giving 0x0110.
        ksz->SetMmd(2, 0, 0x0100);
    }
    MacMdioModel& mac3 = *SimBoard::MacBlocks::Find(SimBoard::MacBlocks::MAC3_BASE);
    std::shared_ptr<PhyModel> ksz = std::make_shared<PhyModel>(PhyModel::CHIP_KSZ9031RNX);
    CKSZ9031RnxControlHal driver;
};

TEST_F(KszDriverTest, SetPhyEthResetsSetsTheLedModeAndNegotiates)
{
    EXPECT_EQ(driver.GetPhyId(CKSZ9031RnxControlHal::ETH_TYPE_ETH1, 2), 0x00221622u);
    // Drops the frames of the identifier read above, so the list holds SetPhyEth's own traffic.
    mac3.ClearFrames();
    EXPECT_EQ(driver.SetPhyEth(CKSZ9031RnxControlHal::ETH_TYPE_ETH1, 2), 0);
    EXPECT_EQ(ksz->ResetCount(), 2u);
    EXPECT_EQ(ksz->GetMmd(2, 0), 0x0110);

    // Writes in order: reset, the MMD read's and write's selection and data,
    // auto-negotiation, reset.
    std::vector<std::pair<unsigned, unsigned>> writes;
    for (const auto& f : mac3.Frames())
        if (!f.read)
            writes.emplace_back(f.reg, f.data);
    // 0x0D first takes the device number, 0x0E then the register, and 0x4002 switches 0x0E to data
    // for device 2; the selection is repeated for each access. The control words are 0x1140 plus
    // bit 15 for a reset or bit 9 to restart negotiation. The last reset is 0x9140 again, so bit 9
    // has read back as clear by then.
    const std::vector<std::pair<unsigned, unsigned>> expected{
        {0x00, 0x9140},                                                  // reset
        {0x0D, 0x0002}, {0x0E, 0x0000}, {0x0D, 0x4002},                  // select MMD 2.0 to read
        {0x0D, 0x0002}, {0x0E, 0x0000}, {0x0D, 0x4002}, {0x0E, 0x0110},  // and to write
        {0x00, 0x1340},                                                  // auto-negotiation
        {0x00, 0x9140},                                                  // reset
    };
    EXPECT_EQ(writes, expected);
    EXPECT_TRUE(mac0.Frames().empty()) << "eth1 of this PHY is the fourth MAC's bus";
}

TEST_F(KszDriverTest, SetPhyEthGoesOnAfterAFailedReset)
{
    TestSupport::LogCapture log("quorlin.ksz9031rnx");
    // The identifier reads (two frames), then the reset's read finds the bus busy.
    mac3.QueueIdle({true, true, true, true, false});
    // The first error is what the caller gets, although the later steps succeed.
    EXPECT_EQ(driver.SetPhyEth(CKSZ9031RnxControlHal::ETH_TYPE_ETH1, 2), 1004);
    // The first reset failed at its read and never wrote the control register, so the model counts
    // just the last one.
    EXPECT_EQ(ksz->ResetCount(), 1u) << "the final reset still runs";
    EXPECT_EQ(ksz->GetMmd(2, 0), 0x0110);
    EXPECT_EQ(log.Count("CKSZ9031RnxControlHal:: PhyRegisterReset PhyRegisterRead eth1 failed"), 1u);

    EXPECT_EQ(driver.GetEthTypeName(CKSZ9031RnxControlHal::ETH_TYPE_ETH0), "eth0");
    EXPECT_EQ(driver.GetEthTypeName(static_cast<CKSZ9031RnxControlHal::EthType_e>(2)), "");
    // This driver has its own interface enum, in which 2 has no name and no bus.
    EXPECT_EQ(driver.SetPhyEth(static_cast<CKSZ9031RnxControlHal::EthType_e>(2), 2), -1);

    // A failed MMD write stops the sequence at that step.
    mac3.ClearFrames();
    // Two idle reads let the first frame through; the third status read refuses the second frame.
    mac3.QueueIdle({true, true, false});
    EXPECT_EQ(driver.PhyMmdRegisterWrite(CKSZ9031RnxControlHal::ETH_TYPE_ETH1, 2, 2, 0, 0x7777), 1004);
    EXPECT_EQ(mac3.Frames().size(), 1u);
    // 0x7777 never arrived; the value is still the one SetPhyEth left.
    EXPECT_EQ(ksz->GetMmd(2, 0), 0x0110);
    EXPECT_EQ(log.Count("CKSZ9031RnxControlHal:: PhyMmdRegisterWrite PhyRegisterWrite eth1 devAddr[0x2] "
                        "registerAddr[0x0] registerVal[0x7777] failed"),
              1u);
}

} // namespace
