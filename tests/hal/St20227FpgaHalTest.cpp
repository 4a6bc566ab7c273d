// The AV data caches of the ST 2022-7 receive path.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/St20227FpgaHal.h"

#include <gtest/gtest.h>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// Checks the register sequence that stores one cache entry: channel, low word and high word first,
// then 1 and 0 to 0x92020, all under one hold. The trigger comes last because the entry's words
// have to be in place by then. SetAvDataCache builds the high word from its arguments and refuses
// combinations whose bits would run into each other, while SetCpuAdifRegister takes both words
// ready made.
TEST(St20227FpgaHal, CacheEntriesOfBothIpGroups)
{
    struct Case {
        const char* what;
        unsigned channel;
        bool enable, bypass;
        // wordH is the size in bits 19-0, the kind from bit 16 up, enable in bit 21 and bypass in
        // bit 22. Group 2 video has size 0 and kind 1, so 0x10000 + 0x200000 + 0x400000 =
        // 0x610000.
        unsigned base, size, kind, wordH;
    } cases[] = {
        {"group 1 video", 0, true, false, 0x70000000, 0x7fff, 1, 0x00217fff},
        {"group 1 audio", 1, true, false, 0x5f000000, 1023, 0, 0x002003ff},
        {"group 2 video", 3, true, true, 0, 0, 1, 0x00610000},
        {"group 2 audio", 4, true, true, 0, 0, 0, 0x00600000},
        {"disabled", 0, false, false, 0x70000000, 0x7fff, 1, 0x00017fff},
        {"largest size", 2, false, false, 0, 0xfffff, 0, 0x000fffff},
        {"size kept to 20 bits", 2, false, false, 0, 0x1000ff, 0, 0x000000ff},
    };
    for (const Case& c : cases) {
        TestSupport::RegisterModel mem;
        St20227FpgaHal hal(mem);
        EXPECT_TRUE(hal.SetAvDataCache(c.channel, c.enable, c.bypass, c.base, c.size, c.kind)) << c.what;
        EXPECT_EQ(mem.Writes(), (Writes{{0x92024, c.channel}, {0x92028, c.base}, {0x9202c, c.wordH}, {0x92020, 1},
                                    {0x92020, 0}}))
            << c.what;
        EXPECT_TRUE(InOneHold(mem)) << c.what;
    }
}

TEST(St20227FpgaHal, KindsThatWouldCorruptTheEntryAreRefused)
{
    TestSupport::RegisterModel mem;
    St20227FpgaHal hal(mem);
    TestSupport::LogCapture log("quorlin.st20227fpgahal");
    // 0x20 << 16 is 0x200000, which is the enable bit, so a disabled entry would turn into an
    // enabled one.
    EXPECT_FALSE(hal.SetAvDataCache(0, false, false, 0, 0x7fff, 0x20)) << "kind reaches the enable bit";
    // Size 0x17fff has bit 16 set, the same bit as kind 1 << 16; once combined, the two could not
    // be told apart.
    EXPECT_FALSE(hal.SetAvDataCache(0, true, false, 0, 0x17fff, 1)) << "kind overlaps the size";
    // The refusal comes before the first write, so no half-written entry is left behind.
    EXPECT_TRUE(mem.Writes().empty());
    EXPECT_EQ(log.Count("refused"), 2u);
    // The largest pair that fits: 0x1f << 16 fills bits 20-16 above a 16-bit size, and enable adds
    // 0x200000, giving 0x3fffff.
    EXPECT_TRUE(hal.SetAvDataCache(0, true, false, 0, 0xffff, 0x1f));
    EXPECT_EQ(mem.Peek(0x9202c), 0x003fffffu);
}

TEST(St20227FpgaHal, RawCacheWrite)
{
    TestSupport::RegisterModel mem;
    St20227FpgaHal hal(mem);
    // The high word comes before the low word in the arguments, but the low word is written first,
    // to 0x92028.
    EXPECT_TRUE(hal.SetCpuAdifRegister(5, 0xaaaa, 0xbbbb));
    EXPECT_EQ(mem.Writes(), (Writes{{0x92024, 5}, {0x92028, 0xbbbb}, {0x9202c, 0xaaaa}, {0x92020, 1}, {0x92020, 0}}));
}

} // namespace
