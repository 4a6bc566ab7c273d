// Fetching an archive from HTTP sources on this machine (python3's
// http.server on a free loopback port, serving a temporary directory).

#include "HttpServer.h"
#include "SilentListener.h"
#include "UpdateFixture.h"

#include "common/UrlFetch.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace UpdateTest;
using TestSupport::HttpServer;
using TestSupport::UpdateImage;

class FetchTest : public UnitFixture {
protected:
    void SetUp() override
    {
        UnitFixture::SetUp();
        ASSERT_TRUE(http.IsRunning());
        Start();
    }

    std::string Status() { return Read("updateFileStatus.0"); }

    HttpServer http;
    TestSupport::LogCapture everything{"", true};
    TestSupport::LogCapture installer{"QuorlinUpdate", true};
};

TEST_F(FetchTest, TheFirstSourceThatSucceedsIsCheckedInstalledAndRebootsTheUnit)
{
    TestSupport::WriteUpdateArchive(http.File("good/fw.tar"), UpdateImage());
    ASSERT_TRUE(Set("updateRemoteFtpPath", http.Base() + "{missing,good,,gone}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return Recorded("reboot.sh") == 1; }, 60000)) << Status();

    EXPECT_EQ(Status(), "1");
    EXPECT_EQ(Read("updateCompletionCode.0"), "1");
    EXPECT_EQ(ActiveLink(), "image-b");
    EXPECT_EQ(log.Count("Update file is valid."), 1u);
    EXPECT_EQ(installer.Count("UpdateUnit()"), 1u);
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 2u);
    EXPECT_FALSE(log.Contains("every source failed"));
    const TRM::COid row = update->GetUploadRow();
    EXPECT_EQ(Read("uploadFilePath" + row.OidStr()), "/mnt/upload/fw.tar");
    EXPECT_EQ(Read("uploadFileName" + row.OidStr()), "fw.tar");
    EXPECT_EQ(Names("/mnt/upload"), (std::set<std::string>{"fw.tar"})) << "no download left behind";
    EXPECT_EQ(Sys::CommandRunner::Journal().back(), Sys::Argv{"/usr/sbin/reboot.sh"});
}

TEST_F(FetchTest, EverySourceFailingGivesStatusThreeOnce)
{
    Follower status(**engine, "updateFileStatus");
    ASSERT_TRUE(Set("updateRemoteFtpPath", "http://user:secret@127.0.0.1:" + http.Base().substr(17) +
                                               "{a,b,c,d}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return log.Count("Get the remote ftp file failed.") == 4; }));
    ASSERT_TRUE(WaitFor([&] { return Status() == "3"; }));
    update.reset(); // every download has ended
    EXPECT_EQ(status.Values(), (std::vector<std::string>{"0", "3"}));
    EXPECT_EQ(log.Count("RemoteUpdate(): every source failed."), 1u);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
    for (const auto& line : everything.Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(everything.Contains("fetch http://127.0.0.1:")) << "the sources are logged without the user";
}

TEST_F(FetchTest, SourcesAreNeverRunAndOnlyHttpHttpsAndFtpAreFetched)
{
    const std::string marker = root.Host("/marker");
    const std::string path = "{" + http.Base() + "$(touch " + marker + ")," + "file:///etc/passwd," +
                             "gopher://127.0.0.1/x,`touch " + marker + "`}/fw.tar";
    ASSERT_TRUE(Set("updateRemoteFtpPath", path));
    ASSERT_TRUE(WaitFor([&] { return Status() == "3"; }));
    update.reset();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());
    EXPECT_EQ(log.Count("only http, https and ftp sources are fetched"), 3u);
    EXPECT_TRUE(Names("/mnt/upload").empty());
}

TEST_F(FetchTest, AnInvalidDownloadIsDeletedAndNotInstalled)
{
    std::ofstream(http.File("x/fw.tar")) << "not an archive";
    ASSERT_TRUE(Set("updateRemoteFtpPath", http.Base() + "{x}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return Status() == "5"; }));
    update.reset();
    EXPECT_TRUE(Names("/mnt/upload").empty());
    EXPECT_EQ(installer.Count("UpdateUnit()"), 0u);
    EXPECT_TRUE(Sys::CommandRunner::Journal().empty());

    // An empty remote path starts nothing.
    Start();
    ASSERT_TRUE(Set("updateRemoteFtpPath", ""));
    ASSERT_TRUE(WaitFor([&] { return Status() == "0"; }));
}

TEST_F(FetchTest, TheComponentEndsWhileADownloadHangs)
{
    // A server that takes connections and never answers.
    const TestSupport::SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";

    ASSERT_TRUE(Set("updateRemoteFtpPath", base + "{a,b}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return everything.Count("fetch http://127.0.0.1") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    update.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(Names("/mnt/upload").empty());
}

// A few sources at most, a few downloads at once, each of bounded size.
TEST_F(FetchTest, SourcesDownloadsAndSizesAreBounded)
{
    CImageUpdate::Limits_t limits;
    limits.sources = 3;
    limits.downloads = 1;
    limits.archive = 1000;
    update->SetLimits(limits);
    Follower status(**engine, "updateFileStatus");

    ASSERT_TRUE(Set("updateRemoteFtpPath", http.Base() + "{a,b,c,d}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return status.Values() == std::vector<std::string>{"0", "3"}; }));
    EXPECT_TRUE(log.Contains("names 4 sources; at most 3 are fetched"));
    EXPECT_EQ(everything.Count("fetch http://"), 0u);

    std::ofstream(http.File("big/fw.tar")) << std::string(5000, 'x');
    ASSERT_TRUE(Set("updateRemoteFtpPath", http.Base() + "{big}/fw.tar"));
    ASSERT_TRUE(WaitFor([&] { return status.Values().size() == 4; }));
    EXPECT_EQ(Status(), "3");
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 1u);
    EXPECT_TRUE(Names("/mnt/upload").empty()) << "nothing of the refused download is left";

    // One download at a time: a second source finds no free place.
    const TestSupport::SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    ASSERT_TRUE(Set("updateRemoteFtpPath", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/{a,b}/fw.tar"));
    const std::string fetch = "fetch http://127.0.0.1:" + std::to_string(silent.Port());
    ASSERT_TRUE(WaitFor([&] { return log.Contains("1 downloads run already") && everything.Contains(fetch); }));
    EXPECT_EQ(everything.Count(fetch), 1u);
    update.reset();
    EXPECT_TRUE(Names("/mnt/upload").empty());
}

TEST(UrlFetchNames, SchemesAndRedaction)
{
    for (const char* url : {"http://h/x", "HTTPS://h/x", "ftp://u:p@h/x"})
        EXPECT_TRUE(UrlFetch::IsAllowedUrl(url)) << url;
    for (const char* url : {"file:///etc/passwd", "gopher://h/", "h/x", "$(reboot)", "ftps://h/x", ""})
        EXPECT_FALSE(UrlFetch::IsAllowedUrl(url)) << url;
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host:8080/a@b?c", "http://host:8080/a@b?c"},
        {"ftp://anonymous@h", "ftp://h"},
        {"http://h/path", "http://h/path"},
        {"{http://u:p@a,ftp://v:q@b}/fw.tar", "{http://a,ftp://b}/fw.tar"},
        {"http://u:p@{a,b}/fw.tar", "http://{a,b}/fw.tar"},
        {"no url", "no url"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlFetch::Redact(c.first), c.second) << c.first;
}

} // namespace
