// Checking an uploaded update archive, deleting it, the digest list, the
// operation dispatch and progress.

#include "UpdateFixture.h"

#include "Base64.h"
#include "common/UrlFetch.h"
#include "UploadReceiver.h"
#include "zq/Fs.h"

#include <climits>
#include <fstream>

namespace {

using namespace UpdateTest;
using TestSupport::TarMember;
using TestSupport::UpdateImage;

class CheckTest : public UnitFixture {
protected:
    void SetUp() override
    {
        UnitFixture::SetUp();
        Start();
    }

    void ExpectRejected(const std::string& status, const std::string& what)
    {
        EXPECT_EQ(Read("updateFileStatus.0"), status) << what;
        EXPECT_EQ(Read("uploadFileStatus" + update->GetUploadRow().OidStr()), status) << what;
        EXPECT_EQ(Read("updateUploadVersion.0"), "none") << what;
        EXPECT_EQ(Read("updateUploadProduct.0"), "none") << what;
        EXPECT_EQ(Read("updateShutdownRequired.0"), "2") << what;
    }
};

TEST_F(CheckTest, PublishesTheInstalledImage)
{
    EXPECT_EQ(Read("updateCurrentVersion.0"), "1.0.0");
    EXPECT_EQ(Read("updateProductId.0"), "T-QRX-7");
    EXPECT_EQ(update->GetCurrentVersion(), "1.0.0");
}

TEST_F(CheckTest, AValidArchiveIsMovedToItsNameAndKept)
{
    Upload(UpdateImage());
    EXPECT_EQ(Read("updateFileStatus.0"), "1");
    EXPECT_EQ(Read("uploadFileStatus" + update->GetUploadRow().OidStr()), "1");
    EXPECT_EQ(Read("updateUploadVersion.0"), "2.0.0");
    EXPECT_EQ(Read("updateUploadProduct.0"), "T-QRX-7");
    EXPECT_TRUE(root.Exists("/mnt/upload/fw.tar"));
    EXPECT_FALSE(root.Exists("/mnt/upload/.part-test"));
    EXPECT_TRUE(log.Contains("ValidateUpdateFile(): Update file is valid."));

    // The installed version again is valid too; the next check replaces the file.
    UpdateImage same;
    same.version = "1.0.0";
    same.directory = "image-a";
    Upload(same, "same.tar");
    EXPECT_EQ(Read("updateFileStatus.0"), "1");
    EXPECT_EQ(Read("updateUploadVersion.0"), "1.0.0");
}

TEST_F(CheckTest, InvalidArchivesAreRejectedAndDeleted)
{
    CImageUpdate::Limits_t limits;
    limits.archive = 1 << 20;
    limits.member = 4 << 20;
    limits.unpacked = 6 << 20;
    update->SetLimits(limits);
    struct Case {
        const char* what;
        std::function<void(const std::string& hostPath)> make;
        const char* status;
        const char* message;
    };
    auto archive = [](std::function<void(UpdateImage&)> change) {
        return [change](const std::string& path) {
            UpdateImage image;
            change(image);
            TestSupport::WriteUpdateArchive(path, image);
        };
    };
    auto hostile = [](std::vector<TarMember> members) {
        return [members](const std::string& path) {
            std::vector<TarMember> all{{"file", "version", "version=2\nproductId=T-QRX-7\nquorlinDir=image-b\n"}};
            all.insert(all.end(), members.begin(), members.end());
            TestSupport::WriteTar(path, all, false);
        };
    };
    auto only = [](std::vector<TarMember> members, bool gzip) {
        return [members, gzip](const std::string& path) { TestSupport::WriteTar(path, members, gzip); };
    };
    const std::string version = "version=2\nproductId=T-QRX-7\nquorlinDir=image-b\n";
    const Case cases[] = {
        {"another product", archive([](UpdateImage& i) { i.productId = "T-QTX-7"; }), "4", "product IDs don't match"},
        {"product differing in case", archive([](UpdateImage& i) { i.productId = "t-qrx-7"; }), "4",
         "(t-qrx-7 != T-QRX-7)"},
        {"no version member", archive([](UpdateImage& i) { i.versionMember = false; }), "5", "Version file not found."},
        {"empty version", archive([](UpdateImage& i) { i.versionText = "version=\nproductId=T-QRX-7\n"; }), "5",
         "Update version not found."},
        {"empty product", archive([](UpdateImage& i) { i.versionText = "version=2\nproductId=\nquorlinDir=b\n"; }),
         "5", "Update product ID not found."},
        {"not a tar", [](const std::string& path) { std::ofstream(path) << "version=2\nproductId=T-QRX-7\n"; }, "5",
         "Failed tarball IsFileOk() check."},
        {"image directory ..", archive([](UpdateImage& i) { i.versionText = "version=2\nproductId=T-QRX-7\nquorlinDir=..\n"; }),
         "5", "no plain directory name"},
        {"image directory a;b", archive([](UpdateImage& i) { i.versionText = "version=2\nproductId=T-QRX-7\nquorlinDir=a;b\n"; }),
         "5", "no plain directory name"},
        {"image directory a/b", archive([](UpdateImage& i) { i.versionText = "version=2\nproductId=T-QRX-7\nquorlinDir=a/b\n"; }),
         "5", "no plain directory name"},
        {"no image directory", archive([](UpdateImage& i) { i.versionText = "version=2\nproductId=T-QRX-7\n"; }), "5",
         "no plain directory name"},
        {"symbolic link member", hostile({{"symlink", "update.sh", "/etc/passwd"}}), "5", "no plain file"},
        {"hard link member", hostile({{"hardlink", "image-b.tgz", "version"}}), "5", "no plain file"},
        {"parent directory member", hostile({{"file", "../escape", "x"}}), "5", "no plain file"},
        {"absolute member", hostile({{"file", "/etc/escape", "x"}}), "5", "no plain file"},
        {"sparse version member of 10 GiB", only({{"sparse", "version", version}}, false), "5", "Failed tarball"},
        {"small sparse version member", only({{"sparse:8192", "version", version}}, false), "5", "is sparse"},
        {"sparse member", hostile({{"sparse:8192", "update.sh", "exit 0\n"}}), "5", "is sparse"},
        {"8 MiB of zeros as version", only({{"zeros", "version", "8388608"}}, true), "5", "Failed tarball"},
        {"3 MiB of zeros as version", only({{"zeros", "version", "3145728"}}, true), "5", "Version file larger than"},
        {"unpacks beyond the bounds", only({{"file", "version", version}, {"zeros", "image-b.tgz", "8388608"}}, true),
         "5", "Failed tarball"},
        {"larger than an archive may be", only({{"file", "version", version}, {"zeros", "pad", "1572864"}}, false),
         "5", "larger than 1048576 bytes"},
        {"two version members", hostile({{"file", "./version", "version=3\nproductId=T-QRX-7\nquorlinDir=c\n"}}),
         "5", "two members of one name"},
    };
    for (const auto& c : cases) {
        log.Clear();
        c.make(root.Host("/mnt/upload/.part-test"));
        Notify("/mnt/upload/.part-test", "fw.tar");
        ExpectRejected(c.status, c.what);
        EXPECT_TRUE(log.Contains(c.message)) << c.what;
        EXPECT_FALSE(root.Exists("/mnt/upload/fw.tar")) << c.what;
        EXPECT_FALSE(root.Exists("/escape")) << c.what;
    }
}

// A file outside the upload directory is never touched; a file of the
// upload directory under a name that is refused is deleted: nobody else
// takes it.
TEST_F(CheckTest, RefusedUploadsAreDeletedAndNothingOutsideIsTouched)
{
    root.Write("/etc/secret", "secret");
    fs::create_directories(root.Host("/mnt/upload/sub"));
    root.Write("/mnt/upload/sub/x.tar", "nested");
    fs::create_symlink(root.Host("/etc/secret"), root.Host("/mnt/upload/link.tar"));
    const struct {
        const char* path;
        const char* name;
        bool deleted;
    } cases[] = {
        {"/etc/secret", "fw.tar", false},
        {"/mnt/upload/../../etc/secret", "fw.tar", false},
        {"/mnt/upload/link.tar", "fw.tar", false},
        {"/mnt/upload/sub/x.tar", "fw.tar", false},
        {"/mnt/upload/sub", "fw.tar", false},
        {"secret", "fw.tar", false},
        {"/mnt/upload/refused.tar", "../../etc/secret", true},
        {"/mnt/upload/refused.tar", "sub/fw.tar", true},
        {"/mnt/upload/refused.tar", "..", true},
        {"/mnt/upload/refused.tar", "", true},
        {"/mnt/upload/refused.tar", ".part-1-2", true},
    };
    for (const auto& c : cases) {
        log.Clear();
        root.Write("/mnt/upload/refused.tar", "a refused upload");
        Notify(c.path, c.name);
        ExpectRejected("5", std::string(c.path) + " " + c.name);
        EXPECT_EQ(root.Read("/etc/secret"), "secret") << c.path;
        EXPECT_TRUE(fs::is_symlink(root.Host("/mnt/upload/link.tar"))) << c.path;
        EXPECT_EQ(root.Read("/mnt/upload/sub/x.tar"), "nested") << c.path;
        EXPECT_EQ(root.Exists("/mnt/upload/refused.tar"), !c.deleted) << c.path << " " << c.name;
        EXPECT_TRUE(log.Contains("CheckFile()")) << c.path;
    }

    // A backslash is an ordinary character of a board path's file name.
    TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/a\\b.tar"), UpdateImage());
    Notify("/mnt/upload/a\\b.tar", "a\\b.tar");
    EXPECT_EQ(Read("updateFileStatus.0"), "1");
    EXPECT_FALSE(root.Exists("/mnt/upload/a\\b.tar"));
    EXPECT_TRUE(root.Exists("/mnt/upload/acb.tar"));
}

// Uploads through the framework's receiver, one right after the other:
// each file is checked (the change names it), each replaces the one before,
// and nothing is left behind.
TEST_F(CheckTest, UploadsThatFollowEachOtherAreEachChecked)
{
    TRM::CUploadReceiver receiver(**engine, "test");
    const std::vector<std::string> names{"a.tar", "b.tar", "c.tar"};
    for (size_t i = 0; i < names.size(); ++i) {
        UpdateImage image;
        image.version = "2.0." + std::to_string(i);
        TestSupport::WriteUpdateArchive(root.Host("/local.tar"), image);
        TRM::CParam chunk;
        chunk["row"] = update->GetUploadRow().OidStr();
        chunk["name"] = names[i];
        chunk["offset"] = TRM::CParam(static_cast<int64_t>(0));
        chunk["data"] = TRM::Base64::Encode(root.Read("/local.tar"));
        chunk["last"] = TRM::CParam(true);
        ASSERT_TRUE(receiver.Chunk("tester", chunk)) << names[i];
    }
    WaitForChecks();
    EXPECT_EQ(log.Count("Update file is valid."), names.size());
    EXPECT_EQ(Read("updateUploadVersion.0"), "2.0.2");
    EXPECT_EQ(Names("/mnt/upload"), (std::set<std::string>{"c.tar"}));
}

// The check runs beside the engine: a transaction is answered while an
// archive that takes a while to read is still being checked.
TEST_F(CheckTest, TheCheckDoesNotHoldUpTheEngine)
{
    TestSupport::WriteTar(root.Host("/mnt/upload/.part-test"),
                          {{"file", "version", "version=2\nproductId=T-QRX-7\nquorlinDir=image-b\n"},
                           {"zeros", "image-b.tgz", std::to_string(128 << 20)}},
                          true);
    Follower status(**engine, "updateFileStatus");
    const TRM::COid row = update->GetUploadRow();
    (*engine)->UpdateVar("uploadFilePath", row, "/mnt/upload/.part-test");
    (*engine)->UpdateVar("uploadFileName", row, "fw.tar");
    (*engine)->UpdateVar("uploadProcessFile", row, "1");
    EXPECT_TRUE(WaitFor([&] { return update->CheckPending(); }));
    ASSERT_TRUE(Set("updateRebootUnit", "1"));
    EXPECT_TRUE(status.Values().empty()) << "the transaction was answered before the check ended";
    WaitForChecks();
    EXPECT_EQ(status.Values(), (std::vector<std::string>{"1"}));
}

TEST_F(CheckTest, OnlyAOneOnTheComponentsRowStartsACheck)
{
    TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/fw.tar"), UpdateImage());
    const TRM::COid row = update->GetUploadRow();
    (*engine)->UpdateVar("uploadFilePath", row, "/mnt/upload/fw.tar");
    (*engine)->UpdateVar("uploadFileName", row, "fw.tar");
    for (const char* value : {"true", "01", "2", "0"})
        (*engine)->UpdateVar("uploadProcessFile", row, value);
    const TRM::COid otherRow = TRM::COid::Str2Oid("Edid", false);
    (*engine)->InsertRow("Upload", TRM::COid(0), otherRow);
    (*engine)->UpdateVar("uploadProcessFile", otherRow, "1");
    WaitForChecks();
    EXPECT_EQ(Read("updateUploadVersion.0"), "none");
    EXPECT_FALSE(log.Contains("ValidateUpdateFile"));

    (*engine)->UpdateVar("uploadProcessFile", row, "1");
    WaitForChecks();
    EXPECT_EQ(Read("updateFileStatus.0"), "1");
}

TEST_F(CheckTest, CheckAndDeleteOperations)
{
    Upload(UpdateImage());
    ASSERT_EQ(Read("updateFileStatus.0"), "1");
    // A check by operation takes the file named on the row; the file of the
    // earlier check is replaced.
    root.Write("/mnt/upload/other.bin", "not an update");
    TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/next.tar"), UpdateImage());
    const TRM::COid row = update->GetUploadRow();
    (*engine)->UpdateVar("uploadFilePath", row, "/mnt/upload/next.tar");
    (*engine)->UpdateVar("uploadFileName", row, "renamed.tar");
    ASSERT_TRUE(Set("updateCheckFile", "1"));
    WaitForChecks();
    EXPECT_TRUE(root.Exists("/mnt/upload/renamed.tar"));
    EXPECT_FALSE(root.Exists("/mnt/upload/fw.tar"));
    EXPECT_EQ(Read("updateFileStatus.0"), "1");

    ASSERT_TRUE(Set("updateDeleteFile", "0"));
    EXPECT_FALSE(root.Exists("/mnt/upload/renamed.tar"));
    EXPECT_TRUE(root.Exists("/mnt/upload/other.bin")) << "only the update file goes";
    ExpectRejected("2", "deleted");
}

TEST_F(CheckTest, DigestLists)
{
    root.Write("/img/a/file", "hello\n"); // md5 b1946ac92492d2347c6235b4d2611184
    root.Write("/img/a/other", "");       // md5 d41d8cd98f00b204e9800998ecf8427e
    const std::string file = "b1946ac92492d2347c6235b4d2611184 a/file\n";
    const std::string other = "d41d8cd98f00b204e9800998ecf8427e a/other\n";
    const struct {
        const char* what;
        std::string list;
        bool valid;
    } cases[] = {
        {"both files", file + other, true},
        {"upper case, tab and spaces", "B1946AC92492D2347C6235B4D2611184\ta/file\nd41d8cd98f00b204e9800998ecf8427e   a/other", true},
        {"blank lines", "\n" + file + "  \n\n" + other + "\n", true},
        {"empty list", "", false},
        {"one of two files", file, false},
        {"one-field line", file + other + "lonely\n", false},
        {"three fields", file + "d41d8cd98f00b204e9800998ecf8427e a/other extra\n", false},
        {"a byte differs", "b1946ac92492d2347c6235b4d2611185 a/file\n" + other, false},
        {"33 digits", "b1946ac92492d2347c6235b4d26111840 a/file\n" + other, false},
        {"short digest", "b1946ac9 a/file\n" + other, false},
        {"no hexadecimal digits", "x1946ac92492d2347c6235b4d2611184 a/file\n" + other, false},
        {"missing file", file + other + "d41d8cd98f00b204e9800998ecf8427e a/none\n", false},
        {"leaves the tree", file + other + "b1946ac92492d2347c6235b4d2611184 ../img/a/file\n", false},
        {"absolute name", file + other + "b1946ac92492d2347c6235b4d2611184 /img/a/file\n", false},
    };
    for (const auto& c : cases) {
        root.Write("/img/md5s", c.list);
        EXPECT_EQ(update->ValidateMd5sFile("/img/md5s", "/img/", {"a/file", "a/other"}), c.valid) << c.what;
    }
    EXPECT_FALSE(update->ValidateMd5sFile("/img/none", "/img/", {}));
    root.Write("/img/md5s", file + "d41d8cd98f00b204e9800998ecf8427e a/none\n");
    EXPECT_FALSE(update->ValidateMd5sFile("/img/md5s", "/img/", {}));
    EXPECT_TRUE(log.Contains("ValidateMd5sFile(): The file[/img/a/none] md5 verify failed."));

    std::vector<unsigned char> digest{1, 2};
    EXPECT_FALSE(CImageUpdate::GetMd5Value("/img/none", digest));
    EXPECT_EQ(digest, (std::vector<unsigned char>{1, 2}));
    ASSERT_TRUE(CImageUpdate::GetMd5Value("/img/a/other", digest));
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest[0], 0xd4);
}

TEST(UpdateNames, PathsAndDirectoryNames)
{
    EXPECT_EQ(CImageUpdate::GetContainingDirectory("/mnt/upload/x.tar"), "/mnt/upload/");
    EXPECT_EQ(CImageUpdate::GetContainingDirectory("/mnt/upload/a\\b.tar"), "/mnt/upload/") << "board paths split at '/'";
    EXPECT_EQ(CImageUpdate::GetContainingDirectory("x.tar"), "");
    for (const char* name : {"image-b", "img_2.0", "A9", "..."})
        EXPECT_TRUE(CImageUpdate::IsPlainDirName(name)) << name;
    for (const char* name : {"", ".", "..", "a/b", "a;b", "a b", "$(x)", "a\\b"})
        EXPECT_FALSE(CImageUpdate::IsPlainDirName(name)) << name;
}

TEST_F(CheckTest, OperationDispatch)
{
    TRM::CTxnS txn;
    TRM::COpS unknown("updateProgress", TRM::COid(0), "5");
    update->ExecuteOp(unknown, txn, **engine);
    EXPECT_FALSE(unknown.IsExecuted());
    EXPECT_TRUE(log.Contains("ExecuteOp() No handler registered for op. updateProgress"));

    for (const char* value : {"0", "3", "x"}) {
        TRM::COpS start("updateStart", TRM::COid(0), value);
        update->ExecuteOp(start, txn, **engine);
        EXPECT_TRUE(start.IsExecuted());
    }
    EXPECT_EQ(log.Count("UpdateStart(): Unknown enum value"), 3u);
    EXPECT_EQ(Read("updateStage.0"), "") << "no installation started";
}

// Progress is published only when it changes, in 64-bit arithmetic.
class ProgressProbe : public QuorlinUpdate {
public:
    using QuorlinUpdate::QuorlinUpdate;
    void SetStage(uint32_t stage) { m_Stage = stage; }
};

TEST_F(CheckTest, ProgressIsPublishedWhenItChanges)
{
    update.reset();
    ProgressProbe probe(**engine);
    Follower progress(**engine, "updateProgress");
    Follower stage(**engine, "updateStage");
    probe.Progress(20, 100);
    probe.SetStage(CUpdate::UPDATE_STAGE_UNPACKING);
    probe.Progress(20, 100);
    probe.Progress(50000000u, 100000000u); // 32-bit arithmetic would give 7
    probe.Progress(UINT_MAX, UINT_MAX);
    probe.Progress(1, 0);
    EXPECT_EQ(progress.Values(), (std::vector<std::string>{"20", "50", "100", "0"}));
    EXPECT_EQ(stage.Values(), (std::vector<std::string>{"1"}));
}

TEST(RemotePaths, SourcesAndFileName)
{
    const struct {
        const char* path;
        const char* file;
        std::vector<std::string> urls;
    } cases[] = {
        {"ftp://{a.example,b.example}/fw/fw.tar", "fw.tar", {"ftp://a.example/fw/fw.tar", "ftp://b.example/fw/fw.tar"}},
        {"http://{a,,b}/x.tar", "x.tar", {"http://a/x.tar", "http://b/x.tar"}},
        {"http://h/fw_{1,2}.tar", "fw_{1,2}.tar", {"http://h/fw_1.tar", "http://h/fw_2.tar"}},
        {"http://h/fw.tar", "fw.tar", {"http://h/fw.tar"}},
        {"http://h/{a,b", "{a,b", {"http://h/a", "http://h/b"}},
        {"", "", {}},
        {"http://h/{}/x", "x", {}},
    };
    for (const auto& c : cases) {
        const auto sources = UrlFetch::ParseRemotePath(c.path);
        EXPECT_EQ(sources.fileName, c.file) << c.path;
        EXPECT_EQ(sources.urls, c.urls) << c.path;
        EXPECT_EQ(sources.alternatives, c.urls.size()) << c.path;
    }
    // Beyond the maximum the alternatives are counted, not made: each would
    // repeat the whole path.
    std::string many = "http://" + std::string(100000, 'h') + "/{a";
    for (int i = 0; i < 100000; ++i)
        many += ",a";
    const auto refused = UrlFetch::ParseRemotePath(many + "}/fw.tar", 8);
    EXPECT_EQ(refused.alternatives, 100001u);
    EXPECT_TRUE(refused.urls.empty());
    EXPECT_EQ(UrlFetch::ParseRemotePath("http://h/{a,b}/x", 2).urls.size(), 2u);
}

} // namespace
