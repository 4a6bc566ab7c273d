// Persisted settings: restarts, interrupted writes, damaged files, reset.

#include "EngineFixture.h"

#include "LogCapture.h"

#include <filesystem>

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;
using TRM::CParam;

const std::string kSave = "/var/config/save/";

class PersistTest : public EngineTest {
protected:
    CParam SavedFile(const std::string& name) const
    {
        CParam p;
        p.Deserialize(root.Read(kSave + name));
        return p;
    }
    std::vector<std::string> SaveDirFiles() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.Host(kSave), ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PersistTest, SettingsSurviveARestart)
{
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "3"), COp("unitUidLed", COid(0), "5"), COp("unitUpload", COid(0), "1"),
                     COp("testmodeencodePattern", COid(1), "bars")}));
    ASSERT_TRUE(engine->UpdateVar("unitName", COid(0), "lobby"));
    ASSERT_TRUE(engine->UpdateVar("unitStatus", COid(0), "7"));

    // Only the persisted settings of each group instance, one file each.
    EXPECT_EQ(SavedFile("Unit.0").Serialize(), R"({"unitMode":"3","unitName":"lobby","unitPort":"80"})");
    EXPECT_EQ(SavedFile("TestModeEncode.1").Serialize(),
              R"({"testmodeencodeEnable":"0","testmodeencodePattern":"bars"})");
    EXPECT_EQ(SaveDirFiles(), (std::vector<std::string>{"TestModeEncode.1", "Unit.0"}));

    Restart();
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    EXPECT_EQ(Get("unitMode"), "3");
    EXPECT_EQ(Get("unitName"), "lobby");
    EXPECT_EQ(Get("unitUidLed"), "2");    // not persisted: the default
    EXPECT_EQ(Get("unitUpload"), "<none>"); // commands are not persisted
    EXPECT_EQ(Get("unitStatus"), "1");    // status starts from the default
    EXPECT_EQ(Get("testmodeencodePattern", COid(1)), "bars");
}

TEST_F(PersistTest, InterruptedWritesNeverLoseTheLastValue)
{
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "3")}));
    engine.reset();
    // A crash while writing leaves a part of the new file beside the old one.
    root.Write(kSave + "Unit.0.tmpA1b2C3", R"({"unitMode":"4","unitN)");
    Start();
    EXPECT_EQ(Get("unitMode"), "3");
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "5")}));
    Restart();
    EXPECT_EQ(Get("unitMode"), "5");
}

TEST_F(PersistTest, DamagedFileIsMovedAsideAndDefaultsUsed)
{
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "3")}));
    engine.reset();
    root.Write(kSave + "Unit.0", R"({"unitMode":"3","unitNa)");
    {
        TestSupport::LogCapture log("trm.engine");
        Start();
        EXPECT_EQ(log.Count("saved settings /var/config/save/Unit.0 are damaged"), 1u);
    }
    EXPECT_EQ(Get("unitMode"), "0");
    EXPECT_EQ(root.Read(kSave + "Unit.0.bad"), R"({"unitMode":"3","unitNa)");
    EXPECT_FALSE(root.Exists(kSave + "Unit.0"));

    // Not an object is damaged too; the next write makes a good file.
    engine.reset();
    root.Write(kSave + "Unit.0", R"(["unitMode"])");
    Start();
    EXPECT_EQ(Get("unitMode"), "0");
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "6")}));
    Restart();
    EXPECT_EQ(Get("unitMode"), "6");
    // Values of variables that are not persisted settings are not taken from a file.
    engine.reset();
    root.Write(kSave + "Unit.0", R"({"unitMode":"1","unitStatus":"9","unitUidLed":"9","foo":"1"})");
    Start();
    EXPECT_EQ(Get("unitMode"), "1");
    EXPECT_EQ(Get("unitStatus"), "1");
    EXPECT_EQ(Get("unitUidLed"), "2");
}

TEST_F(PersistTest, ClientRowsOfPersistedListsSurvive)
{
    ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
    ASSERT_TRUE(engine->InsertRow("IpmxInputIgmp", COid(0), COid(9))); // the server's own row
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid(1), "4"), COp("ipmxinputigmpSourceIp", COid(1), "10.0.0.1")}));
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid(2), "4")}));
    ASSERT_TRUE(Txn({COp("ipmxinputigmpSourceIp", COid(2), "10.0.0.2")}));
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid(1), "6")}));
    ASSERT_TRUE(engine->UpdateVar("ipmxinputigmpState", COid(2), "1"));
    EXPECT_EQ(SavedFile("IpmxInputIgmp.0").Serialize(), R"({".2":{"ipmxinputigmpSourceIp":"10.0.0.2"}})");

    Restart();
    ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
    EXPECT_EQ(engine->GetObjectVars("test", CParam("IpmxInputIgmp")).GetValue().Serialize(),
              R"({"IpmxInputIgmp":{".2":{"ipmxinputigmpSourceIp":"10.0.0.2","ipmxinputigmpState":"0"}}})");
    // A restored row is a client's row: destroying it is saved.
    ASSERT_TRUE(Txn({COp("ipmxinputigmpRowStatus", COid(2), "6")}));
    EXPECT_EQ(SavedFile("IpmxInputIgmp.0").Serialize(), "{}");
}

TEST_F(PersistTest, ResetSettingsClearsTheStore)
{
    ASSERT_TRUE(Txn({COp("unitMode", COid(0), "3")}));
    root.Write(kSave + "Unit.0.tmpXYZ123", "{");
    engine->ResetSettings();
    EXPECT_EQ(SaveDirFiles(), std::vector<std::string>());
    // The values in memory stay until the restart, and are not saved again.
    EXPECT_EQ(Get("unitMode"), "3");
    ASSERT_TRUE(Txn({COp("unitName", COid(0), "after")}));
    EXPECT_EQ(SaveDirFiles(), std::vector<std::string>());
    Restart();
    EXPECT_EQ(Get("unitMode"), "0");
    EXPECT_EQ(Get("unitName"), "qrl");
}

TEST_F(PersistTest, SaveDirectoryOfChoice)
{
    engine.reset(new TRM::CServerDataEngine(TestModel(), "/data/settings"));
    ASSERT_TRUE(engine->CreateGroup("Unit", COid(0), &unit));
    ASSERT_TRUE(engine->UpdateVar("unitMode", COid(0), "2"));
    EXPECT_TRUE(root.Exists("/data/settings/Unit.0"));
    EXPECT_FALSE(root.Exists(kSave + "Unit.0"));
}

} // namespace
} // namespace TrmTest
