// Remote profiles fetched from a real HTTP server on loopback into the
// profile row of the upload list and applied when the profile list takes
// them; temporary profiles; the profile store's operations as a stand-in
// for the server's listener records them. The store itself is a stand-in
// too: its operations (fixtures/profile-store) and its upload row. Without
// one, a remote profile fails at once with its reason logged and a
// temporary profile is refused.

#include "NmosFixture.h"

#include "ClientOpRecorder.h"
#include "HttpServer.h"
#include "LogCapture.h"
#include "SilentListener.h"

#include "trm/DataEngine.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

using NmosTest::Lines;
using TRM::COid;

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class NmosProfilesTest : public NmosTest::NmosFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ops.IsRunning());
        if (withStore)
            modelDirs = std::string(QRL_NMOS_TESTS) + "/fixtures/profile-store";
        MakeUnit(1);
        if (withStore) {
            // The profile store's operations and its row of the upload list.
            server->Engine().CreateGroup("Profile", COid(0), nullptr);
            server->Engine().InsertRow("Upload", COid(0), row);
        }
        BuildAndStart();
    }
    std::string Status(const std::string& label) { return server->Read(label + row.OidStr()); }
    // The profile list took a profile.
    void ProfileListChanged()
    {
        node->HandleEvent("profilelistName", COid(1), "", "profile", TRM::CParam());
        Drain();
    }
    // Requests a fetch and waits until the upload row shows its end.
    void Fetch(const std::string& path)
    {
        Set("uploadFileStatus", "9", row);
        ASSERT_TRUE(Txn("nmosRemoteProfileFtpPath", path).IsSuccess());
    }

    const COid row = COid::Str2Oid("Profile");
    TestSupport::ClientOpRecorder ops;
    bool withStore = true;
};

class NmosWithoutProfileStoreTest : public NmosProfilesTest {
protected:
    void SetUp() override
    {
        withStore = false;
        NmosProfilesTest::SetUp();
    }
};

TEST_F(NmosProfilesTest, TheFirstAlternativeFetchedFillsTheUploadRowAndIsAppliedOnce)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    std::ofstream(http.File("b/profile.json")) << R"({"profile": 1})";
    TestSupport::LogCapture log("qrl.nmos.controller");

    Fetch(http.Base() + "{a,b}/profile.json");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Status("uploadProcessFile") == "1"; }));
    EXPECT_EQ(Status("uploadFilePath"), "/mnt/upload/profile.json");
    EXPECT_EQ(Status("uploadFileName"), "profile.json");
    std::ifstream stored(server->Root().Host("/mnt/upload/profile.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), R"({"profile": 1})");
    // The missing alternative fails on its own: the request still succeeded.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Count("Get the remote ftp file failed.") == 1; }));
    EXPECT_EQ(Status("uploadFileStatus"), "0");
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Count(http.Output(), "\"GET /") == 2; }));
    for (const auto& entry : std::filesystem::directory_iterator(server->Root().Host("/mnt/upload")))
        EXPECT_EQ(entry.path().filename(), "profile.json");

    // The profile list takes it: applied and removed from the store, once.
    ProfileListChanged();
    EXPECT_EQ(ops.Take(), (Lines{"profileApplyProfile .0 profile", "profileDeleteProfile .0 profile"}));
    ProfileListChanged();
    EXPECT_TRUE(ops.Take().empty());
}

TEST_F(NmosProfilesTest, OnlyWhenEveryAlternativeFailedIsTheFetchFailed)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    TestSupport::LogCapture log("qrl.nmos.controller", true);
    TestSupport::LogCapture fetchLog("qrl.urlfetch", true);
    const std::string base = "http://user:secret@127.0.0.1:" + http.Base().substr(17);

    // The last alternative to fail writes the status, after its warning.
    Fetch(base + "{a,b}/profile.json");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Status("uploadFileStatus") == "3"; }));
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 2u);
    EXPECT_EQ(log.Count("no alternative of the remote profile was fetched"), 1u);
    // Empty alternatives are none.
    Fetch(base + "{a,,b}/profile.json");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Status("uploadFileStatus") == "3"; }));
    EXPECT_EQ(log.Count("Get the remote ftp file failed."), 4u);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Count(http.Output(), "\"GET /") == 4; }));
    EXPECT_EQ(Status("uploadProcessFile"), "0");
    // The password of a source is never logged.
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    for (const auto& line : fetchLog.Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // Paths that fetch nothing: failed at once, nothing requested, no file.
    for (const std::string& path : {http.Base() + "{a,b}/..", http.Base() + "{a,b}/", std::string(),
                                    std::string("file:///etc/hostname"), http.Base() + "{a,b}/.part-x",
                                    http.Base() + "{a,b,c,d,e,f,g,h,i}/profile.json"}) {
        Fetch(path);
        EXPECT_TRUE(TestSupport::WaitFor([&] { return Status("uploadFileStatus") == "3"; })) << path;
    }
    EXPECT_EQ(Count(http.Output(), "\"GET /"), 4u);
    EXPECT_EQ(Status("uploadProcessFile"), "0");
}

TEST_F(NmosProfilesTest, ATemporaryProfileIsCreatedAndDeletedOnce)
{
    const struct {
        const char* value;
        Lines sent;
    } steps[] = {
        {"Demo", {"profileCreateProfile .0 Demo"}},
        {"NULL", {"profileDeleteProfile .0 Demo"}},
        {"NULL", {}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(Txn("nmosTemporaryProfile", s.value).IsSuccess());
        Drain();
        EXPECT_EQ(ops.Take(), s.sent) << s.value;
    }
    // Nothing was pending: a profile list change applies nothing.
    ProfileListChanged();
    EXPECT_TRUE(ops.Take().empty());
}

TEST_F(NmosProfilesTest, TheNodeEndsWithoutWaitingForAHangingSource)
{
    TestSupport::SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    TestSupport::LogCapture log("qrl.urlfetch", true);
    Fetch("http://127.0.0.1:" + std::to_string(silent.Port()) + "/{a,b}/profile.json");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return log.Count("fetch http://127.0.0.1") == 2; }));
    const auto start = std::chrono::steady_clock::now();
    node.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Status("uploadProcessFile"), "0");
}

// A unit without a profile store (no component creates, applies or takes
// profiles): a remote profile ends at once with status 3 and the reason in
// the log, nothing fetched; a temporary profile is refused with the reason;
// no operation goes to a variable that does not exist.
TEST_F(NmosWithoutProfileStoreTest, ProfilesFailAtOnceAndNothingIsSent)
{
    TestSupport::HttpServer http;
    ASSERT_TRUE(http.IsRunning());
    std::ofstream(http.File("a/profile.json")) << R"({"profile": 1})";
    TestSupport::LogCapture log("qrl.nmos.controller");

    Fetch(http.Base() + "{a,b}/profile.json");
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Status("uploadFileStatus") == "3"; }));
    EXPECT_EQ(log.Count("the unit has no profile store (profileApplyProfile does not exist)"), 1u);
    EXPECT_EQ(Status("uploadProcessFile"), "0");
    EXPECT_EQ(Count(http.Output(), "\"GET /"), 0u);
    EXPECT_FALSE(std::filesystem::exists(server->Root().Host("/mnt/upload/profile.json")));

    const TRM::CRet refused = Txn("nmosTemporaryProfile", "Demo");
    EXPECT_FALSE(refused.IsSuccess());
    EXPECT_NE(refused.GetMessage().find("no profile store"), std::string::npos) << refused.GetMessage();
    EXPECT_TRUE(Txn("nmosTemporaryProfile", "NULL").IsSuccess());

    // An operation queued all the same: logged, not sent.
    node->InsertNmosEvent([] {
        NmosSubsystemController::NmosEvent_t event;
        event.type = 9;
        event.label = NmosSubsystemController::CREATE_PROFILE;
        event.value = "Demo";
        return event;
    }());
    Drain();
    EXPECT_EQ(log.Count("profileCreateProfile does not exist"), 1u);
    EXPECT_TRUE(ops.Take().empty());
}

} // namespace
