// Two threads programming the same register window: their multi-register
// sequences never interleave (run under ThreadSanitizer by the tsan preset).

#include "RegisterModel.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr unsigned RX_NIC = 0x90310, RX_STROBE = 0x90340, RX_ENTRY = 0x90344;
constexpr unsigned RX_WORD1 = 0x90348, RX_WORD3 = 0x90350, RX_WORD4 = 0x90354;
constexpr int ROUNDS = 2000;

// The FPGA's receive filter: a strobe of 1 latches the entry and words into
// the table of the selected NIC.
struct FilterTable {
    std::map<std::pair<unsigned, unsigned>, std::array<unsigned, 3>> entries;
    unsigned mixed = 0; // latched entries whose words belong to another entry

    void Attach(TestSupport::RegisterModel& mem)
    {
        mem.OnWrite(RX_STROBE, [this, &mem](unsigned v) {
            if (v != 1)
                return;
            const unsigned nic = mem.Peek(RX_NIC), entry = mem.Peek(RX_ENTRY);
            const std::array<unsigned, 3> words{mem.Peek(RX_WORD1), mem.Peek(RX_WORD3), mem.Peek(RX_WORD4)};
            // Each thread's entry e carries channel e, port 5000 + e, on NIC e - 2.
            const unsigned channel = (words[0] >> 12) & 0x7ffff, port = words[2] & 0xffff;
            if (channel != entry || port != 5000 + entry || nic != entry - 2)
                ++mixed;
            entries[{nic, entry}] = words;
        });
    }
};

TEST(ConcurrentRegisters, ReceiveFilterEntriesOfTwoThreadsStayWhole)
{
    TestSupport::RegisterModel mem;
    FilterTable table;
    table.Attach(mem);
    IpFpgaHal hal(mem);

    auto program = [&hal](unsigned entry, NetworkConnector_e nic, ZQ::CIpAddress group) {
        for (int i = 0; i < ROUNDS; ++i) {
            const Enable_e enable = i % 2 ? ENABLE_ON : ENABLE_OFF;
            hal.SetRxDestinationIpAndPort(nic, enable, entry, entry, 5, 5, group,
                static_cast<unsigned short>(5000 + entry), 1);
        }
    };
    std::thread a(program, 2, NETWORK_CONNECTOR_ETH0, ZQ::CIpAddress(239, 1, 2, 3));
    std::thread b(program, 3, NETWORK_CONNECTOR_ETH1, ZQ::CIpAddress(239, 192, 1, 1));
    a.join();
    b.join();

    EXPECT_EQ(table.mixed, 0u);
    ASSERT_EQ(table.entries.size(), 2u);
    // The last round of each thread enabled its entry.
    const std::array<unsigned, 3> first{0x80002551, 0xef01, 0x0203138a};
    const std::array<unsigned, 3> second{0x80003551, 0xefc0, 0x0101138b};
    EXPECT_EQ(table.entries[std::make_pair(0u, 2u)], first);
    EXPECT_EQ(table.entries[std::make_pair(1u, 3u)], second);
    EXPECT_EQ(mem.Faults(), 0u);
}

TEST(ConcurrentRegisters, StatusReadsOfTwoThreadsReadTheirOwnChannel)
{
    TestSupport::RegisterModel mem;
    // The continuity register answers the count of the selected channel.
    mem.OnWrite(0x92090, [&mem](unsigned channel) { mem.Preset(0x920a8, channel == 1 ? 0 : 7); });
    IpFpgaHal hal(mem);
    std::array<int, 2> wrong{};
    auto poll = [&](unsigned channel, unsigned expected, int slot) {
        for (int i = 0; i < ROUNDS; ++i)
            if (hal.GetRxContinuityStatus(false, channel) != expected)
                ++wrong[slot];
    };
    std::thread a(poll, 1, 1, 0);
    std::thread b(poll, 4, 2, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

TEST(ConcurrentRegisters, BitFieldWritesOfTheFpgaWindowLoseNoUpdate)
{
    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    fpga.Write(0x9a098, 0);
    auto toggle = [&fpga](unsigned bit) {
        for (int i = 0; i < ROUNDS; ++i) {
            fpga.WriteBitField(0x9a098, bit, true);
            fpga.WriteBitField(0x9a098, bit, false);
        }
        fpga.WriteBitField(0x9a098, bit, true);
    };
    std::thread a(toggle, 2);
    std::thread b(toggle, 24);
    a.join();
    b.join();
    EXPECT_EQ(fpga.Read(0x9a098), (1u << 2) | (1u << 24));

    // Owners of a shared switch register set from two threads.
    fpga.RegisterCommonSwitchReg(0x9a0a0, "A", false);
    fpga.RegisterCommonSwitchReg(0x9a0a0, "B", false);
    std::thread c([&fpga] { for (int i = 0; i < ROUNDS; ++i) fpga.WriteCommonSwitchReg(0x9a0a0, "A", i % 2 == 0); });
    std::thread d([&fpga] { for (int i = 0; i < ROUNDS; ++i) fpga.WriteCommonSwitchReg(0x9a0a0, "B", false); });
    c.join();
    d.join();
    EXPECT_EQ(fpga.Read(0x9a0a0), 0u) << "A's last flag is false";
}

} // namespace
