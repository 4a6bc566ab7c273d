// Transmit table, receive filter, pacing and status of the IP packet engine.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/IpFpgaHal.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// Drives the packet engine's hardware class against a register model and compares the exact
// sequence of register writes it makes. Table entries are loaded indirectly: the entry number and
// data words go out first, then a strobe goes to 1 and back to 0. TxEntry and RxEntry build these
// sequences, so a changed order fails as surely as a changed value. Select registers are shared
// between calls, which is why many tests also require the whole sequence to lie in one hold of the
// window.
constexpr unsigned TX_STROBE = 0x90220, TX_ENTRY = 0x90224, TX_WORD1 = 0x90228, TX_WORD2 = 0x9022c;
constexpr unsigned RX_NIC = 0x90310, RX_STROBE = 0x90340, RX_ENTRY = 0x90344;
constexpr unsigned RX_WORD1 = 0x90348, RX_WORD2 = 0x9034c, RX_WORD3 = 0x90350, RX_WORD4 = 0x90354;

const NetworkConnector_e ETH0 = NETWORK_CONNECTOR_ETH0;
const NetworkConnector_e ETH1 = NETWORK_CONNECTOR_ETH1;
const NetworkConnector_e ETH2 = NETWORK_CONNECTOR_ETH2;

struct IpFpgaHalTest : ::testing::Test {
    // Declared before hal because members are initialised in declaration order and hal is
    // constructed from it.
    TestSupport::RegisterModel mem;
    IpFpgaHal hal{mem};
};

// The strobe pair closes the list, so both words must be in place before the entry is loaded.
Writes TxEntry(unsigned entry, unsigned word1, unsigned word2)
{
    return {{TX_ENTRY, entry}, {TX_WORD1, word1}, {TX_WORD2, word2}, {TX_STROBE, 1}, {TX_STROBE, 0}};
}

// The NIC select leads the sequence, and word 2 is expected to be 0 for every filter entry built
// here.
Writes RxEntry(unsigned nic, unsigned entry, unsigned w1, unsigned w3, unsigned w4)
{
    return {{RX_NIC, nic}, {RX_ENTRY, entry}, {RX_WORD1, w1}, {RX_WORD2, 0}, {RX_WORD3, w3}, {RX_WORD4, w4},
        {RX_STROBE, 1}, {RX_STROBE, 0}};
}

TEST_F(IpFpgaHalTest, TransmitDestinationAddressWithAndWithoutVlan)
{
    const ZQ::CIpAddress group(239, 1, 2, 3);
    struct Case {
        unsigned vlan;
        unsigned word1;
    } cases[] = {{0, 0}, {100, 0x81000064}, {0xfff, 0x81000fff}, {0x1234, 0x81000234}};
    // A VLAN of 0 means no tag and leaves word 1 at 0. Otherwise the upper half holds the 802.1Q
    // type 0x8100 and the lower half the low 12 bits of the id, so 0x1234 becomes 0x81000234.
    for (const Case& c : cases) {
        mem.ClearLog();
        EXPECT_TRUE(hal.SetTxDestinationIp(ETH0, 1, group, c.vlan));
        EXPECT_EQ(mem.Writes(), TxEntry(0x01, c.word1, 0xef010203)) << "vlan " << c.vlan;
        EXPECT_TRUE(InOneHold(mem));
    }
}

TEST_F(IpFpgaHalTest, TransmitEntryAddressesCombineNicKindAndChannel)
{
    const ZQ::CIpAddress ip(10, 0, 0, 61);
    const ZQ::CMacAddress mac("00:1b:21:aa:bb:cc");
    // The entry number is the NIC index << 5, the kind << 3 and the low three bits of the channel.
    // The kinds run from 0 to 3: destination IP, destination port and MAC, source IP, source port
    // and MAC. ETH2's source port on channel 9 gives 0x40 + 0x18 + 1 = 0x59, because channel 9
    // wraps to 1.
    struct Case {
        const char* what;
        std::function<void()> call;
        unsigned entry;
    } cases[] = {
        {"dst ip eth0 ch0", [&] { hal.SetTxDestinationIp(ETH0, 0, ip, 0); }, 0x00},
        {"dst port eth1 ch2", [&] { hal.SetTxDestinationPortAndMac(ETH1, 2, 5004, mac); }, 0x2a},
        {"src ip eth2 ch7", [&] { hal.SetTxSourceIp(ETH2, 7, ip, 4, 0x90); }, 0x57},
        {"src port eth2 ch9", [&] { hal.SetTxSourcePortAndMac(ETH2, 9, 5004, mac); }, 0x59},
        {"src port eth1 ch8", [&] { hal.SetTxSourcePortAndMac(ETH1, 8, 5004, mac); }, 0x38},
        {"unknown nic 7", [&] { hal.SetTxDestinationIp(static_cast<NetworkConnector_e>(7), 3, ip, 0); }, 0x03},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        c.call();
        EXPECT_EQ(mem.WritesTo(TX_ENTRY), std::vector<unsigned>{c.entry}) << c.what;
    }
}

TEST_F(IpFpgaHalTest, TransmitWordsPackMacPortVersionAndTos)
{
    const ZQ::CMacAddress mac("00:1b:21:aa:bb:cc");
    // The first four MAC bytes fill word 1; the last two share word 2 with the port, so bb:cc and
    // 5004 (0x138c) give 0xbbcc138c.
    hal.SetTxDestinationPortAndMac(ETH0, 0, 5004, mac);
    EXPECT_EQ(mem.Writes(), TxEntry(0x08, 0x001b21aa, 0xbbcc138c));

    mem.ClearLog();
    hal.SetTxSourcePortAndMac(ETH0, 1, 65535, mac);
    EXPECT_EQ(mem.Writes(), TxEntry(0x19, 0x001b21aa, 0xbbccffff));

    mem.ClearLog();
    // The version 4 sits in the top four bits of word 1 and the TOS byte in the lowest eight; the
    // address fills word 2.
    hal.SetTxSourceIp(ETH1, 0, ZQ::CIpAddress(192, 168, 1, 20), 4, 0x88);
    EXPECT_EQ(mem.Writes(), TxEntry(0x30, 0x40000088, 0xc0a80114));

    mem.ClearLog();
    hal.SetTxSourceIp(ETH0, 0, ZQ::CIpAddress(192, 168, 1, 20), 4, 0x190); // tos keeps its low byte
    EXPECT_EQ(mem.WritesTo(TX_WORD1), std::vector<unsigned>{0x40000090});

    // A stopped channel: zero addresses, zero MAC and port.
    mem.ClearLog();
    hal.SetTxDestinationPortAndMac(ETH0, 2, 0, ZQ::CMacAddress());
    EXPECT_EQ(mem.Writes(), TxEntry(0x0a, 0, 0));
}

TEST_F(IpFpgaHalTest, InvalidNicIsLoggedAndSelectsNicZero)
{
    TestSupport::LogCapture log("quorlin.ipfpgahal");
    struct Case {
        uint32_t nic;
        unsigned index;
        // Index 0 is the answer for every unusable number, but only 0 and 4 are reported: 5 and
        // 0xffffffff fall back without a message.
        bool logged;
    } cases[] = {{0, 0, true}, {1, 0, false}, {2, 1, false}, {3, 2, false}, {4, 0, true}, {5, 0, false},
        {0xffffffff, 0, false}};
    for (const Case& c : cases) {
        log.Clear();
        const auto nic = static_cast<NetworkConnector_e>(c.nic);
        EXPECT_EQ(hal.GetTranslatePortValue(nic), c.index) << c.nic;
        EXPECT_EQ(hal.GetTxPortValue(nic), c.index << 5) << c.nic;
        // Two messages, since each of the two calls above reports the bad number once.
        EXPECT_EQ(log.Count("invalid nic"), c.logged ? 2u : 0u) << c.nic;
    }

    log.Clear();
    // Starts from another NIC; the preset is not recorded as a write, so the 0 found below comes
    // from the call itself.
    mem.Preset(RX_NIC, 2);
    hal.SetRxDestinationIpAndPort(NETWORK_CONNECTOR_NONE, ENABLE_ON, 0, 0, 5, 5, ZQ::CIpAddress(239, 1, 2, 3), 5004,
        1);
    EXPECT_EQ(log.Count("invalid nic"), 1u);
    EXPECT_EQ(mem.WritesTo(RX_NIC), std::vector<unsigned>{0});
}

TEST_F(IpFpgaHalTest, ReceiveFilterEntriesOfTheThreeUsers)
{
    // Word 1 packs the enable in bit 31, the channel from bit 12, a from bit 8, b from bit 4 and c
    // from bit 0. Channel 3 with 5, 5 and 1 gives 0x80003551 when enabled. Only ENABLE_ON sets bit
    // 31; ENABLE_OFF and ENABLE_NONE both leave it clear.
    struct Case {
        const char* use;
        NetworkConnector_e nic;
        Enable_e enable;
        unsigned entry, channel, a, b, c;
        ZQ::CIpAddress ip;
        unsigned short port;
        Writes expected;
    } cases[] = {
        // IPMX stream 239.1.2.3:5004 on RTP channel 3: 239 and 1 in word 3, 2, 3 and the port in word 4.
        {"ipmx", ETH1, ENABLE_ON, 3, 3, 5, 5, 1, ZQ::CIpAddress(239, 1, 2, 3), 5004,
            RxEntry(1, 3, 0x80003551, 0x0000ef01, 0x0203138c)},
        {"ipmx stopped", ETH1, ENABLE_OFF, 3, 3, 5, 5, 1, ZQ::CIpAddress(239, 1, 2, 3), 5004,
            RxEntry(1, 3, 0x00003551, 0x0000ef01, 0x0203138c)},
        {"dante", ETH2, ENABLE_ON, 4, 4, 1, 0, 5, ZQ::CIpAddress(239, 255, 0, 0), 4321,
            RxEntry(2, 4, 0x80004105, 0x0000efff, 0x000010e1)},
        {"mdns", ETH0, ENABLE_ON, 6, 6, 1, 0, 1, ZQ::CIpAddress(224, 0, 0, 251), 5353,
            RxEntry(0, 6, 0x80006101, 0x0000e000, 0x00fb14e9)},
        {"enable not set", ETH0, ENABLE_NONE, 6, 6, 1, 0, 1, ZQ::CIpAddress(224, 0, 0, 251), 5353,
            RxEntry(0, 6, 0x00006101, 0x0000e000, 0x00fb14e9)},
        {"largest fields", ETH0, ENABLE_ON, 0xff, 0x7ffff, 15, 15, 15, ZQ::CIpAddress(255, 255, 255, 255), 65535,
            RxEntry(0, 0xff, 0xffffffff, 0x0000ffff, 0xffffffff)},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        // The argument order differs from the field order of Case: c goes last, after the address
        // and the port.
        EXPECT_TRUE(hal.SetRxDestinationIpAndPort(c.nic, c.enable, c.entry, c.channel, c.a, c.b, c.ip, c.port, c.c));
        EXPECT_EQ(mem.Writes(), c.expected) << c.use;
        EXPECT_TRUE(InOneHold(mem)) << c.use << ": the NIC select and the entry form one sequence";
    }
}

TEST_F(IpFpgaHalTest, ReceiveFilterFieldsThatWouldSpillAreRefused)
{
    TestSupport::LogCapture log("quorlin.ipfpgahal");
    const ZQ::CIpAddress group(239, 1, 2, 3);
    // Each row puts one field a single step above its largest value. Channel 0x80000 << 12 would
    // land on bit 31 and enable an entry that was asked to be off; 16 in a, b or c would change
    // the field next to it.
    struct Case {
        unsigned channel, a, b, c;
    } cases[] = {{0x80000, 5, 5, 1}, {3, 16, 5, 1}, {3, 5, 16, 1}, {3, 5, 5, 16}};
    for (const Case& c : cases) {
        mem.ClearLog();
        EXPECT_FALSE(hal.SetRxDestinationIpAndPort(ETH0, ENABLE_OFF, 3, c.channel, c.a, c.b, group, 5004, c.c));
        // The check comes before the first write, so a refused call does not even move the NIC
        // select.
        EXPECT_TRUE(mem.Writes().empty());
    }
    EXPECT_EQ(log.Count("refused"), 4u);
}

TEST_F(IpFpgaHalTest, RawTableWritesAndMdnsAddress)
{
    hal.SetTxCpuRegister(0x5f, 1, 2);
    EXPECT_EQ(mem.Writes(), TxEntry(0x5f, 1, 2));

    mem.ClearLog();
    // The raw receive write does not touch the NIC select, so the entry goes to whichever NIC was
    // selected before.
    hal.SetRxCpuRegister(9, 1, 2, 3, 4);
    EXPECT_EQ(mem.Writes(), (Writes{{RX_ENTRY, 9}, {RX_WORD1, 1}, {RX_WORD2, 2}, {RX_WORD3, 3}, {RX_WORD4, 4},
                                {RX_STROBE, 1}, {RX_STROBE, 0}}));

    mem.ClearLog();
    // Takes the NIC index itself, not a connector, and writes it to the select register the
    // receive filter also uses.
    EXPECT_TRUE(hal.SetMdnsLocalIp(2, ZQ::CIpAddress(192, 168, 1, 20)));
    EXPECT_EQ(mem.Writes(), (Writes{{RX_NIC, 2}, {0x90334, 0xc0a80114}, {0x90330, 1}, {0x90330, 0}}));
    EXPECT_TRUE(InOneHold(mem));
}

TEST_F(IpFpgaHalTest, PacingSsrcAndPacketLength)
{
    // The expected pacing is 200000000 divided by the whole number of units per second, rounded
    // down twice. For the first rate, 820000000 / 11008 = 74491 and 200000000 / 74491 = 2684; for
    // the second, 30000000 / 64 = 468750 and the result is 426. The unit 11008 is 172 x 64,
    // matching the 172 expected at 0x91254.
    struct Case {
        unsigned first, second, pacingFirst, pacingSecond;
    } cases[] = {
        {820000000, 30000000, 2684, 426}, // the IPMX output's rates
        {11008, 64, 200000000, 200000000},
        {11007, 63, 0, 0}, // below one packet / one word per second: 0, not a division by 0
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        mem.ClearLog();
        EXPECT_TRUE(hal.SetTxRtpMaxBitrate(c.first, c.second));
        EXPECT_EQ(mem.Peek(0x91254), 172u);
        EXPECT_EQ(mem.Peek(0x91250), c.pacingFirst) << c.first;
        EXPECT_EQ(mem.Peek(0x91628), c.pacingSecond) << c.second;
    }
    EXPECT_TRUE(hal.SetTxRtpSsrc(0x12345678));
    EXPECT_EQ(mem.Peek(0x91214), 0x12345678u);
}

TEST_F(IpFpgaHalTest, ConnectionStatusSelectsNicAndChannelFirst)
{
    // Only bit 31 of the status word counts: set gives 1, clear gives 2, whatever the other bits
    // hold.
    struct Case {
        unsigned word;
        unsigned status;
    } cases[] = {{0x80000000, 1}, {0xffffffff, 1}, {0x7fffffff, 2}, {0, 2}};
    for (const Case& c : cases) {
        mem.ClearLog();
        mem.Preset(0x90278, c.word);
        EXPECT_EQ(hal.GetTxConnectionStatus(ETH2, 5), c.status);
        EXPECT_EQ(mem.Writes(), (Writes{{0x90210, 2}, {0x90274, 5}}));
        // The status register answers for the selected NIC and channel, so a select from another
        // thread between the writes and the read would return the wrong channel's state.
        EXPECT_TRUE(InOneHold(mem));

        mem.ClearLog();
        mem.Preset(0x90378, c.word);
        EXPECT_EQ(hal.GetRxConnectionStatus(ETH1, 3), c.status);
        EXPECT_EQ(mem.Writes(), (Writes{{RX_NIC, 1}, {0x90374, 3}}));
        EXPECT_TRUE(InOneHold(mem));
    }
}

TEST_F(IpFpgaHalTest, ContinuityStatusAndClear)
{
    // Exactly two words count as good, 0 and 0xdeadbeef; a neighbour such as 0xdeadbeee is already
    // an error.
    struct Case {
        unsigned errors;
        unsigned status;
    } cases[] = {{0, 1}, {0xdeadbeef, 1}, {1, 2}, {0xdeadbeee, 2}, {0xffffffff, 2}};
    for (const Case& c : cases) {
        for (bool clear : {false, true}) {
            mem.ClearLog();
            mem.Preset(0x920a8, c.errors);
            EXPECT_EQ(hal.GetRxContinuityStatus(clear, 4), c.status) << std::hex << c.errors;
            // Clearing adds a strobe on 0x920a4 after the channel select, and the returned status
            // must be the same with or without it.
            const Writes expected = clear ? Writes{{0x92090, 4}, {0x920a4, 1}, {0x920a4, 0}} : Writes{{0x92090, 4}};
            EXPECT_EQ(mem.Writes(), expected);
            EXPECT_EQ(mem.ReadCount(0x920a8), 1u);
            EXPECT_TRUE(InOneHold(mem));
        }
    }
}

} // namespace
