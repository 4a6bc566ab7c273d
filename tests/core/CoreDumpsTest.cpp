/*
 * Checks the rule that thins out the core dump directory: a number is read from each file name and
 * the file with the largest one survives. The number parsing is tested on plain strings. The
 * fixture then creates files below a temporary root, lets Prune() work on them and compares what
 * is left. Ties depend on the order in which ZQ::CDirectory lists the files, so the fixture can
 * take that listing too.
 */
#include "core/CoreDumps.h"

#include "TempRoot.h"
#include "zq/Directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// The path as Prune() sees it; root.Host() maps it to the real place below the temporary root. The
// trailing slash lets file names be appended directly.
const std::string DIR = "/mnt/media/.coredump/";

TEST(CoreDumps, NumberIsTheTextBetweenTheLastDashAndTheLastDot)
{
    // In "a-1.b-2.tar.gz" the text between the last dash and the last dot is "2.tar", whose
    // leading digits give 2. Without a dash the number is 0, and without a dot after the dash the
    // text runs to the end of the name. A number too large for 64 bits saturates at UINT64_MAX.
    const struct {
        const char* name;
        uint64_t number;
    } cases[] = {
        {"core-100.gz", 100}, {"qrl-server-250.gz", 250}, {"core.5", 0},      {"core-7", 7},
        {"core-TRUE.gz", 1},  {"core-false.gz", 0},       {"core-12abc.gz", 12}, {"core-abc.gz", 0},
        {"core-.gz", 0},      {"a-1.b-2.tar.gz", 2},      {"core-007.gz", 7},   {"core-99999999999999999999.gz", UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoreDumps::DumpNumber(c.name), c.number) << c.name;
}

// The files left after pruning, and the listing order the rule depends on.
class CoreDumpDir : public ::testing::Test {
protected:
    void Make(const std::vector<std::string>& files)
    {
        for (const auto& f : files)
            root.Write(DIR + f, "dump");
    }
    std::vector<std::string> Listed()
    {
        std::vector<std::string> names;
        ZQ::CDirectory d;
        EXPECT_TRUE(d.Open(DIR));
        // An empty name marks the end of the listing.
        for (std::string n = d.GetNextFile(); !n.empty(); n = d.GetNextFile())
            names.push_back(n);
        return names;
    }
    std::set<std::string> Left()
    {
        // A set, because the iteration order of the file system is unspecified. Directories and
        // links are included, so a test also notices when one of those disappears.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root.Host(DIR)))
            names.insert(e.path().filename().string());
        return names;
    }
    TestSupport::TempRoot root;
};

TEST_F(CoreDumpDir, KeepsOnlyTheFileWithTheLargestNumber)
{
    const struct {
        std::vector<std::string> files;
        std::string kept;
    } cases[] = {
        {{"core-100.gz", "core-250.gz", "core-7.gz"}, "core-250.gz"},
        {{"whatever.name"}, "whatever.name"},               // a single file is always kept
        {{"core.5", "core-3.gz"}, "core-3.gz"},             // "core" reads as 0
        {{"a-TRUE.gz", "b-false.gz"}, "a-TRUE.gz"},         // TRUE counts 1, false 0
        {{"a-TRUE.gz", "b-2.gz"}, "b-2.gz"},
        {{"core-12abc.gz", "core-11.gz"}, "core-12abc.gz"}, // digits then letters: the digits
    };
    for (const auto& c : cases) {
        // Removes the survivor of the previous case, which could otherwise win this one.
        fs::remove_all(root.Host(DIR));
        Make(c.files);
        CoreDumps::Prune();
        EXPECT_EQ(Left(), std::set<std::string>{c.kept}) << c.kept;
    }
}

TEST_F(CoreDumpDir, OfEqualNumbersTheOneListedLastStays)
{
    const std::vector<std::vector<std::string>> cases = {
        {"x-5.gz", "y-5.gz", "z-5.gz"},
        {"core.1", "dump.2", "other"}, // all read as 0
    };
    for (const auto& files : cases) {
        fs::remove_all(root.Host(DIR));
        Make(files);
        // The order has to be taken before pruning, since it decides which of the equal files is
        // expected to stay.
        const std::vector<std::string> order = Listed();
        ASSERT_EQ(order.size(), files.size());
        CoreDumps::Prune();
        EXPECT_EQ(Left(), std::set<std::string>{order.back()});
    }
}

TEST_F(CoreDumpDir, LeavesDirectoriesAndOtherEntriesAlone)
{
    Make({"core-1.gz", "core-2.gz"});
    // Counted as dumps, 999 and 5000 would beat core-2.gz and cause its removal. Its survival
    // shows that the directory and the link take no part in the comparison, while the loss of
    // core-1.gz shows that pruning did run.
    fs::create_directories(root.Host(DIR + "core-999"));
    root.Write(DIR + "core-999/inside-1000.gz", "x");
    fs::create_symlink("/etc/passwd", root.Host(DIR + "link-5000"));
    CoreDumps::Prune();
    EXPECT_EQ(Left(), (std::set<std::string>{"core-2.gz", "core-999", "link-5000"}));
    EXPECT_TRUE(root.Exists(DIR + "core-999/inside-1000.gz"));
}

TEST_F(CoreDumpDir, EmptyOrMissingDirectoryIsLeftAlone)
{
    CoreDumps::Prune(); // missing
    // Pruning must not create the directory either.
    EXPECT_FALSE(root.Exists(DIR));
    fs::create_directories(root.Host(DIR));
    CoreDumps::Prune(); // empty
    EXPECT_TRUE(Left().empty());
}

} // namespace
