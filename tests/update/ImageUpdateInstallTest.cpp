// Installing a checked archive below a temporary root, and the power actions.

#include "UpdateFixture.h"

#include <condition_variable>
#include <cstring>

namespace {

using namespace UpdateTest;
using TestSupport::UpdateImage;

// Uploads update archives to a unit below a temporary root, installs them and checks the
// completion code, the "active" link, the names in /rfs, leftover staging and the recorded
// commands. Upload() writes the archive, notifies the component and waits for its check; Install()
// then sets updateStart, waits for stage 3 and the end of the update thread's pass, and returns
// the completion code. Failure tables go through ExpectFailures(), whose cases share one running
// unit, so each must leave image-a as it found it. Tests needing another installed image call
// TearDown(), change the files and call Start() again, because the component is built on what it
// finds there.
class InstallTest : public UnitFixture {
protected:
    void SetUp() override
    {
        UnitFixture::SetUp();
        // Start() comes after the image tree is written and before unitMode is set, since it
        // creates both the component and the "Unit" group. The saved Unit.0 keeps "1" while the
        // engine now holds "2", and later checks rely on that difference.
        Start();
        (*engine)->UpdateVar("unitMode", TRM::COid(0), "2");
    }

    // The installed image is untouched and active.
    void ExpectInstalledImageKept(const std::string& what)
    {
        EXPECT_EQ(ActiveLink(), "image-a") << what;
        EXPECT_EQ(root.Read("/rfs/image-a/etc/version"), INSTALLED_VERSION) << what;
        // Compares with the text the fixture wrote, so a configuration moved away by a test has to
        // be back in place before this runs.
        EXPECT_EQ(root.Read("/rfs/image-a/var/config/save/Unit.0"), "{\"unitMode\": \"1\"}") << what;
        // The whole set is compared, so a half-installed image-b, a backup or a hidden staging
        // directory in /rfs fails here too.
        EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-a"})) << what;
    }

    void ExpectNoStagingLeft(const std::string& what)
    {
        // Names() gives an empty set for a directory that cannot be read, so a root without /tmp
        // passes.
        for (const auto& name : Names("/tmp"))
            EXPECT_EQ(name.find("qrl-update-"), std::string::npos) << what;
        // Staging in /rfs has a name starting with a dot, such as .update-a1B2c3, so no dot name
        // may remain.
        for (const auto& name : Names("/rfs"))
            EXPECT_NE(name[0], '.') << what;
    }

    // One row of a failure table: archive alters the default image before it is written, before
    // runs between the accepted check and the installation, and code is the expected
    // updateCompletionCode.
    struct Case {
        const char* what;
        std::function<void(UpdateImage&)> archive;
        std::function<void()> before;
        const char* code;
    };
    // N is deduced from the array, so rows can be added without a count. A failed ASSERT leaves
    // this helper and skips the remaining rows.
    template <size_t N>
    void ExpectFailures(const Case (&cases)[N])
    {
        for (const auto& c : cases) {
            UpdateImage image;
            c.archive(image);
            Upload(image);
            // The upload check must accept the archive; otherwise the failure would not come from
            // the installation, which is what the row is about.
            ASSERT_EQ(Read("updateFileStatus.0"), "1") << c.what;
            c.before();
            // Events add up over the rows in one engine, so the count is compared with the one
            // just before this installation: exactly one more.
            const size_t events = FailureEvents();
            EXPECT_EQ(Install(), c.code) << c.what;
            EXPECT_EQ(FailureEvents(), events + 1) << c.what;
            // A member image-b/../../escape unpacked directly in /rfs would end up here. Unpacked
            // in a directory one level below /rfs it would become /rfs/escape, which the
            // comparison of names catches.
            EXPECT_FALSE(root.Exists("/escape")) << c.what;
            // Undoes the rows that moved the configuration away. It must happen before the next
            // check, which reads Unit.0, and before the next row, which needs a complete image-a.
            if (fs::exists(root.Host("/kept-config")))
                fs::rename(root.Host("/kept-config"), root.Host("/rfs/image-a/var/config"));
            ExpectInstalledImageKept(c.what);
            ExpectNoStagingLeft(c.what);
            // The journal is not cleared between rows, so zero means that no script has run in
            // this row or an earlier one.
            EXPECT_EQ(Recorded("update.sh"), 0u) << c.what;
        }
    }

    size_t FailureEvents()
    {
        const TRM::CParam events = (*engine)->GetSysEvents();
        size_t n = 0;
        for (size_t i = 0; i < events.Length(); ++i)
            if (events[i]["name"].ToString("") == "updateUpdateFailed")
                ++n;
        return n;
    }
};

TEST_F(InstallTest, ANewVersionBecomesTheActiveImage)
{
    UpdateImage image;
    image.files["etc/extra"] = "new";
    Upload(image);
    ASSERT_EQ(Read("updateFileStatus.0"), "1");
    // Both followers are created before Install(), so that the first values of the run are
    // recorded as well.
    Follower progress(**engine, "updateProgress");
    Follower stage(**engine, "updateStage");

    EXPECT_EQ(Install(), "1");
    EXPECT_EQ(ActiveLink(), "image-b");
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-b"})) << "old image and digest list removed";
    EXPECT_EQ(root.Read("/rfs/active/etc/extra"), "new");
    EXPECT_EQ(root.Read("/rfs/image-b/var/config/save/Unit.0"), "{\"unitMode\": \"1\"}") << "configuration copied";
    // The copied Unit.0 still says "1", but SetUp() gave the engine unitMode "2", and the transmit
    // file is expected.
    EXPECT_EQ(fs::read_symlink(root.Host("/rfs/image-b/boot/system.bit")), "lite_transmit.bit")
        << "the unit mode is applied to the new image";
    EXPECT_EQ(progress.Values(), (std::vector<std::string>{"20", "40", "80", "100"}));
    // Stage 3 is the last value and the one Install() waits for.
    EXPECT_EQ(stage.Values(), (std::vector<std::string>{"0", "1", "3"}));
    EXPECT_EQ(FailureEvents(), 0u);
    ExpectNoStagingLeft("new version");

    // The archive's script is handed to the command runner (recorded on the
    // simulated board), then sync.
    const auto journal = Sys::CommandRunner::Journal();
    // Stops the test before size() - 2 can wrap around on a shorter journal.
    ASSERT_GE(journal.size(), 2u);
    const auto& script = journal[journal.size() - 2];
    // A single element means the script is started without arguments.
    ASSERT_EQ(script.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test: the script runs
    // from the staging directory in /tmp.
    EXPECT_EQ(script[0].rfind("/tmp/qrl-update-", 0), 0u) << script[0];
    // "/update.sh" has 10 characters, hence the last 10 of the path.
    EXPECT_EQ(script[0].substr(script[0].size() - 10), "/update.sh");
    EXPECT_EQ(journal.back(), Sys::Argv{"sync"});
    EXPECT_TRUE(root.Exists("/mnt/upload/fw.tar")) << "the update file stays";
}

TEST_F(InstallTest, StartValueTwoInstallsAsOneDoes)
{
    Upload(UpdateImage());
    EXPECT_EQ(Install("2"), "1");
    EXPECT_EQ(ActiveLink(), "image-b");
    EXPECT_EQ(Read("updateCurrentVersion.0"), "2.0.0");
}

TEST_F(InstallTest, WithoutAScriptNoneRuns)
{
    UpdateImage image;
    image.script = false;
    Upload(image);
    EXPECT_EQ(Install(), "1");
    EXPECT_EQ(Recorded("update.sh"), 0u);
    // Setting unitMode in SetUp() has already caused one sync, and the journal was last cleared
    // before that, so one installation brings the count to 2.
    EXPECT_EQ(Recorded("sync"), 2u) << "the unit mode's and the installation's";
}

TEST_F(InstallTest, TheSameVersionReplacesTheImageThroughABackup)
{
    UpdateImage image;
    // Version and directory both equal those installed. A different version in the directory
    // image-a is refused with code 2, as the failure table shows.
    image.version = "1.0.0";
    image.directory = "image-a";
    image.files["etc/fixed"] = "reinstalled";
    Upload(image);
    EXPECT_EQ(Install(), "1");
    EXPECT_EQ(ActiveLink(), "image-a");
    // The new image needs the name the old one occupies, so the old one is moved aside first;
    // neither the backup nor its name may stay behind.
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-a"})) << "the backup is removed";
    EXPECT_EQ(root.Read("/rfs/image-a/etc/fixed"), "reinstalled");
    EXPECT_EQ(root.Read("/rfs/image-a/var/config/save/Unit.0"), "{\"unitMode\": \"1\"}");
    ExpectNoStagingLeft("same version");
}

TEST_F(InstallTest, FailuresKeepTheInstalledImageActive)
{
    auto none = [] {};
    // Code 4 stands for digest failures here, 7 for a missing configuration and 2 for an archive
    // whose image is absent or has members or a directory that are not accepted.
    const Case cases[] = {
        {"digest mismatch", [](UpdateImage& i) { i.digestMismatch = true; }, none, "4"},
        {"same version, digest mismatch",
         [](UpdateImage& i) {
             // A reinstallation replaces the very directory that is active, so this row checks
             // that image-a is still there, with its old content, after the failure.
             i.version = "1.0.0";
             i.directory = "image-a";
             i.digestMismatch = true;
         },
         none, "4"},
        {"no configuration to copy", [](UpdateImage&) {},
         [&] { fs::rename(root.Host("/rfs/image-a/var/config"), root.Host("/kept-config")); }, "7"},
        {"same version, no configuration",
         [](UpdateImage& i) {
             // The configuration is missing from the image being replaced, so there is nothing to
             // carry over; ExpectFailures() puts it back afterwards.
             i.version = "1.0.0";
             i.directory = "image-a";
         },
         [&] { fs::rename(root.Host("/rfs/image-a/var/config"), root.Host("/kept-config")); }, "7"},
        {"no image archive", [](UpdateImage& i) { i.imageArchive = false; }, none, "2"},
        {"link in the image",
         [](UpdateImage& i) { i.imageExtras.push_back({"symlink", "image-b/etc/passwd", "/etc/passwd"}); }, none, "2"},
        {"image member outside the tree",
         [](UpdateImage& i) { i.imageExtras.push_back({"file", "image-b/../../escape", "x"}); }, none, "2"},
        {"image member beside the image",
         [](UpdateImage& i) { i.imageExtras.push_back({"file", "image-a/etc/version", "x"}); }, none, "2"},
        {"new version in the installed directory", [](UpdateImage& i) { i.directory = "image-a"; }, none, "2"},
    };
    ExpectFailures(cases);
}

// Hostile or inconsistent images: refused before anything is put in place.
TEST_F(InstallTest, ImagesThatAreNotWhatTheyClaimAreRefused)
{
    auto none = [] {};
    // The sparse member of 8192 bytes is far below the limits set further down, so its size is not
    // what gets it refused.
    const Case cases[] = {
        {"sparse file in the image",
         [](UpdateImage& i) { i.imageExtras.push_back({"sparse:8192", "image-b/etc/hole", "x"}); }, none, "2"},
        {"image unpacks beyond the bounds",
         [](UpdateImage& i) { i.imageExtras.push_back({"zeros", "image-b/big", "8388608"}); }, none, "2"},
        {"two image files of one name",
         [](UpdateImage& i) { i.imageExtras.push_back({"file", "image-b/boot/lite_receive.bit", "other"}); }, none,
         "2"},
        {"image file not in the digest list",
         [](UpdateImage& i) { i.imageExtras.push_back({"file", "image-b/etc/unlisted", "x"}); }, none, "4"},
        {"empty digest list",
         [](UpdateImage& i) {
             i.replaceDigestList = true;
             i.digestList = "";
         },
         none, "4"},
        {"malformed digest line", [](UpdateImage& i) { i.digestListEnd = "image-b/etc/version\n"; }, none, "4"},
        {"image of another product",
         [](UpdateImage& i) { i.imageVersionText = "version=2.0.0\nproductId=T-QTX-7\nquorlinDir=image-b\n"; }, none,
         "5"},
        {"image of another version",
         [](UpdateImage& i) { i.imageVersionText = "version=9.9\nproductId=T-QRX-7\nquorlinDir=image-b\n"; }, none,
         "4"},
        {"image naming another directory",
         [](UpdateImage& i) { i.imageVersionText = "version=2.0.0\nproductId=T-QRX-7\nquorlinDir=image-x\n"; },
         none, "4"},
    };
    // The limits are 4 MiB (4194304 bytes) for a member and 6 MiB (6291456 bytes) unpacked, so the
    // row with 8388608 zero bytes exceeds both without needing a large archive. They must be set
    // before the rows run.
    CImageUpdate::Limits_t limits;
    limits.member = 4 << 20;
    limits.unpacked = 6 << 20;
    update->SetLimits(limits);
    ExpectFailures(cases);
}

TEST_F(InstallTest, AnImageBeyondTheFreeSpaceIsNotUnpacked)
{
    CImageUpdate::Limits_t limits;
    // The largest possible limits take the configured bounds out of play, leaving the free space
    // of the disk as the reason to refuse 2^50 bytes.
    limits.member = UINT64_MAX;
    limits.unpacked = UINT64_MAX;
    update->SetLimits(limits);
    UpdateImage image;
    image.imageExtras.push_back({"sparse:1125899906842624", "image-b/huge", "x"}); // 1 PiB
    Upload(image);
    ASSERT_EQ(Read("updateFileStatus.0"), "1");
    EXPECT_EQ(Install(), "2");
    // Code 2 is shared with other refusals, so the log has to show that the space was the reason.
    EXPECT_TRUE(log.Contains("free"));
    ExpectInstalledImageKept("beyond the free space");
    ExpectNoStagingLeft("beyond the free space");
}

// Without a restart between them, each installation replaces the image the
// one before made active.
TEST_F(InstallTest, InstallationsFollowEachOtherWithoutARestart)
{
    Upload(UpdateImage());
    ASSERT_EQ(Install(), "1");
    EXPECT_EQ(Read("updateCurrentVersion.0"), "2.0.0");
    // The variable and the component's own value must both follow the installation; the next one
    // is judged against the current version.
    EXPECT_EQ(update->GetCurrentVersion(), "2.0.0");

    UpdateImage next;
    next.version = "3.0.0";
    next.directory = "image-c";
    Upload(next);
    ASSERT_EQ(Install(), "1");
    EXPECT_EQ(ActiveLink(), "image-c");
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-c"}));
    EXPECT_EQ(Read("updateCurrentVersion.0"), "3.0.0");

    // The same version again goes through a backup of image-c.
    next.files["etc/again"] = "yes";
    // This counts as a reinstallation only if the component now takes 3.0.0 as installed. Had it
    // kept an older version, this would be a new version in the installed directory, which is
    // refused with 2.
    Upload(next);
    ASSERT_EQ(Install(), "1");
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-c"}));
    EXPECT_EQ(root.Read("/rfs/active/etc/again"), "yes");
    // The configuration has been carried from image-a through image-b to image-c and its
    // replacement.
    EXPECT_EQ(root.Read("/rfs/image-c/var/config/save/Unit.0"), "{\"unitMode\": \"1\"}");
}

// Staging of an installation that a restart interrupted, and unfinished
// uploads, are gone after the next start; the installed image stays.
TEST_F(UnitFixture, StaleStagingIsRemovedAtStart)
{
    root.Write("/tmp/qrl-update-x1Y2z3/image-b.tgz", "half");
    root.Write("/rfs/.update-a1B2c3/image-b/etc/version", "half");
    root.Write("/mnt/upload/.part-fetch-q9W8e7", "half a download");
    root.Write("/mnt/upload/.part-123-456", "half an upload");
    // Together with /tmp/other this shows that removal goes by name: a finished upload and a
    // foreign file stay.
    root.Write("/mnt/upload/kept.tar", "an upload");
    root.Write("/tmp/other", "not ours");
    Start();
    EXPECT_FALSE(root.Exists("/tmp/qrl-update-x1Y2z3"));
    EXPECT_FALSE(root.Exists("/rfs/.update-a1B2c3"));
    EXPECT_FALSE(root.Exists("/mnt/upload/.part-fetch-q9W8e7"));
    EXPECT_FALSE(root.Exists("/mnt/upload/.part-123-456"));
    EXPECT_TRUE(root.Exists("/mnt/upload/kept.tar"));
    EXPECT_TRUE(root.Exists("/tmp/other"));
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-a"}));
}

TEST_F(InstallTest, AProgressStopsAtTheDigestCheck)
{
    UpdateImage image;
    image.digestMismatch = true;
    Upload(image);
    Follower progress(**engine, "updateProgress");
    EXPECT_EQ(Install(), "4");
    EXPECT_EQ(progress.Values(), (std::vector<std::string>{"20"}));
    // The variable keeps the last value reached after the failure; it is not reset to 0 or moved
    // on to 100.
    EXPECT_EQ(Read("updateProgress.0"), "20");
}

TEST_F(InstallTest, AnArchiveReplacedAfterItsCheckIsRefused)
{
    Upload(UpdateImage());
    UpdateImage other;
    other.productId = "T-QTX-7";
    // Overwrites the file without Notify(), so the component still holds the accepted result of
    // the first archive. The installation has to check the product itself.
    TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/fw.tar"), other);
    EXPECT_EQ(Install(), "5");
    ExpectInstalledImageKept("wrong product");
    EXPECT_TRUE(log.Contains("PerformUpdate(): Wrong productId. (T-QTX-7 != T-QRX-7)"));

    // Names the file directly, without an upload and its check, so the installation is the first
    // to find it missing.
    update->SetUpdateFileName("/mnt/upload/missing.tar");
    EXPECT_EQ(Install(), "2");
    ExpectInstalledImageKept("missing file");
}

TEST_F(InstallTest, AFailingScriptOrSyncAfterTheSwitchLeavesTheNewImage)
{
    for (const char* failing : {"update.sh", "sync"}) {
        SCOPED_TRACE(failing);
        for (const bool sameVersion : {false, true}) {
            // Each combination needs a fresh unit. The component goes before its engine is
            // replaced, and /rfs is removed because creating the "active" link again would throw
            // if it existed.
            TearDown();
            fs::remove_all(root.Host("/rfs"));
            // The qualified call leaves out InstallTest::SetUp(), so unitMode is not changed here.
            // It also clears the command handler, so the failing one is set afterwards.
            UnitFixture::SetUp();
            Start();
            Sys::CommandRunner::SetSimHandler([failing](const Sys::Argv& argv, std::string&) {
                const std::string& program = argv[0];
                const size_t n = std::strlen(failing);
                // Compares the end of the program name, since the script has a full path and sync
                // has none. The size test keeps size() - n from wrapping around for a shorter
                // name.
                return program.size() >= n && program.compare(program.size() - n, n, failing) == 0 ? 1 : 0;
            });
            UpdateImage image;
            if (sameVersion) {
                image.version = "1.0.0";
                image.directory = "image-a";
            }
            image.files["etc/fixed"] = "new";
            Upload(image);
            EXPECT_EQ(Install(), "6");
            EXPECT_EQ(ActiveLink(), image.directory);
            // The previous image or its backup is removed although the installation reports 6: the
            // switch has been made and is not taken back.
            EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", image.directory}));
            EXPECT_EQ(root.Read("/rfs/active/etc/fixed"), "new");
            ExpectNoStagingLeft(failing);
        }
    }
}

TEST_F(InstallTest, ALinkThatCannotBeReplacedKeepsTheInstalledImage)
{
    // "active" is a directory here: no link can take its place.
    TearDown();
    // remove() takes away the link itself, not image-a behind it, which is copied into the new
    // directory next.
    fs::remove(root.Host("/rfs/active"));
    fs::create_directories(root.Host("/rfs/active"));
    fs::copy(root.Host("/rfs/image-a"), root.Host("/rfs/active"), fs::copy_options::recursive);
    Start();
    Upload(UpdateImage());
    EXPECT_EQ(Install(), "6");
    // symlink_status() does not follow links, so a link to a directory would fail this check.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.Host("/rfs/active"))));
    // image-b must be gone again after the link could not be switched.
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-a"}));

    // The same version cannot move the installed directory aside without it.
    fs::remove_all(root.Host("/rfs/image-a"));
    UpdateImage same;
    same.version = "1.0.0";
    same.directory = "image-a";
    Upload(same);
    EXPECT_EQ(Install(), "6");
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active"}));
}

TEST_F(InstallTest, AnInstalledImageWithoutAPlainDirectoryIsNotUpdated)
{
    TearDown();
    // Written before Start() so that the component reads ".." as the directory of the installed
    // image. Joined to /rfs that would name the parent, not an image.
    root.Write("/rfs/image-a/etc/version", "version=1.0.0\nproductId=T-QRX-7\nquorlinDir=..\n");
    Start();
    Upload(UpdateImage());
    EXPECT_EQ(Install(), "2");
    EXPECT_EQ(Names("/rfs"), (std::set<std::string>{"active", "image-a"}));
    // The names alone would not show an emptied image-a, so a file inside it is checked as well.
    EXPECT_TRUE(root.Exists("/rfs/image-a/boot/lite_receive.bit"));
}

// Holds the archive's script (and so the installation) until released.
struct ScriptGate {
    std::mutex lock;
    std::condition_variable changed;
    bool inScript = false, released = false;

    ScriptGate()
    {
        Sys::CommandRunner::SetSimHandler([this](const Sys::Argv& argv, std::string&) {
            // Other commands, such as sync, return success at once and are not held.
            if (argv[0].find("update.sh") == std::string::npos)
                return 0;
            std::unique_lock<std::mutex> g(lock);
            inScript = true;
            changed.notify_all();
            // The predicate makes the order irrelevant: if Release() came first, the wait ends
            // immediately.
            changed.wait(g, [&] { return released; });
            return 0;
        });
    }
    // An ASSERT that leaves the test early still releases the script, before the fixture's
    // TearDown() destroys the component.
    ~ScriptGate() { Release(); }
    bool WaitInScript()
    {
        std::unique_lock<std::mutex> g(lock);
        // Gives false after 30 seconds, so a script that is never reached fails the test instead
        // of hanging it.
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return inScript; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
};

TEST_F(InstallTest, CheckAndDeleteAreRefusedWhileAnInstallationRuns)
{
    Upload(UpdateImage());
    ScriptGate gate;
    // Install() cannot be used here: it waits for stage 3, which does not come while the gate
    // holds the script.
    ASSERT_TRUE(Set("updateStart", "1"));
    ASSERT_TRUE(gate.WaitInScript());

    const TRM::CRet check = Set("updateCheckFile", "1");
    EXPECT_FALSE(check);
    EXPECT_NE(check.GetMessage().find("being installed"), std::string::npos) << check.GetMessage();
    EXPECT_FALSE(Set("updateDeleteFile", "1"));
    EXPECT_TRUE(Set("updateStart", "2")) << "ignored while one runs";
    // Uses the final name of the archive being installed, so accepting this upload would replace
    // that file during the installation.
    TestSupport::WriteUpdateArchive(root.Host("/mnt/upload/.part-test"), UpdateImage());
    Notify("/mnt/upload/.part-test", "fw.tar");
    EXPECT_EQ(Read("uploadFileStatus" + update->GetUploadRow().OidStr()), "5");
    EXPECT_EQ(Read("updateFileStatus.0"), "1");
    EXPECT_FALSE(root.Exists("/mnt/upload/.part-test")) << "nobody takes the refused upload";
    EXPECT_TRUE(root.Exists("/mnt/upload/fw.tar")) << "the file being installed stays";

    gate.Release();
    EXPECT_TRUE(WaitFor([&] { return Read("updateStage.0") == "3"; }));
    EXPECT_EQ(Read("updateCompletionCode.0"), "1");
    // The start with "2" was accepted but neither ran nor was queued; otherwise the script would
    // be recorded twice.
    EXPECT_EQ(Recorded("update.sh"), 1u) << "one installation";
    EXPECT_TRUE(Set("updateDeleteFile", "1"));
    EXPECT_FALSE(root.Exists("/mnt/upload/fw.tar"));
}

TEST_F(InstallTest, PowerActionsOnlyReachTheCommandRunner)
{
    const struct {
        const char* label;
        std::vector<Sys::Argv> commands;
    } cases[] = {
        {"updateRebootUnit", {{"/usr/sbin/reboot.sh"}}},
        {"updateShutdownUnit", {{"systemctl", "poweroff"}}},
        {"updateHardCycleUnit", {{"rtcwake", "--mode=no", "--seconds=30"}, {"systemctl", "poweroff"}}},
    };
    for (const auto& c : cases) {
        // Cleared for each action because the whole journal is compared, including the order: the
        // wake alarm comes before the power-off.
        Sys::CommandRunner::ClearJournal();
        ASSERT_TRUE(Set(c.label, "0")) << c.label;
        EXPECT_EQ(Sys::CommandRunner::Journal(), c.commands) << c.label;
    }

    // Without its wake alarm the unit is not powered off.
    Sys::CommandRunner::ClearJournal();
    Sys::CommandRunner::SetSimHandler([](const Sys::Argv& argv, std::string&) { return argv[0] == "rtcwake" ? 1 : 0; });
    // Setting the variable succeeds even though the action fails. The journal then ends at
    // rtcwake, as powering off without an alarm would leave the unit off.
    ASSERT_TRUE(Set("updateHardCycleUnit", "1"));
    EXPECT_EQ(Sys::CommandRunner::Journal(), (std::vector<Sys::Argv>{{"rtcwake", "--mode=no", "--seconds=30"}}));
    EXPECT_TRUE(log.Contains("HardCycleUnit(): the wake alarm is not armed"));
}

} // namespace
