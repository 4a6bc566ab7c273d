// The simulated board's journals: the latest entries up to the limit, and
// none of a device model's while journals are off.

#include "sys/Backend.h"
#include "sys/CommandRunner.h"
#include "sys/Journal.h"

#include <gtest/gtest.h>

namespace {

TEST(Journal, KeepsTheLatestEntriesUpToTheLimitAndNothingWhileOff)
{
    Sys::Journal<size_t> journal;
    Sys::Journal<size_t> record(false);
    for (size_t i = 0; i < Sys::Journals::LIMIT + 10; ++i)
        journal.Add(i);
    ASSERT_EQ(journal.Size(), Sys::Journals::LIMIT);
    EXPECT_EQ(*journal.begin(), 10u) << "the oldest go first";
    EXPECT_EQ(journal.Entries().back(), Sys::Journals::LIMIT + 9);

    Sys::Journals::SetOn(false);
    journal.Clear();
    journal.Add(1);
    record.Add(1);
    // The command runner's record of commands is kept.
    Sys::SetBackend(Sys::Backend::Sim);
    Sys::CommandRunner::ClearJournal();
    EXPECT_EQ(Sys::CommandRunner::Run({"sync"}), 0);
    const bool commandsKept = !Sys::CommandRunner::Journal().empty();
    Sys::Journals::SetOn(true);
    EXPECT_EQ(journal.Size(), 0u);
    EXPECT_EQ(record.Size(), 1u);
    EXPECT_TRUE(commandsKept);
    journal.Add(2);
    EXPECT_EQ(journal.Entries(), std::vector<size_t>{2});
}

} // namespace
