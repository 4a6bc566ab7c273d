// The debug dump of the Dante components: the switch, a new file after a
// delete, a file found in place, and the size cap.

#include "audio/DantePcmDump.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const char* const DUMP = "/dev/shm/dante_test.pcm";

ZQ::CSlice<int> Samples(size_t n, int first)
{
    ZQ::CSlice<int> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = first + static_cast<int>(i);
    return s;
}

} // namespace

TEST(DantePcmDump, DumpsWhileSwitchedOnStartsAgainAfterADeleteAndStopsAboveTheCap)
{
    TestSupport::TempRoot root;
    root.Write(DUMP, "old");
    {
        DantePcmDump dump(DUMP);
        dump.Write(Samples(4, 1));
        EXPECT_EQ("old", root.Read(DUMP)) << "no switch";
        root.Write(DantePcmDump::SWITCH_FILE, "");
        dump.Write(Samples(4, 1));
        EXPECT_EQ("old", root.Read(DUMP)) << "a file found in place is not written";
    }

    std::filesystem::remove(root.Host(DUMP));
    DantePcmDump dump(DUMP);
    dump.Write(Samples(4, 1));
    dump.Write(ZQ::CSlice<int>());
    dump.Write(Samples(2, 5));
    std::string content = root.Read(DUMP);
    ASSERT_EQ(24u, content.size());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(i + 1, reinterpret_cast<const int*>(content.data())[i]);

    // Deleted: the next block starts a new dump.
    std::filesystem::remove(root.Host(DUMP));
    dump.Write(Samples(3, 7));
    EXPECT_EQ(12u, root.Read(DUMP).size());

    // Written while at most 100 MiB.
    std::filesystem::resize_file(root.Host(DUMP), DantePcmDump::MAX_SIZE);
    dump.Write(Samples(1, 0));
    EXPECT_EQ(uintmax_t(DantePcmDump::MAX_SIZE) + 4, std::filesystem::file_size(root.Host(DUMP)));
    dump.Write(Samples(1, 0));
    EXPECT_EQ(uintmax_t(DantePcmDump::MAX_SIZE) + 4, std::filesystem::file_size(root.Host(DUMP)));

    // Switched off: nothing more.
    std::filesystem::remove(root.Host(DUMP));
    std::filesystem::remove(root.Host(DantePcmDump::SWITCH_FILE));
    dump.Write(Samples(1, 0));
    EXPECT_FALSE(root.Exists(DUMP));
}
