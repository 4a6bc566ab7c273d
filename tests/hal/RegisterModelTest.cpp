// The register model the tests of the hardware classes rely on.

#include "RegisterModel.h"

#include <gtest/gtest.h>

namespace {

// Pins the behaviour that the hardware tests build on. A read returns the stored word unless
// scripted values are left for that address, and a write is stored, logged in order and handed to
// the hook set on its address. Accesses that the model does not accept are counted as faults and
// stay out of the log. Each log entry also carries the number of the outermost hold it was made
// under, or 0 outside a hold, which lets a test tell whether a sequence stayed within one hold.
TEST(RegisterModel, StoresLogsScriptsAndHooks)
{
    TestSupport::RegisterModel mem(0x100);
    mem.Preset(0x10, 7);
    EXPECT_EQ(mem.Read(0x10), 7u);
    EXPECT_EQ(mem.Read(0x14), 0u);
    mem.Write(0x14, 9);

    mem.Script(0x18, {1, 2});
    EXPECT_EQ(mem.Read(0x18), 1u);
    EXPECT_EQ(mem.Read(0x18), 2u);
    EXPECT_EQ(mem.Read(0x18), 0u) << "the stored value once the script ran out";

    std::vector<unsigned> seen;
    // The hook gets the written value and may look at other registers: 1 + the 9 stored at 0x14
    // gives 10. Peek leaves no log entry, so it does not disturb the counts below.
    mem.OnWrite(0x1c, [&](unsigned v) { seen.push_back(v + mem.Peek(0x14)); });
    mem.Write(0x1c, 1);
    EXPECT_EQ(seen, std::vector<unsigned>{10});

    EXPECT_EQ(mem.Writes(), (std::vector<std::pair<unsigned, unsigned>>{{0x14, 9}, {0x1c, 1}}));
    EXPECT_EQ(mem.ReadCount(0x18), 3u);
    EXPECT_EQ(mem.Faults(), 0u);

    mem.Write(0x100, 1);
    // 0x100 is the first address past the model's size; 0x2 lies inside it but is not a multiple
    // of four. Both count as faults.
    mem.Write(0x2, 1);
    EXPECT_EQ(mem.Read(0x100), 0u);
    EXPECT_EQ(mem.Faults(), 3u);
    // Five reads (0x10, 0x14 and three of 0x18) and two writes (0x14 and 0x1c) make 7; Preset and
    // Peek add nothing.
    EXPECT_EQ(mem.Log().size(), 7u) << "faults are not logged";
}

TEST(RegisterModel, NumbersTheOutermostHolds)
{
    TestSupport::RegisterModel mem;
    mem.Write(0, 1);
    {
        IMemAdapter::Hold outer(mem);
        mem.Write(4, 1);
        // A hold taken inside another gets no number of its own, so the write to 8 still carries
        // 1. The next outermost hold gets 2.
        IMemAdapter::Hold inner(mem);
        mem.Write(8, 1);
    }
    {
        IMemAdapter::Hold again(mem);
        mem.Read(4);
    }
    const auto log = mem.Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].hold, 0u);
    EXPECT_EQ(log[1].hold, 1u);
    EXPECT_EQ(log[2].hold, 1u);
    EXPECT_EQ(log[3].hold, 2u);
}

} // namespace
