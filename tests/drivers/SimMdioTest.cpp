// The simulated MAC's MDIO management interface and the PHY models behind
// it, driven with raw register accesses as the CPU makes them.

#include "simboard/MacBlocks.h"
#include "simboard/MacMdioModel.h"

#include <gtest/gtest.h>

#include <memory>

using namespace SimBoard;

namespace {

constexpr unsigned STATUS = MacMdioModel::NETWORK_STATUS;
constexpr unsigned MAINT = MacMdioModel::PHY_MAINTENANCE;

// Start 01 and operation 10 form the top digit 6; the PHY follows at bit 23, the register at bit
// 18 and the turnaround 10 at bit 16. ReadWord(3, 3) is 0x618E0000. Neither number is masked, so
// both must be below 32.
uint32_t ReadWord(unsigned phy, unsigned reg) { return 0x60020000u | phy << 23 | reg << 18; }
// Operation 01 instead of 10 makes the top digit 5, and the low half carries the data.
uint32_t WriteWord(unsigned phy, unsigned reg, uint16_t v) { return 0x50020000u | phy << 23 | reg << 18 | v; }

// One read frame; the data the maintenance register holds afterwards.
uint16_t Mdio(MacMdioModel& mac, unsigned phy, unsigned reg)
{
    mac.Write(MAINT, ReadWord(phy, reg));
    return static_cast<uint16_t>(mac.Read(MAINT) & 0xFFFF);
}

void Mdio(MacMdioModel& mac, unsigned phy, unsigned reg, uint16_t value)
{
    mac.Write(MAINT, WriteWord(phy, reg, value));
}

bool Idle(MacMdioModel& mac)
{
    // Each call reads the status register and so uses up one entry of a queued idle script.
    return mac.Read(STATUS) & MacMdioModel::PHY_MGMT_IDLE;
}

} // namespace

TEST(SimMdio, MacDecodesClause22FramesAndAnswersFromItsPhys)
{
    MacMdioModel mac;
    auto yt = std::make_shared<PhyModel>(PhyModel::CHIP_YT8521S);
    mac.Attach(3, yt);
    // The idle bit, 0x04, comes from the interface and not from the written word: 0x10 goes in and
    // 0x14 comes out.
    mac.Write(STATUS, 0x10); // other status bits are kept
    EXPECT_EQ(mac.Read(STATUS), 0x14u);

    EXPECT_EQ(Mdio(mac, 3, 3), 0x011A);
    EXPECT_EQ(mac.Read(MAINT), (ReadWord(3, 3) & 0xFFFF0000u) | 0x011A);
    Mdio(mac, 3, 0x04, 0x1E1);
    EXPECT_EQ(yt->Get(0x04), 0x1E1);
    EXPECT_EQ(mac.Read(MAINT), WriteWord(3, 0x04, 0x1E1));
    EXPECT_EQ(Mdio(mac, 4, 0x02), 0xFFFF) << "no PHY at address 4: the bus reads high";
    Mdio(mac, 4, 0x04, 0x1234);

    const auto frames = mac.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].read);
    EXPECT_EQ(frames[0].phy, 3u);
    EXPECT_EQ(frames[0].reg, 3u);
    EXPECT_EQ(frames[0].data, 0x011A);
    EXPECT_FALSE(frames[1].read);
    EXPECT_EQ(frames[1].data, 0x1E1);
    EXPECT_TRUE(frames[3].completed);
    EXPECT_TRUE(mac.Faults().empty());

    // Words that are no clause-22 read or write reach no PHY.
    const uint32_t bad[] = {
        0x20020000u | 3u << 23 | 0x04u << 18, // clause-45 start
        0x70020000u | 3u << 23 | 0x04u << 18, // operation 11
        0x60030000u | 3u << 23 | 0x04u << 18, // turnaround 11
    };
    for (uint32_t word : bad) {
        // The 0x5555 in the low half would show either failure: the register keeping the word as
        // written, or the data landing in register 0x04, which must stay 0x1E1.
        mac.Write(MAINT, word | 0x5555);
        EXPECT_EQ(mac.Read(MAINT) & 0xFFFF, 0xFFFFu) << std::hex << word;
    }
    EXPECT_EQ(yt->Get(0x04), 0x1E1);
    EXPECT_EQ(mac.Faults().size(), 3u);
    EXPECT_EQ(mac.Frames().size(), 4u);

    mac.Read(0x1000);
    mac.Write(0x36, 1);
    EXPECT_EQ(mac.Faults().size(), 5u);
}

TEST(SimMdio, IdleBitFollowsTheScriptAndABusyInterfaceRunsNoFrame)
{
    MacMdioModel mac;
    auto yt = std::make_shared<PhyModel>(PhyModel::CHIP_YT8521S);
    mac.Attach(1, yt);
    EXPECT_EQ(Mdio(mac, 1, 2), 0x0000);

    mac.QueueIdle({false, true, false});
    EXPECT_FALSE(Idle(mac));
    EXPECT_TRUE(Idle(mac));
    EXPECT_FALSE(Idle(mac));
    EXPECT_TRUE(Idle(mac)) << "after the script the bit follows the interface again";

    mac.SetIdle(false);
    EXPECT_FALSE(Idle(mac));
    mac.Write(MAINT, ReadWord(1, 3));
    // Comparing with the bare frame word works because the earlier answer for register 2 was
    // 0x0000.
    EXPECT_EQ(mac.Read(MAINT), ReadWord(1, 2)) << "the register keeps the previous frame's answer";
    Mdio(mac, 1, 0x04, 0x0DE1);
    EXPECT_EQ(yt->Get(0x04), 0) << "a frame of a busy interface never reaches the PHY";
    const auto frames = mac.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(frames[1].completed);
    EXPECT_FALSE(frames[2].completed);

    mac.SetIdle(true);
    EXPECT_TRUE(Idle(mac));
    EXPECT_EQ(Mdio(mac, 1, 3), 0x011A);
}

TEST(SimMdio, Yt8521SExtendedRegistersAndTheirWindows)
{
    MacMdioModel mac;
    auto yt = std::make_shared<PhyModel>(PhyModel::CHIP_YT8521S);
    mac.Attach(5, yt);
    // Extended registers are reached in two frames: the number goes to 0x1E, then the data passes
    // through 0x1F.
    auto ext = [&](unsigned reg, uint16_t value) {
        Mdio(mac, 5, 0x1E, static_cast<uint16_t>(reg));
        Mdio(mac, 5, 0x1F, value);
    };
    auto extRead = [&](unsigned reg) {
        Mdio(mac, 5, 0x1E, static_cast<uint16_t>(reg));
        return Mdio(mac, 5, 0x1F);
    };

    yt->SetExt(0xA9, 7);
    EXPECT_EQ(extRead(0xA9), 7);
    ext(0xA0, 0x8000);
    EXPECT_EQ(yt->GetExt(0xA0), 0x8000);

    // The SerDes set: standard and extended registers of their own.
    yt->Set(0x01, 0x1111);
    yt->Set(0x01, 0x2222, PhyModel::SET_SDS);
    yt->SetExt(0xA3, 0x3333, PhyModel::SET_SDS);
    // Writing 2 to 0xA000 switches standard and extended registers to the SerDes set at once.
    // 0xA000 itself must stay reachable from that set, or writing 0 below could not switch back.
    ext(0xA000, 2);
    EXPECT_EQ(Mdio(mac, 5, 0x01), 0x2222);
    EXPECT_EQ(extRead(0xA3), 0x3333);
    Mdio(mac, 5, 0x04, 0x4444);
    EXPECT_EQ(yt->Get(0x04, PhyModel::SET_SDS), 0x4444);
    ext(0xA000, 0);
    EXPECT_EQ(Mdio(mac, 5, 0x01), 0x1111);
    EXPECT_EQ(yt->Get(0x04), 0);

    // The LDS window over the standard registers.
    ext(0x100, 5);
    Mdio(mac, 5, 0x10, 0x5555);
    EXPECT_EQ(Mdio(mac, 5, 0x10), 0x5555);
    // With 7 in place of 5 the window closes: register 0x10 reads 0, and 0x5555 remains in the LDS
    // set.
    ext(0x100, 7);
    EXPECT_EQ(Mdio(mac, 5, 0x10), 0);
    EXPECT_EQ(yt->Get(0x10, PhyModel::SET_LDS), 0x5555);

    // Link states as register 0x11 shows them.
    const struct {
        bool up;
        unsigned mbps;
        bool full;
        // Bits 15 and 14 hold the speed (00 for 10, 01 for 100, 10 for 1000, 11 for 2500), bit 13
        // full duplex and bit 10 the link, so up, 100, half duplex gives 0x4400.
        uint16_t reg;
    } links[] = {{true, 1000, true, 0xA400}, {true, 100, false, 0x4400}, {false, 10, false, 0x0000},
                 {true, 10, true, 0x2400}, {true, 2500, true, 0xE400}};
    for (const auto& l : links) {
        yt->SetLink(l.up, l.mbps, l.full);
        EXPECT_EQ(Mdio(mac, 5, 0x11), l.reg) << l.mbps;
    }
}

TEST(SimMdio, Ksz9031ResetsAndReachesMmdRegisters)
{
    MacMdioModel mac;
    auto ksz = std::make_shared<PhyModel>(PhyModel::CHIP_KSZ9031RNX);
    mac.Attach(2, ksz);
    EXPECT_EQ(Mdio(mac, 2, 2), 0x0022);
    EXPECT_EQ(Mdio(mac, 2, 3), 0x1622);

    // 0x1340 holds the restart bit 0x0200, which drops out and leaves 0x1140.
    Mdio(mac, 2, 0, 0x1340);
    EXPECT_EQ(ksz->Get(0), 0x1140) << "restarting auto-negotiation clears itself";
    // Registers 0 and 4 are moved off their reset values first, so that the reset by bit 15 of
    // 0x8100 has something to restore.
    Mdio(mac, 2, 0, 0x0100);
    Mdio(mac, 2, 4, 0x0DE1);
    Mdio(mac, 2, 0, 0x8100);
    EXPECT_EQ(ksz->Get(0), 0x1140) << "a reset restores the reset values";
    EXPECT_EQ(ksz->Get(4), 0);
    EXPECT_EQ(ksz->ResetCount(), 1u);

    // Device 2, register 0: address, then data without increment.
    ksz->SetMmd(2, 0, 0x0100);
    // 0x0D takes the device with the function in its top bits: 2 announces a register number in
    // 0x0E, and 0x4002 turns 0x0E into the data of that register.
    Mdio(mac, 2, 0x0D, 2);
    Mdio(mac, 2, 0x0E, 0);
    Mdio(mac, 2, 0x0D, 0x4002);
    EXPECT_EQ(Mdio(mac, 2, 0x0E), 0x0100);
    Mdio(mac, 2, 0x0E, 0x0110);
    EXPECT_EQ(ksz->GetMmd(2, 0), 0x0110);
    EXPECT_EQ(Mdio(mac, 2, 0x0E), 0x0110) << "no post-increment";
    // With post-increment on reads and writes.
    Mdio(mac, 2, 0x0D, 0x8002);
    // The register number is still 0, since the accesses before did not advance it; the first
    // write goes to 0 and the second to 1.
    Mdio(mac, 2, 0x0E, 0xAAAA);
    Mdio(mac, 2, 0x0E, 0xBBBB);
    EXPECT_EQ(ksz->GetMmd(2, 0), 0xAAAA);
    EXPECT_EQ(ksz->GetMmd(2, 1), 0xBBBB);
}

TEST(SimMdio, MacBlocksAreTheBoardAsFitted)
{
    for (uint64_t base : {MacBlocks::MAC0_BASE, MacBlocks::MAC1_BASE, MacBlocks::MAC2_BASE, MacBlocks::MAC3_BASE})
        EXPECT_NE(MacBlocks::Find(base), nullptr) << std::hex << base;
    EXPECT_EQ(MacBlocks::Find(0xff0b1000), nullptr);
    EXPECT_EQ(MacBlocks::Find(0x80000000), nullptr);

    MacMdioModel& mac0 = *MacBlocks::Find(MacBlocks::MAC0_BASE);
    EXPECT_EQ(Mdio(mac0, MacBlocks::ETH0_PHY, 0x11), 0xA400); // up, 1000, full
    EXPECT_EQ(Mdio(mac0, MacBlocks::ETH1_PHY, 0x11), 0x6400); // up, 100, full
    EXPECT_EQ(Mdio(mac0, MacBlocks::ETH2_PHY, 0x11), 0x0000); // down
    EXPECT_EQ(Mdio(*MacBlocks::Find(MacBlocks::MAC3_BASE), 3, 0x11), 0xFFFF) << "no PHY on the other buses";

    // Link, idle state and frame log differ from the fitted state by now, so Reset has three
    // things to undo while the address of the model stays the same.
    mac0.Phy(MacBlocks::ETH0_PHY)->SetLink(false, 10, false);
    mac0.SetIdle(false);
    MacBlocks::Reset();
    EXPECT_EQ(MacBlocks::Find(MacBlocks::MAC0_BASE), &mac0) << "reset in place: windows keep their model";
    EXPECT_TRUE(mac0.Frames().empty());
    EXPECT_TRUE(Idle(mac0));
    EXPECT_EQ(Mdio(mac0, MacBlocks::ETH0_PHY, 0x11), 0xA400);
}
