#pragma once
// Small checks shared by the tests of the hardware classes.

#include "RegisterModel.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace HalTest {

using Writes = std::vector<std::pair<unsigned, unsigned>>;

// Every access logged since the last ClearLog was made inside one and the
// same hold of the window.
inline ::testing::AssertionResult InOneHold(const TestSupport::RegisterModel& mem)
{
    const auto log = mem.Log();
    if (log.empty())
        return ::testing::AssertionFailure() << "no access";
    for (const auto& a : log) {
        if (a.hold == 0 || a.hold != log.front().hold)
            return ::testing::AssertionFailure()
                << "access to 0x" << std::hex << a.offset << " outside the sequence's hold";
    }
    return ::testing::AssertionSuccess();
}

} // namespace HalTest
