/*
 * Checks who owns the memory behind a slice. Owning slices share one buffer that lives as long as
 * the last copy, a plain view follows memory it does not own, and a view with a keeper holds some
 * other object alive.
 */
#include "zq/Slice.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(Slice, OwningCopiesShareAndViewsOwnNothing)
{
    ZQ::CSlice<int> owned(3);
    EXPECT_TRUE(owned.IsOwner());
    EXPECT_EQ(owned[2], 0) << "elements are value-initialised";
    ZQ::CSlice<int> shared = owned;
    shared[1] = 5;
    EXPECT_EQ(owned[1], 5) << "copies share one buffer";

    int raw[3] = {0, 5, 0};
    ZQ::CSlice<int> view(raw, 3);
    EXPECT_FALSE(view.IsOwner());
    // Equality compares elements: both hold 0, 5, 0 at this point.
    EXPECT_EQ(view, owned);
    const ZQ::CSlice<int> copy = ZQ::CSlice<int>::Copy(raw, 3);
    raw[0] = 9;
    EXPECT_EQ(view[0], 9);
    EXPECT_EQ(copy[0], 0) << "Copy owns its own elements";
    EXPECT_NE(copy, view);

    owned.Reset();
    EXPECT_TRUE(owned.IsEmpty());
    EXPECT_EQ(owned.Data(), nullptr);
    EXPECT_EQ(shared[1], 5) << "the buffer lives while a copy does";
    EXPECT_TRUE(ZQ::CSlice<int>(nullptr, 4).IsEmpty());
    EXPECT_TRUE(ZQ::CSlice<char>(0).IsEmpty());
}

TEST(Slice, AViewWithAKeeperHoldsTheMemoryAlive)
{
    auto block = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
    std::weak_ptr<std::vector<int>> gone = block;
    // Covers the elements 2 and 3 of the block. From here on the slice's reference is what keeps
    // the vector alive once block is reset.
    ZQ::CSlice<int> middle(block, block->data() + 1, 2);
    block.reset();
    EXPECT_FALSE(gone.expired()) << "the slice holds its keeper";
    EXPECT_TRUE(middle.IsOwner());
    ZQ::CSlice<int> copy = middle;
    middle.Reset();
    EXPECT_EQ(copy.Length(), 2u);
    EXPECT_EQ(copy[1], 3);
    copy.Reset();
    EXPECT_TRUE(gone.expired()) << "the last copy lets it go";
    EXPECT_FALSE(ZQ::CSlice<int>(std::make_shared<int>(1), nullptr, 3).IsOwner()) << "no memory, nothing held";
}

} // namespace
