// File and text helpers, below a private system root.

#include "common/CommonInterface.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Exercises the helpers that read links, write files, replace text and list directories. Each test
// gets a fresh private root; it sets files up there by board path, calls the helper with that same
// board path and compares the result. The helpers and the root's own functions must therefore map
// paths alike. Failures are expected as false, an empty string or an empty list.
class CommonInterfaceFiles : public ::testing::Test {
protected:
    // Only the link's own path is moved below the root; its target text is stored untouched and
    // need not exist. Missing parent directories are made, but an existing link of that name makes
    // create_symlink throw.
    void Link(const std::string& boardPath, const std::string& content)
    {
        fs::create_directories(fs::path(root.Host(boardPath)).parent_path());
        fs::create_symlink(content, root.Host(boardPath));
    }

    TestSupport::TempRoot root;
};

TEST_F(CommonInterfaceFiles, SoftLinkContentAsStored)
{
    root.Write("/boot/image.bit", "x");
    // The two lengths sit on either side of the limit: 1023 characters come back whole, 1024 give
    // the empty string.
    const std::string long1023(1023, 'a');
    const std::string long1024(1024, 'b');
    Link("/boot/relative", "image.bit");
    Link("/boot/absolute", "/boot/image.bit");
    Link("/boot/dangling", "missing.bit");
    Link("/boot/l1023", long1023);
    Link("/boot/l1024", long1024);

    const std::pair<const char*, std::string> cases[] = {
        {"/boot/relative", "image.bit"},
        {"/boot/absolute", "/boot/image.bit"}, // not resolved, not moved below the root
        {"/boot/dangling", "missing.bit"},
        {"/boot/l1023", long1023},
        {"/boot/l1024", ""}, // may have been cut short
        {"/boot/image.bit", ""}, // not a link
        {"/boot/none", ""},
    };
    for (const auto& [path, content] : cases)
        EXPECT_EQ(CommonInterface::GetSoftLinkFileName(path), content) << path;
}

TEST_F(CommonInterfaceFiles, WriteFileReplacesTheWholeFile)
{
    // The old content is longer on purpose: without truncation the file would read "newolder and
    // longer content".
    root.Write("/var/x/file.txt", "an older and longer content");
    EXPECT_TRUE(CommonInterface::WriteFile("/var/x/file.txt", "new"));
    EXPECT_EQ(root.Read("/var/x/file.txt"), "new");

    EXPECT_TRUE(CommonInterface::WriteFile("/var/x/made.txt", ""));
    EXPECT_TRUE(root.Exists("/var/x/made.txt"));

    // Checks both halves of the rule: the call fails, and it does not create the directory on the
    // way.
    EXPECT_FALSE(CommonInterface::WriteFile("/var/none/file.txt", "text")); // no such directory
    EXPECT_FALSE(root.Exists("/var/none"));
}

// A file that takes nothing: the write fails and is reported.
TEST_F(CommonInterfaceFiles, WriteFileReportsAFailedWrite)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this machine";
    // The link leads the board path to a device that refuses every write for lack of space.
    // Buffered output may report that only at the flush, so success must not be decided earlier.
    Link("/var/full", "/dev/full");
    EXPECT_FALSE(CommonInterface::WriteFile("/var/full", "text"));
}

TEST_F(CommonInterfaceFiles, ReplaceString)
{
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    };
    // In "aaa" the match at 0 becomes "b" and the search goes on at 2, where a single "a" is left,
    // giving "ba". Searching replacements again would never finish for "a" to "aa", and an empty
    // search text must leave the text as it is.
    const Case cases[] = {
        {"m=video 5004 RTP/AVP 96 raw a=rtpmap:96 raw/90000", "raw", "jxsv",
            "m=video 5004 RTP/AVP 96 jxsv a=rtpmap:96 jxsv/90000"},
        {"a=fmtp:96 SSN=ST2110-20:2017; x", "SSN=ST2110-20:2017;", "SSN=ST2110-22:2022;",
            "a=fmtp:96 SSN=ST2110-22:2022; x"},
        {"drawn raw", "raw", "jxsv", "djxsvn jxsv"},  // inside words too
        {"a-a", "a", "aa", "aa-aa"},                 // the replacement is not searched again
        {"aaa", "aa", "b", "ba"},                    // left to right, no overlap
        {"raw", "raw", "", ""},
        {"no match", "raw", "jxsv", "no match"},
        {"", "raw", "jxsv", ""},
        {"text", "", "x", "text"},                   // nothing to search for
        {"", "", "x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommonInterface::ReplaceString(c.text, c.from, c.to), c.result)
            << '"' << c.text << "\" \"" << c.from << "\" \"" << c.to << '"';
}

TEST_F(CommonInterfaceFiles, DirectoryNamesContainingThePattern)
{
    root.Write("/srv/fw/a.bin", "");
    root.Write("/srv/fw/b.bin.old", "");
    root.Write("/srv/fw/c.txt", "");
    root.Write("/srv/fw/sub.bin/inner.bin", ""); // entries of every kind; not recursive
    Link("/srv/fw/link.bin", "a.bin");

    // Directory iteration has no defined order, so both sides are compared sorted.
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    using Names = std::vector<std::string>;
    // The pattern may stand anywhere in the name, which is why b.bin.old is listed.
    EXPECT_EQ(sorted(CommonInterface::GetDirectoryName("/srv/fw", ".bin")),
        (Names{"a.bin", "b.bin.old", "link.bin", "sub.bin"}));
    // An empty pattern matches every name, and a trailing slash on the path changes nothing.
    EXPECT_EQ(sorted(CommonInterface::GetDirectoryName("/srv/fw/", "")),
        (Names{"a.bin", "b.bin.old", "c.txt", "link.bin", "sub.bin"}));
    // No match, a missing directory and a path that is a plain file all look the same to the
    // caller: an empty list.
    EXPECT_EQ(CommonInterface::GetDirectoryName("/srv/fw", ".zip"), Names{});
    EXPECT_EQ(CommonInterface::GetDirectoryName("/srv/none", ""), Names{});
    EXPECT_EQ(CommonInterface::GetDirectoryName("/srv/fw/c.txt", ""), Names{});
}

} // namespace
