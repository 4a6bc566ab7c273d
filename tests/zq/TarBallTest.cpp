/*
 * Tests the listing, searching and unpacking of tar archives, above all the refusal of bad ones.
 * Each test writes an archive below a temporary root, through the libarchive writer here or the
 * WriteTar helper, and opens it by its path inside that root; root.Host gives the real path for
 * direct file access. Results are then compared on three levels: the entry list with IsFileOk, the
 * content returned by Find, and the files ExtractTo leaves in /out. A refusal is checked by its
 * return value and, in many cases, by what must be absent on disk.
 */
#include "zq/TarBall.h"

#include "TempRoot.h"
#include "UpdateArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using ZQ::CTarBall;

namespace {

// Archives are written in the test with libarchive's writer: plain members,
// links and hostile names that a packing program would refuse to store.
struct Member {
    std::string name;
    unsigned type; // AE_IFREG, AE_IFDIR, AE_IFLNK
    std::string content;
    std::string link;
    bool hardlink = false;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, and
// the calling test goes on.
void WriteArchive(const std::string& hostPath, const std::vector<Member>& members, bool gzip)
{
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip)
        archive_write_add_filter_gzip(a);
    // Format and filter have to be set before the archive is opened.
    ASSERT_EQ(archive_write_open_filename(a, hostPath.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        if (m.hardlink)
            archive_entry_set_hardlink(e, m.link.c_str());
        else if (m.type == AE_IFLNK)
            archive_entry_set_symlink(e, m.link.c_str());
        // The header announces how many data bytes follow. Links and directories carry none, so
        // their size has to be 0.
        archive_entry_set_size(e, m.type == AE_IFREG && !m.hardlink ? static_cast<la_int64_t>(m.content.size()) : 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
        if (!m.content.empty() && !m.hardlink)
            archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

struct TarBall : ::testing::Test {
    TestSupport::TempRoot root;
    // Used by the initialiser of members, so it has to be declared before it. Its 5003 bytes span
    // several 512-byte tar blocks, which leaves room to cut the archive in mid-data.
    const std::string big = std::string(5000, 'b') + "end";
    std::vector<Member> members{
        {"./etc/", AE_IFDIR, "", ""},
        {"./etc/version", AE_IFREG, "1.2.3\n", ""},
        {"big.bin", AE_IFREG, big, ""},
        {"etc/current", AE_IFLNK, "", "version"},
        {"etc/same", AE_IFREG, "", "./etc/version", true},
        {"../escape", AE_IFREG, "evil", ""},
        {"/abs/path", AE_IFREG, "abs", ""},
    };

    void SetUp() override { std::filesystem::create_directories(root.Host("/pkg")); }
};

TEST_F(TarBall, ListsMembersAndFindsRegularFiles)
{
    for (bool gzip : {false, true}) {
        const std::string path = gzip ? "/pkg/update.tar.gz" : "/pkg/update.tar";
        WriteArchive(root.Host(path), members, gzip);
        CTarBall tar(path);
        ASSERT_TRUE(tar.IsFileOk()) << path;
        const auto& e = tar.Entries();
        ASSERT_EQ(e.size(), members.size()) << path;
        EXPECT_EQ(e[0].type, CTarBall::ENTRY_DIRECTORY);
        EXPECT_EQ(e[1].name, "./etc/version");
        EXPECT_EQ(e[1].type, CTarBall::ENTRY_FILE);
        EXPECT_EQ(e[1].size, 6u);
        EXPECT_EQ(e[2].size, big.size());
        EXPECT_EQ(e[3].type, CTarBall::ENTRY_SYMLINK);
        EXPECT_EQ(e[3].linkTarget, "version");
        EXPECT_EQ(e[4].type, CTarBall::ENTRY_HARDLINK);
        EXPECT_EQ(e[4].linkTarget, "./etc/version");
        EXPECT_EQ(e[5].name, "../escape");

        std::string content;
        // Find ignores a leading "./" on either side: this name is stored with it, while big.bin
        // below is stored without and asked for with it. Entries keeps names as stored.
        EXPECT_TRUE(tar.Find("etc/version", content, 1 << 20));
        EXPECT_EQ(content, "1.2.3\n");
        EXPECT_TRUE(tar.Find("./big.bin", content, 1 << 20));
        EXPECT_EQ(content, big);
        EXPECT_FALSE(tar.Find("etc/current", content, 1 << 20)) << "a link is not a regular member";
        EXPECT_FALSE(tar.Find("etc/same", content, 1 << 20));
        EXPECT_FALSE(tar.Find("etc", content, 1 << 20));
        EXPECT_FALSE(tar.Find("missing", content, 1 << 20));
        // The content still held big after the last successful call; a failed Find empties it.
        EXPECT_TRUE(content.empty());
    }
}

TEST_F(TarBall, TruncatedOrMissingArchivesAreNotOk)
{
    WriteArchive(root.Host("/pkg/full.tar"), members, false);
    // Where the last member's data starts (after its header).
    const std::string whole = root.Read("/pkg/full.tar");
    uintmax_t lastData = 0;
    // Tar data starts on a 512-byte boundary and is padded with zeros, so the member's content
    // appears as "abs" and a NUL. The explicit length 4 keeps that NUL in the search string, and
    // it sets the data apart from a name such as abs/path.
    for (size_t at = 0; at + 4 <= whole.size(); at += 512)
        if (whole.compare(at, 4, std::string("abs\0", 4)) == 0)
            lastData = at;
    ASSERT_GT(lastData, 0u);
    struct Cut {
        const char* what;
        uintmax_t keep;
    };
    // With one header block per member, big.bin has its header in block 3 and its data from block
    // 4, so offset 4096 falls into the data and 1636 into the header. The third cut keeps 2 of the
    // last member's 3 bytes, the fourth none.
    const Cut cuts[] = {
        {"inside the data of big.bin", 512 * 8},
        {"inside a header", 512 * 3 + 100},
        {"inside the data of the last member", lastData + 2},
        {"right after the last header", lastData},
    };
    for (const auto& c : cuts) {
        std::filesystem::copy_file(root.Host("/pkg/full.tar"), root.Host("/pkg/cut.tar"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(root.Host("/pkg/cut.tar"), c.keep);
        CTarBall tar;
        EXPECT_FALSE(tar.Open("/pkg/cut.tar")) << c.what;
        EXPECT_FALSE(tar.IsFileOk()) << c.what;
    }

    CTarBall missing("/pkg/none.tar");
    EXPECT_FALSE(missing.IsFileOk());
    EXPECT_TRUE(missing.Entries().empty());
    std::string content;
    EXPECT_FALSE(missing.Find("x", content, 1 << 20));

    root.Write("/pkg/text.tar", "this is not an archive at all, just some words\n");
    EXPECT_FALSE(CTarBall("/pkg/text.tar").IsFileOk());

    // Other archive formats are no tar archives.
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    ASSERT_EQ(archive_write_open_filename(zip, root.Host("/pkg/other.zip").c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "version");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, 2);
    archive_write_header(zip, e);
    archive_write_data(zip, "1\n", 2);
    archive_entry_free(e);
    // Freeing the writer also closes it, which completes the file on disk before it is opened
    // below.
    archive_write_free(zip);
    CTarBall other("/pkg/other.zip");
    EXPECT_FALSE(other.IsFileOk());
    EXPECT_FALSE(other.Find("version", content, 1 << 20));
}

TEST_F(TarBall, ExtractsRegularFilesAndDirectoriesOnly)
{
    namespace fs = std::filesystem;
    const std::vector<Member> plain{
        {"./", AE_IFDIR, "", ""},
        {"./img/", AE_IFDIR, "", ""},
        {"./img/etc/version", AE_IFREG, "1.2.3\n", ""},
        {"img/run.sh", AE_IFREG, "#!/bin/sh\n", ""},
        {"md5s", AE_IFREG, "x  img/run.sh\n", ""},
        {"extra.txt", AE_IFREG, "skipped", ""},
    };
    WriteArchive(root.Host("/pkg/plain.tgz"), plain, true);
    fs::create_directories(root.Host("/out"));
    CTarBall tar("/pkg/plain.tgz");
    std::vector<std::string> seen;
    // The filter sees cleaned names: "./img/" arrives as "img", and "./" itself is not passed on
    // at all. Skipping a member leaves it out without failing the extraction.
    EXPECT_TRUE(tar.ExtractTo("/out", [&](const std::string& name, CTarBall::EntryType_e) {
        seen.push_back(name);
        return name == "extra.txt" ? CTarBall::SKIP_MEMBER : CTarBall::EXTRACT_MEMBER;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"img", "img/etc/version", "img/run.sh", "md5s", "extra.txt"}));
    // The archive has no member for img/etc, so the missing parent directory is created on the
    // way.
    EXPECT_EQ(root.Read("/out/img/etc/version"), "1.2.3\n");
    EXPECT_EQ(root.Read("/out/md5s"), "x  img/run.sh\n");
    EXPECT_FALSE(root.Exists("/out/extra.txt"));

    // Every hostile member fails the whole extraction and nothing is written
    // outside the directory; the filter can refuse what it does not expect.
    const struct {
        const char* what;
        Member member;
    } hostile[] = {
        {"symbolic link", {"img/passwd", AE_IFLNK, "", "/etc/passwd"}},
        {"hard link", {"img/same", AE_IFREG, "", "img/etc/version", true}},
        {"parent directory", {"../escape", AE_IFREG, "evil", ""}},
        {"nested parent", {"img/../../escape", AE_IFREG, "evil", ""}},
        {"absolute path", {"/escape", AE_IFREG, "evil", ""}},
        {"refused by the filter", {"other/file", AE_IFREG, "x", ""}},
    };
    for (const auto& h : hostile) {
        // The good member comes first, so extraction has already begun when the second one is met.
        std::vector<Member> members{{"img/ok", AE_IFREG, "ok", ""}, h.member};
        WriteArchive(root.Host("/pkg/hostile.tar"), members, false);
        fs::remove_all(root.Host("/out"));
        fs::create_directories(root.Host("/out"));
        // The nested parent name begins with img/, the prefix this filter accepts, so its refusal
        // has to come from the check of the path.
        EXPECT_FALSE(CTarBall("/pkg/hostile.tar").ExtractTo("/out", [](const std::string& name, CTarBall::EntryType_e) {
            return name.compare(0, 4, "img/") == 0 ? CTarBall::EXTRACT_MEMBER : CTarBall::REFUSE_ARCHIVE;
        })) << h.what;
        // Seen from /out, both "../escape" and "img/../../escape" lead to /escape below the
        // temporary root. The last check looks one level above that root.
        EXPECT_FALSE(root.Exists("/escape")) << h.what;
        EXPECT_FALSE(root.Exists("/out/img/passwd")) << h.what;
        EXPECT_FALSE(fs::exists(root.Dir() + "/../escape")) << h.what;
    }

    // No destination directory, a truncated archive, no archive at all.
    EXPECT_FALSE(tar.ExtractTo("/missing"));
    root.Write("/pkg/file", "x");
    EXPECT_FALSE(tar.ExtractTo("/pkg/file"));
    WriteArchive(root.Host("/pkg/cut.tar"), {{"big", AE_IFREG, big, ""}}, false);
    // Keeps the header and 1024 of the 5003 data bytes.
    fs::resize_file(root.Host("/pkg/cut.tar"), 512 + 1024);
    EXPECT_FALSE(CTarBall("/pkg/cut.tar").ExtractTo("/out"));
    EXPECT_FALSE(CTarBall("").ExtractTo("/out")) << "an empty name is no archive (libarchive reads stdin)";
    EXPECT_FALSE(CTarBall("").IsFileOk());
}

// Hostile archives made with python3's tarfile: a sparse member of 10 GiB,
// compressed zeros, two members of one name. Nothing large is written.
TEST_F(TarBall, SparseOversizedAndDuplicateMembersAreRefused)
{
    namespace fs = std::filesystem;
    using TestSupport::WriteTar;
    CTarBall::Limits_t limits;
    // At most 1 MiB for one member, and 1,052,672 bytes for all of them together.
    limits.member = 1 << 20;
    limits.total = (1 << 20) + 4096;
    const auto extract = [&](const std::string& path, const CTarBall::Limits_t& l) {
        // Starts from an empty directory, so a file found later comes from this extraction and not
        // from an earlier one. The default-made filter leaves out and refuses nothing.
        fs::remove_all(root.Host("/out"));
        fs::create_directories(root.Host("/out"));
        return CTarBall(path).ExtractTo("/out", CTarBall::MemberFilter(), l);
    };
    // Filled in advance, so that the check for an empty string shows that a failed Find clears it.
    std::string content = "stale";

    WriteTar(root.Host("/pkg/sparse.tar"), {{"file", "ok", "x"}, {"sparse", "version", "version=1\n"}}, false);
    CTarBall sparse("/pkg/sparse.tar");
    ASSERT_TRUE(sparse.IsFileOk()) << "listed without limits";
    ASSERT_EQ(sparse.Entries().size(), 2u);
    EXPECT_FALSE(sparse.Entries()[0].sparse);
    EXPECT_TRUE(sparse.Entries()[1].sparse);
    EXPECT_EQ(sparse.Entries()[1].size, 10ULL << 30);
    EXPECT_FALSE(sparse.Find("version", content, 1 << 30)) << "sparse, whatever the bound";
    EXPECT_TRUE(content.empty());
    EXPECT_FALSE(CTarBall("/pkg/sparse.tar", limits).IsFileOk());
    EXPECT_FALSE(extract("/pkg/sparse.tar", CTarBall::Limits_t{}));
    // The refused extraction may leave a file behind, but not one of the full size; a missing file
    // counts as 0 bytes.
    EXPECT_LT(fs::exists(root.Host("/out/version")) ? fs::file_size(root.Host("/out/version")) : 0u, 1u << 20);

    // 8 MiB of zeros in a few KiB: listed, found and extracted only within bounds.
    WriteTar(root.Host("/pkg/bomb.tgz"), {{"file", "version", "v"}, {"zeros", "big", "8388608"}}, true);
    ASSERT_LT(fs::file_size(root.Host("/pkg/bomb.tgz")), 64u * 1024);
    EXPECT_TRUE(CTarBall("/pkg/bomb.tgz").IsFileOk());
    CTarBall bomb("/pkg/bomb.tgz", limits);
    EXPECT_FALSE(bomb.IsFileOk());
    EXPECT_FALSE(bomb.Find("big", content, 4096));
    EXPECT_TRUE(content.empty());
    // Find applies its own bound to the member asked for, so it still succeeds on an archive whose
    // listing went over the limits.
    EXPECT_TRUE(bomb.Find("version", content, 4096));
    EXPECT_FALSE(extract("/pkg/bomb.tgz", limits));
    EXPECT_FALSE(fs::exists(root.Host("/out/big")));
    EXPECT_TRUE(extract("/pkg/bomb.tgz", CTarBall::Limits_t{}));
    EXPECT_EQ(fs::file_size(root.Host("/out/big")), 8388608u);

    // Members within the member bound that together pass the total.
    WriteTar(root.Host("/pkg/total.tar"), {{"zeros", "a", "716800"}, {"zeros", "b", "716800"}}, false);
    EXPECT_FALSE(CTarBall("/pkg/total.tar", limits).IsFileOk());
    EXPECT_FALSE(extract("/pkg/total.tar", limits));
    EXPECT_FALSE(fs::exists(root.Host("/out/b")));

    // More members than allowed.
    CTarBall::Limits_t few;
    few.members = 2;
    WriteTar(root.Host("/pkg/many.tar"), {{"file", "a", "1"}, {"file", "b", "2"}, {"file", "c", "3"}}, false);
    EXPECT_TRUE(CTarBall("/pkg/many.tar", CTarBall::Limits_t{}).IsFileOk());
    EXPECT_FALSE(CTarBall("/pkg/many.tar", few).IsFileOk());
    EXPECT_FALSE(extract("/pkg/many.tar", few));
    EXPECT_FALSE(fs::exists(root.Host("/out/c")));

    // Both names mean the same file once the leading "./" is dropped. Listing accepts this and
    // reports it through HasDuplicateNames, while extraction refuses the archive.
    WriteTar(root.Host("/pkg/twice.tar"), {{"file", "version", "a"}, {"file", "./version", "b"}}, false);
    CTarBall twice("/pkg/twice.tar");
    EXPECT_TRUE(twice.IsFileOk());
    EXPECT_TRUE(twice.HasDuplicateNames());
    WriteArchive(root.Host("/pkg/once.tar"), members, false);
    EXPECT_FALSE(CTarBall("/pkg/once.tar").HasDuplicateNames());
    EXPECT_FALSE(extract("/pkg/twice.tar", CTarBall::Limits_t{}));
}

TEST(TarBallNames, IsSafeName)
{
    // Only a component that is exactly ".." counts, so "..b" and "..hidden" pass. It is refused
    // wherever it stands, even in "a/..", which would not leave the directory. An empty name and a
    // leading slash are refused too.
    const std::pair<const char*, bool> names[] = {
        {"etc/version", true}, {"./etc/version", true}, {"a/..b/c", true},    {"..hidden", true},
        {"dir/", true},        {"../escape", false},    {"a/../../b", false}, {"a/..", false},
        {"..", false},         {"/abs/path", false},    {"/", false},         {"", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(CTarBall::IsSafeName(n.first), n.second) << n.first;
}

} // namespace
