// The bookkeeping of the shared switch registers.

#include "hal/CommonSwitchRegisters.h"

#include <gtest/gtest.h>

namespace {

TEST(CommonSwitchRegisters, DefaultZeroIsTheOrAndDefaultOneTheAndOfTheFlags)
{
    CommonSwitchRegisters table;
    EXPECT_FALSE(table.Update(0x100, "a", true).has_value()) << "never registered";

    table.Register(0x100, "a", false);
    table.Register(0x100, "b", false);
    table.Register(0x200, "a", true);
    table.Register(0x200, "b", true);

    EXPECT_EQ(table.Update(0x100, "a", false), false);
    EXPECT_EQ(table.Update(0x100, "b", true), true);
    EXPECT_EQ(table.Update(0x100, "a", true), true);
    EXPECT_EQ(table.Update(0x100, "b", false), true) << "a still set";
    EXPECT_EQ(table.Update(0x100, "a", false), false);

    // Default 1: the owners' flags start false, so 0 until both are set.
    EXPECT_EQ(table.Update(0x200, "a", true), false);
    EXPECT_EQ(table.Update(0x200, "b", true), true);
    EXPECT_EQ(table.Update(0x200, "a", false), false);
}

TEST(CommonSwitchRegisters, RegisteringAgainKeepsTheFlagAndReplacesTheDefault)
{
    CommonSwitchRegisters table;
    table.Register(0x100, "a", false);
    EXPECT_EQ(table.Update(0x100, "a", true), true);
    table.Register(0x100, "a", true); // a keeps true; default now 1 with a single owner
    EXPECT_EQ(table.Update(0x100, "stranger", false), true) << "every flag equals the new default";
    table.Register(0x100, "b", true); // b listed with false
    EXPECT_EQ(table.Update(0x100, "stranger", true), false) << "an unlisted owner changes no flag";
}

} // namespace
