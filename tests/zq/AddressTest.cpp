/*
 * Runs tables of inputs through the address classes and checks the number, the text form and the
 * flags that come out. Failure is tested through both entry points: a constructor given bad IPv4
 * text yields 0, while Parse returns false and keeps the old value. The tests share no state, so
 * their order does not matter.
 */
#include "zq/IpAddress.h"
#include "zq/MacAddress.h"

#include <gtest/gtest.h>

namespace {

using ZQ::CIpAddress;
using ZQ::CMacAddress;

TEST(IpAddress, ParsesOnlyStrictDottedText)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"192.168.1.20", true, 0xC0A80114},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"10.0.0.1", true, 0x0A000001},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.-4", false, 0},
        {"01.2.3.4", false, 0},
        {"0x1.2.3.4", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.4/24", false, 0},
        {"a.b.c.d", false, 0},
        {"16909060", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        CIpAddress parsed(c.text);
        EXPECT_EQ(parsed.GetValue(), c.value) << c.text;
        CIpAddress kept(9, 9, 9, 9);
        EXPECT_EQ(kept.Parse(c.text), c.ok) << c.text;
        EXPECT_EQ(kept.GetValue(), c.ok ? c.value : 0x09090909u) << c.text << ": a failed parse changes nothing";
        if (c.ok) {
            EXPECT_EQ(parsed.GetIp(), c.text);
        }
    }
    // The cast selects the text constructor; a null pointer gives 0 like unparsable text.
    EXPECT_EQ(CIpAddress(static_cast<const char*>(nullptr)).GetValue(), 0u);
}

TEST(IpAddress, OctetsValuesAndClasses)
{
    CIpAddress a(192, 168, 1, 250);
    EXPECT_EQ(a.GetValue(), 0xC0A801FAu);
    EXPECT_EQ(a[0], 192);
    EXPECT_EQ(a.GetOctet(3), 250);
    EXPECT_EQ(a.GetOctet(4), 0);
    a.AddToOctet(3, 10); // wraps, no carry into the third octet
    EXPECT_EQ(a.ToString(), "192.168.1.4");
    // 258 modulo 256 is 2, so this octet goes from 1 to 3 and its neighbours stay.
    a.AddToOctet(2, 256 + 2);
    EXPECT_EQ(a.ToString(), "192.168.3.4");
    a.SetOctet(0, 10);
    // Index 7 lies outside 0 to 3, so the write is ignored.
    a.SetOctet(7, 1);
    EXPECT_EQ(a.GetIp(true), "10.168.3.4");
    EXPECT_EQ(CIpAddress(0x01020304u).ToString(), "1.2.3.4");

    EXPECT_LT(CIpAddress("9.255.255.255"), CIpAddress("10.0.0.0"));
    EXPECT_EQ(CIpAddress("1.2.3.4"), CIpAddress(1, 2, 3, 4));
    EXPECT_NE(CIpAddress("1.2.3.4"), CIpAddress(4, 3, 2, 1));

    struct Kind {
        const char* text;
        bool multicast, unicast;
    };
    const Kind kinds[] = {
        {"224.0.0.1", true, false},       {"239.255.255.255", true, false}, {"223.255.255.255", false, true},
        {"240.0.0.0", false, true},       {"0.0.0.0", false, false},        {"255.255.255.255", false, false},
        {"192.168.0.1", false, true},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(CIpAddress(k.text).IsMulticast(), k.multicast) << k.text;
        EXPECT_EQ(CIpAddress(k.text).IsUnicast(), k.unicast) << k.text;
    }
}

TEST(IpAddress, CidrNotation)
{
    const CIpAddress a("192.168.77.130");
    EXPECT_EQ(a.GetCidrNotation(24), "192.168.77.0/24");
    EXPECT_EQ(a.GetCidrNotation(25), "192.168.77.128/25");
    EXPECT_EQ(a.GetCidrNotation(0), "0.0.0.0/0");
    EXPECT_EQ(a.GetCidrNotation(32), "192.168.77.130/32");
    // Prefix lengths above 32 are treated as 32, in the printed suffix too.
    EXPECT_EQ(a.GetCidrNotation(40), "192.168.77.130/32");
    // The mask has 8 + 8 + 4 = 20 bits; in the third octet, 77 & 240 is 64.
    EXPECT_EQ(a.GetCidrNotation(CIpAddress("255.255.240.0")), "192.168.64.0/20");
    EXPECT_EQ(a.GetCidrNotation(CIpAddress("255.255.255.255")), "192.168.77.130/32");
}

TEST(MacAddress, ParsesTheThreeFormsOnly)
{
    struct Case {
        const char* text;
        bool ok;
    };
    // The row with a one-digit first group and a three-digit last one has the right 17 characters,
    // so a length check alone would accept it.
    const Case cases[] = {
        {"00:1a:2B:3c:4D:5e", true},  {"00-1a-2b-3c-4d-5e", true},  {"001A2B3C4D5E", true},
        {"00:1a:2b:3c:4d", false},    {"00:1a:2b:3c:4d:5e:6f", false}, {"00:1a-2b:3c:4d:5e", false},
        {"00.1a.2b.3c.4d.5e", false}, {"0:1a:2b:3c:4d:5e0", false}, {"00:1a:2b:3c:4d:5g", false},
        {"001A2B3C4D5", false},       {" 001A2B3C4D5E", false},     {"", false},
    };
    for (const auto& c : cases) {
        const CMacAddress m(c.text);
        EXPECT_EQ(m.IsValid(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m.ToString(), "00:1a:2b:3c:4d:5e") << c.text;
            EXPECT_EQ(m.ToString(false), "001a2b3c4d5e") << c.text;
            EXPECT_EQ(m[1], 0x1a);
            EXPECT_EQ(m.GetByte(5), 0x5e);
        }
        CMacAddress kept("02:00:00:00:00:01");
        EXPECT_EQ(kept.Parse(c.text), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(kept.ToString(), "02:00:00:00:00:01") << c.text << ": a failed parse changes nothing";
        }
    }
}

TEST(MacAddress, ValidityBytesAndCompare)
{
    EXPECT_FALSE(CMacAddress().IsValid());
    // Well-formed text, yet IsValid is false: the all-zero address doubles as the empty state.
    EXPECT_FALSE(CMacAddress("00:00:00:00:00:00").IsValid());
    const uint8_t bytes[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    CMacAddress m(bytes);
    EXPECT_TRUE(m.IsValid());
    EXPECT_EQ(m, CMacAddress("aa:bb:cc:dd:ee:ff"));
    m.SetByte(0, 0x01);
    // Index 9 is past the six bytes: the write is dropped and the read below gives 0.
    m.SetByte(9, 0x01);
    EXPECT_EQ(m.GetByte(9), 0);
    EXPECT_NE(m, CMacAddress("aa:bb:cc:dd:ee:ff"));
    EXPECT_EQ(m.ToString(), "01:bb:cc:dd:ee:ff");
}

} // namespace
