/*
 * Exercises the file helpers against a temporary system root: paths given to the helpers are
 * resolved below it, and root.Host gives the real path with which the tests check the result
 * independently. Much of the work is about what must not happen: links followed, temporaries left
 * behind, or old content lost when an operation fails halfway. The last tests cover directory
 * listing, memory mapping and the parser for KEY=value files.
 */
#include "zq/Directory.h"
#include "zq/EnvBlock.h"
#include "zq/File.h"
#include "zq/Fs.h"
#include "zq/MappedMem.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ZQ::CDirectory;
using ZQ::CFile;
using ZQ::CFs;

namespace {

// Each test gets a new fixture and with it a new root, so paths such as /data can be reused
// between tests.
struct Files : ::testing::Test {
    TestSupport::TempRoot root;
};

TEST_F(Files, OpenModesReadAndWrite)
{
    CFile f;
    EXPECT_FALSE(f.Open("/data/missing", CFile::MODE_READ));
    // Read-write without create does not make the file either; the modes with CREATE in their name
    // do.
    EXPECT_FALSE(f.Open("/data/missing", CFile::MODE_READ_WRITE));
    ASSERT_TRUE(CFs::MkDir("/data"));

    ASSERT_TRUE(f.Open("/data/f", CFile::MODE_WRITE_CREATE));
    EXPECT_EQ(f.GetPath(), root.Host("/data/f"));
    EXPECT_EQ(f.Write("hello world", 11), 11);
    EXPECT_TRUE(f.Flush());
    EXPECT_EQ(f.GetSize(), 11);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_EQ(fcntl(f.GetFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    f.Close();
    EXPECT_FALSE(f.IsOpen());

    struct stat st {};
    ASSERT_EQ(stat(root.Host("/data/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(f.Open("/data/f", CFile::MODE_APPEND, 0777, true));
    f.Write("!", 1);
    // The append above made the content "hello world!", 12 bytes long.
    ASSERT_TRUE(f.Open("/data/f", CFile::MODE_READ_WRITE)); // reopening closes the first
    // Offset 6 is the w of "world", so the one-byte write turns it into a capital and leaves the
    // rest.
    EXPECT_TRUE(f.Seek(6));
    f.Write("W", 1);
    std::string all;
    // The position is 7 after the write, yet the whole file comes back: ReadAll starts from the
    // beginning.
    EXPECT_TRUE(f.ReadAll(all));
    EXPECT_EQ(all, "hello World!");

    ASSERT_TRUE(f.Open("/data/f", CFile::MODE_READ));
    char buf[64] = {};
    EXPECT_EQ(f.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // 12 bytes less the 5 already read leaves 7, a short read although the buffer holds 64. The
    // next read returns 0 for the end of the file, while -1 is kept for errors.
    EXPECT_EQ(f.Read(buf, sizeof(buf)), 7); // up to the end
    EXPECT_EQ(f.Read(buf, sizeof(buf)), 0);
    EXPECT_EQ(f.Write("x", 1), -1);

    ASSERT_TRUE(f.Open("/data/f", CFile::MODE_WRITE_TRUNCATE));
    EXPECT_EQ(f.GetSize(), 0);
    ASSERT_TRUE(f.Open("/data/new", CFile::MODE_READ_WRITE_CREATE));
    EXPECT_TRUE(f.ReadAll(all));
    EXPECT_EQ(all, "");
    // An unknown mode fails, and the file that was open before is closed all the same.
    EXPECT_FALSE(f.Open("/data/f", 99));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Read(buf, 1), -1);
}

TEST_F(Files, DelFileRemovesTheLinkNotItsTarget)
{
    root.Write("/data/target", "keep");
    ASSERT_EQ(symlink(root.Host("/data/target").c_str(), root.Host("/data/link").c_str()), 0);
    ASSERT_EQ(symlink(root.Host("/data/none").c_str(), root.Host("/data/dangling").c_str()), 0);
    // Existence is asked of the link itself, not of its target, so a dangling link counts as
    // present and can be deleted.
    EXPECT_TRUE(CFs::FsNodeExists("/data/dangling"));
    EXPECT_TRUE(CFs::DelFile("/data/link"));
    EXPECT_TRUE(CFs::DelFile("/data/dangling"));
    EXPECT_FALSE(CFs::FsNodeExists("/data/link"));
    EXPECT_EQ(root.Read("/data/target"), "keep");
    // Deleting something already gone is a failure here, unlike RemoveTree, which reports success.
    EXPECT_FALSE(CFs::DelFile("/data/link"));
    EXPECT_FALSE(CFs::DelFile("/data")) << "directories are not files";
    EXPECT_TRUE(CFs::DelFile("/data/target"));
    EXPECT_FALSE(CFs::FsNodeExists("/data/target"));
}

TEST_F(Files, MkDirCreatesParents)
{
    EXPECT_TRUE(CFs::MkDir("/a/b/c", 0750));
    EXPECT_TRUE(fs::is_directory(root.Host("/a/b/c")));
    // A directory that already exists is a success, so callers need not check first; a plain file
    // at the path or among its parents is a failure.
    EXPECT_TRUE(CFs::MkDir("/a/b/c"));
    root.Write("/file", "x");
    EXPECT_FALSE(CFs::MkDir("/file"));
    EXPECT_FALSE(CFs::MkDir("/file/sub"));
}

TEST_F(Files, MoveFileRenamesFilesAndDirectories)
{
    root.Write("/a/one", "1");
    root.Write("/a/tree/x", "x");
    EXPECT_TRUE(CFs::MoveFile("/a/one", "/b-one"));
    EXPECT_EQ(root.Read("/b-one"), "1");
    EXPECT_FALSE(root.Exists("/a/one"));
    EXPECT_TRUE(CFs::MoveFile("/a/tree", "/tree"));
    EXPECT_EQ(root.Read("/tree/x"), "x");
    // A missing source fails.
    EXPECT_FALSE(CFs::MoveFile("/a/missing", "/c"));
}

TEST_F(Files, MoveFileCopiesAcrossFileSystems)
{
    // A second file system: a private directory in /dev/shm, reached through
    // a link inside the system root.
    struct statfs here {}, shm {};
    // A rename cannot cross file systems, so the copying path runs only if the two differ.
    // Comparing their types may skip the test for two separate systems of one type, but it never
    // takes a single system for two.
    if (statfs(root.Dir().c_str(), &here) != 0 || statfs("/dev/shm", &shm) != 0 || here.f_type == shm.f_type)
        GTEST_SKIP() << "no second file system to move to";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // not a literal.
    char pattern[] = "/dev/shm/qrl-zq-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string other = pattern;
    // A destructor does the removal because a failed ASSERT returns from the test early; the
    // directory lies outside the temporary root.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{other};
    ASSERT_EQ(symlink(other.c_str(), root.Host("/other").c_str()), 0);

    root.Write("/a/file", "content");
    root.Write("/a/tree/sub/deep", "deep");
    // A relative link, so its text stays right after the tree moves. It must arrive as a link, not
    // as a copy of the file it names.
    ASSERT_EQ(symlink("deep", root.Host("/a/tree/sub/link").c_str()), 0);
    root.Write("/a/replaced", "new");

    EXPECT_TRUE(CFs::MoveFile("/a/file", "/other/file"));
    EXPECT_EQ(root.Read("/other/file"), "content");
    EXPECT_FALSE(root.Exists("/a/file"));

    EXPECT_TRUE(CFs::MoveFile("/a/tree", "/other/tree"));
    EXPECT_EQ(root.Read("/other/tree/sub/deep"), "deep");
    EXPECT_TRUE(fs::is_symlink(root.Host("/other/tree/sub/link")));
    EXPECT_FALSE(root.Exists("/a/tree"));

    // Written through the host path to put an older file at the destination, which the move has to
    // replace as a rename would.
    std::ofstream(other + "/replaced") << "old";
    EXPECT_TRUE(CFs::MoveFile("/a/replaced", "/other/replaced"));
    EXPECT_EQ(root.Read("/other/replaced"), "new");

    fs::create_directories(other + "/busy/inside");
    root.Write("/a/busy", "file");
    EXPECT_FALSE(CFs::MoveFile("/a/busy", "/other/busy")) << "a file does not replace a directory";
    // After a refused move the source must still be there, so it may be deleted only once the copy
    // is in place.
    EXPECT_EQ(root.Read("/a/busy"), "file");
}

TEST_F(Files, RemoveCopyTreesAndReplaceLinks)
{
    root.Write("/a/tree/one", "1");
    root.Write("/a/tree/sub/two", "2");
    root.Write("/outside/keep", "keep");
    // The link leads out of the tree, to show that neither copying nor removing goes through it.
    ASSERT_EQ(symlink(root.Host("/outside").c_str(), root.Host("/a/tree/link").c_str()), 0);

    // Copy: into a directory made on the way, over files of the same name,
    // links copied as links.
    root.Write("/b/config/one", "old");
    // This name does not occur in the source. It must survive the copy, which merges into the
    // destination and does not replace it as a whole.
    root.Write("/b/config/mine", "mine");
    EXPECT_TRUE(CFs::CopyTree("/a/tree", "/b/config"));
    EXPECT_EQ(root.Read("/b/config/one"), "1");
    EXPECT_EQ(root.Read("/b/config/sub/two"), "2");
    EXPECT_EQ(root.Read("/b/config/mine"), "mine");
    EXPECT_TRUE(fs::is_symlink(root.Host("/b/config/link")));
    EXPECT_TRUE(CFs::CopyTree("/a/tree/sub", "/c/new/deep"));
    EXPECT_EQ(root.Read("/c/new/deep/two"), "2");
    EXPECT_FALSE(CFs::CopyTree("/a/missing", "/c/x"));
    EXPECT_FALSE(CFs::CopyTree("/a/tree/one", "/c/y")) << "a file is no tree";

    // Remove: the tree goes, what a link inside names stays.
    EXPECT_TRUE(CFs::RemoveTree("/a/tree"));
    EXPECT_FALSE(root.Exists("/a/tree"));
    EXPECT_EQ(root.Read("/outside/keep"), "keep");
    // A tree that is not there counts as removed, so the call can be repeated.
    EXPECT_TRUE(CFs::RemoveTree("/a/never-was"));
    // Different spellings of the root, or of nothing, are refused. Comparing with "/" alone would
    // miss "/a/..", which leads back to the root.
    for (const char* top : {"/", "", "/.", "//", "/a/.."})
        EXPECT_FALSE(CFs::RemoveTree(top)) << top;
    EXPECT_TRUE(root.Exists("/outside/keep"));

    // Replace a link: the new content in one step, no temporary left; a
    // directory in the link's place is not replaced.
    fs::create_directories(root.Host("/rfs/image-a"));
    EXPECT_TRUE(CFs::ReplaceLink("image-a", "/rfs/active"));
    EXPECT_EQ(fs::read_symlink(root.Host("/rfs/active")), "image-a");
    // No image-b exists: the target is stored as plain text and is not checked.
    EXPECT_TRUE(CFs::ReplaceLink("image-b", "/rfs/active"));
    EXPECT_EQ(fs::read_symlink(root.Host("/rfs/active")), "image-b");
    fs::create_directories(root.Host("/rfs/dir/x"));
    EXPECT_FALSE(CFs::ReplaceLink("image-b", "/rfs/dir"));
    // symlink_status does not follow links, so this proves a real directory is still there and not
    // a link to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.Host("/rfs/dir"))));
    // The full listing shows that neither the successful replacements nor the refused one left a
    // temporary name behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root.Host("/rfs")))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"active", "dir", "image-a"}));
}

TEST(FsNames, NormalizeAndRemoveExtension)
{
    struct Case {
        const char* in;
        const char* replacement;
        const char* out;
    };
    // The result must be one usable path component. A slash as replacement is dropped, so "a/b"
    // becomes "ab". The names "." and ".." are rewritten too, even when they arise from the
    // replacement: "//" with "." would give "..", so the outcome is "__".
    const Case normal[] = {
        {"../a b/c", "_", ".._a_b_c"}, {"Clip-01_v2.mp4", "_", "Clip-01_v2.mp4"}, {"a/b", "", "ab"},
        {"x:y", "-", "x-y"},           {"a/b", "/", "ab"},                       {"..", "_", "__"},
        {".", "_", "_"},               {"//", ".", "__"},                        {"", "_", ""},
    };
    for (const auto& c : normal) {
        const std::string out = CFs::NormalizeFilename(c.in, c.replacement);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.find('/'), std::string::npos) << c.in;
    }
    EXPECT_EQ(CFs::NormalizeFilename("a b"), "a_b");

    // Only the last extension of the last component goes. A dot that starts a name marks a hidden
    // file, not an extension, and a dot in a directory name does not count.
    const std::pair<const char*, const char*> ext[] = {
        {"a.tar.gz", "a.tar"}, {"name", "name"},           {".bashrc", ".bashrc"},
        {"a.", "a"},           {"dir.d/file", "dir.d/file"}, {"dir/.hidden", "dir/.hidden"},
        {"dir/x.txt", "dir/x"},
    };
    for (const auto& e : ext)
        EXPECT_EQ(CFs::RemoveExtension(e.first), e.second) << e.first;
}

TEST_F(Files, ReplaceFileSwapsTheWholeFileAndNeverFollowsALink)
{
    ASSERT_TRUE(CFs::MkDir("/etc"));
    root.Write("/outside", "kept");
    fs::create_symlink(root.Host("/outside"), root.Host("/etc/timezone"));
    // Under this umask a file created with 0644 would end up as 0600, so the mode check below
    // shows that the permissions do not depend on the caller's umask.
    const mode_t old = ::umask(077);
    EXPECT_TRUE(CFs::ReplaceFile("/etc/timezone", "/etc/zoneinfo/UTC\n"));
    ::umask(old);
    EXPECT_FALSE(fs::is_symlink(root.Host("/etc/timezone")));
    EXPECT_EQ(root.Read("/etc/timezone"), "/etc/zoneinfo/UTC\n");
    // Writing through the link would have changed this file; the link itself was replaced instead.
    EXPECT_EQ(root.Read("/outside"), "kept");
    struct stat st {};
    ASSERT_EQ(::stat(root.Host("/etc/timezone").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_TRUE(CFs::ReplaceFile("/etc/timezone", "second"));
    EXPECT_EQ(root.Read("/etc/timezone"), "second");
    // A missing directory: nothing is written, no temporary file stays.
    EXPECT_FALSE(CFs::ReplaceFile("/missing/file", "x"));
    EXPECT_FALSE(fs::exists(root.Host("/missing")));
    size_t entries = 0;
    // Counts the entries other than timezone, so a leftover temporary would show up whatever its
    // name.
    for (const auto& e : fs::directory_iterator(root.Host("/etc")))
        entries += e.path().filename() == "timezone" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
}

// Several files replaced together: a failure at the last one leaves every
// one as it was (a file that was missing is missing again), nothing beside
// them stays, and the next try replaces all.
TEST_F(Files, ReplaceFilesReplacesAllOrNone)
{
    ASSERT_TRUE(CFs::MkDir("/sdp/c"));
    root.Write("/sdp/a", "old a");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/sdp/a", "new a"}, {"/sdp/b", "new b"}, {"/sdp/c", "new c"}};
    // The old entry shows that the list is cleared on failure and not merely left alone.
    std::vector<std::string> replaced = {"stale"};
    // By the time c fails, a and b may already be in place: a needs its old content back, and b,
    // which did not exist, has to be removed.
    EXPECT_FALSE(CFs::ReplaceFiles(files, &replaced)); // a directory stands in the place of c
    EXPECT_TRUE(replaced.empty());
    EXPECT_EQ(root.Read("/sdp/a"), "old a");
    EXPECT_FALSE(fs::exists(root.Host("/sdp/b")));
    EXPECT_TRUE(fs::is_directory(root.Host("/sdp/c")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.Host("/sdp")))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

    // With the directory gone the same call can succeed, and replaced then names the files in the
    // order given.
    ASSERT_TRUE(CFs::RemoveTree("/sdp/c"));
    EXPECT_TRUE(CFs::ReplaceFiles(files, &replaced));
    EXPECT_EQ(replaced, (std::vector<std::string>{"/sdp/a", "/sdp/b", "/sdp/c"}));
    for (const auto& f : files)
        EXPECT_EQ(root.Read(f.first), f.second);
    names.clear();
    for (const auto& e : fs::directory_iterator(root.Host("/sdp")))
        names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), 3u);
}

// Many files are written in windows, each brought to the disk before the
// next: one that cannot be written, past the first window, leaves no file of
// any window behind.
TEST_F(Files, ReplaceFilesOfManyLeavesNothingWhenALaterOneCannotBeWritten)
{
    ASSERT_TRUE(CFs::MkDir("/sdp"));
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 150; ++i)
        files.emplace_back("/sdp/f" + std::to_string(i), "content " + std::to_string(i));
    // Entry 140 of 150 comes late, so many files have been prepared by the time its missing
    // directory makes the call fail.
    files[140].first = "/sdp/later/f140"; // no such directory
    EXPECT_FALSE(CFs::ReplaceFiles(files));
    EXPECT_TRUE(fs::is_empty(root.Host("/sdp")));

    ASSERT_TRUE(CFs::MkDir("/sdp/later"));
    EXPECT_TRUE(CFs::ReplaceFiles(files));
    for (const auto& f : files)
        EXPECT_EQ(root.Read(f.first), f.second);
    size_t entries = 0;
    // Recursive because f140 lies one level deeper: 149 files in /sdp and one in /sdp/later make
    // 150.
    for (auto it = fs::recursive_directory_iterator(root.Host("/sdp")); it != fs::recursive_directory_iterator(); ++it)
        entries += it->is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, files.size());
}

// A host path (a file named on the command line) is written where it is,
// not below the system root.
TEST_F(Files, ReplaceHostFileTakesThePathAsItIs)
{
    // Beside the root and not in it, so the fixture's own directory does not contain it and the
    // test removes it at the end.
    const std::string outside = root.Dir() + "-host";
    ASSERT_TRUE(fs::create_directories(outside));
    EXPECT_TRUE(CFs::ReplaceHostFile(outside + "/port", "127.0.0.1:4810\n"));
    std::ifstream in(outside + "/port");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "127.0.0.1:4810");
    // Had the path been resolved below the root, the file would be here instead.
    EXPECT_FALSE(fs::exists(root.Host(outside + "/port")));
    fs::remove_all(outside);
}

TEST_F(Files, DirectoryListsFilesAndEntries)
{
    root.Write("/d/one", "1");
    root.Write("/d/two", "2");
    fs::create_directories(root.Host("/d/sub"));
    ASSERT_EQ(symlink(root.Host("/d/one").c_str(), root.Host("/d/file-link").c_str()), 0);
    ASSERT_EQ(symlink(root.Host("/d/sub").c_str(), root.Host("/d/dir-link").c_str()), 0);

    CDirectory dir;
    // An empty name means that there is nothing more, and a directory that was never opened gives
    // it at once. The loops below end on the same sign.
    EXPECT_EQ(dir.GetNextFile(), "");
    ASSERT_TRUE(dir.Open("/d"));
    std::set<std::string> files;
    for (std::string n = dir.GetNextFile(); !n.empty(); n = dir.GetNextFile())
        files.insert(n);
    // A link is judged by what it points to: the link to a file is listed and the link to a
    // directory is not.
    EXPECT_EQ(files, (std::set<std::string>{"one", "two", "file-link"}));

    // Opening again starts the listing from the beginning.
    ASSERT_TRUE(dir.Open("/d"));
    std::set<std::string> entries;
    for (std::string n = dir.GetNextEntry(); !n.empty(); n = dir.GetNextEntry())
        entries.insert(n);
    // GetNextEntry returns directories and links to them as well, but leaves out "." and "..".
    EXPECT_EQ(entries, (std::set<std::string>{"one", "two", "sub", "file-link", "dir-link"}));
    dir.Close();
    EXPECT_FALSE(dir.Open("/missing"));
}

TEST_F(Files, MappedMemAboveFourGiB)
{
    // A sparse file stands for a device whose window lies above 4 GiB.
    const uint64_t offset = (5ULL << 30) + 100; // not page aligned
    CFile f;
    ASSERT_TRUE(CFs::MkDir("/sim"));
    ASSERT_TRUE(f.Open("/sim/window", CFile::MODE_READ_WRITE_CREATE));
    // The file must reach past the window, since touching a mapped page beyond its end raises
    // SIGBUS. Extending it this way leaves a hole, so the 5 GiB need not be stored.
    ASSERT_EQ(ftruncate(f.GetFd(), static_cast<off_t>(offset + 8192)), 0);

    ZQ::CMappedMem mem;
    auto* p = static_cast<uint8_t*>(mem.MapFile(f, 64, offset));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem.GetAddress(), p);
    EXPECT_EQ(mem.GetSize(), 64u);
    EXPECT_TRUE(mem.IsMapped());
    std::memcpy(p, "window", 6);
    mem.Unmap();
    EXPECT_FALSE(mem.IsMapped());

    char back[6] = {};
    // Reads through the descriptor at the full offset, which proves that the write reached the
    // file itself at the right place and not a private copy.
    ASSERT_EQ(pread(f.GetFd(), back, sizeof(back), static_cast<off_t>(offset)), 6);
    EXPECT_EQ(std::string(back, 6), "window");

    CFile closed;
    // A closed file and a length of zero both give null instead of a mapping.
    EXPECT_EQ(mem.MapFile(closed, 64, 0), nullptr);
    EXPECT_EQ(mem.MapFile(f, 0, 0), nullptr);
}

TEST_F(Files, EnvBlockForms)
{
    // One line for each rule of the format. A line is split at its first "=", and blanks around
    // key and value are trimmed.
    root.Write("/etc/env", "# comment\n"
                           "\n"
                           "PLAIN=value\n"
                           "  SPACED  =  with spaces inside  \n"
                           "DQ=\"quoted value\"\n"
                           "SQ='single'\n"
                           "MIXED=\"not closed'\n"
                           "EMPTY=\n"
                           "EQ=a=b\n"
                           "CRLF=dos\r\n"
                           "   # indented comment=1\n"
                           "no separator here\n"
                           "=nokey\n"
                           "PLAIN=second\n");
    ZQ::CEnvBlock env;
    ASSERT_TRUE(env.LoadFile("/etc/env"));
    // The later PLAIN wins. Quotes are removed only as a matching pair, so MIXED keeps both of its
    // characters. The carriage return of a DOS line ending is not part of the value.
    const std::pair<const char*, const char*> values[] = {
        {"PLAIN", "second"}, {"SPACED", "with spaces inside"}, {"DQ", "quoted value"}, {"SQ", "single"},
        {"MIXED", "\"not closed'"}, {"EMPTY", ""}, {"EQ", "a=b"}, {"CRLF", "dos"},
    };
    for (const auto& v : values) {
        EXPECT_TRUE(env.HasKey(v.first)) << v.first;
        EXPECT_EQ(env.GetValue(v.first), v.second) << v.first;
    }
    // Taken as a setting, the indented comment would have produced this key; the line without a
    // key must not create an empty one either.
    EXPECT_FALSE(env.HasKey("# indented comment"));
    EXPECT_FALSE(env.HasKey(""));
    EXPECT_EQ(env.GetValue("MISSING", "def"), "def");

    EXPECT_FALSE(env.LoadFile("/etc/missing"));
    EXPECT_TRUE(env.HasKey("PLAIN")) << "a failed load keeps the block";
    // A successful load replaces the whole block and does not merge into it, so the earlier keys
    // are gone.
    env.LoadText("ONLY=1");
    EXPECT_FALSE(env.HasKey("PLAIN"));
    EXPECT_EQ(env.GetValue("ONLY"), "1");
}

} // namespace
