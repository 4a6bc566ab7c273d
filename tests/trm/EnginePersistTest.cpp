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
    // The stored form: the file once the journal is folded into it.
    CParam SavedFile(const std::string& name) const
    {
        engine->Flush();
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
    EXPECT_EQ(SaveDirFiles(), (std::vector<std::string>{"TestModeEncode.1", "Unit.0", "journal"}));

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

TEST_F(PersistTest, OnlyDeclaredValuesAreStoredOrTakenBack)
{
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    const TRM::CRet refused = Txn({COp("testmodeencodeEnable", COid(1), "hello")});
    EXPECT_EQ(refused.GetMessage(), "testmodeencodeEnable: 'hello' is not allowed; allowed values: 0, 1, 2");
    ASSERT_TRUE(Txn({COp("testmodeencodeEnable", COid(1), "1")}));
    EXPECT_EQ(SavedFile("TestModeEncode.1")["testmodeencodeEnable"].ToString(""), "1");

    // A value stored by an older server that took anything stays out.
    engine.reset();
    root.Write(kSave + "TestModeEncode.1", R"({"testmodeencodeEnable":"-5","testmodeencodePattern":"bars"})");
    Start();
    TestSupport::LogCapture log("trm.engine");
    ASSERT_TRUE(engine->CreateGroup("TestModeEncode", COid(1), &unit));
    EXPECT_EQ(Get("testmodeencodeEnable", COid(1)), "0");
    EXPECT_EQ(Get("testmodeencodePattern", COid(1)), "bars");
    EXPECT_TRUE(log.Contains("saved value of testmodeencodeEnable is not one it takes"));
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

// Rows that components insert (an adapter list) and rows clients make in a
// list whose rows do not persist, beside the test model.
class RowSettingsTest : public PersistTest {
protected:
    RowSettingsTest() { Boot(); }

    void Boot()
    {
        TRM::CModel model = TestModel();
        EXPECT_TRUE(model.LoadText(R"({"lists": {
          "NetAdapter": {"variables": {
            "netadapterName":  {"kind": "status"},
            "netadapterAlias": {"kind": "setting"},
            "netadapterMode":  {"kind": "setting", "default": "2"},
            "netadapterLed":   {"kind": "setting", "default": "0", "persist": false}
          }},
          "IpmxInputSap": {"rowStatus": true, "variables": {
            "ipmxinputsapAddress": {"kind": "setting"}
          }}
        }})",
                                   "row settings model"));
        engine.reset();
        engine.reset(new TRM::CServerDataEngine(model));
        EXPECT_TRUE(engine->CreateGroup("Unit", COid(0), &unit));
        EXPECT_TRUE(engine->CreateList("NetAdapter", COid(0), &unit));
        EXPECT_TRUE(engine->CreateList("IpmxInputSap", COid(0), &unit));
    }
    // The component's row, as it publishes it at every start.
    void Adapter(uint32_t row, const std::string& alias, const std::string& mode = "")
    {
        CParam values;
        values["netadapterName"] = "eth" + std::to_string(row);
        values["netadapterAlias"] = alias;
        if (!mode.empty())
            values["netadapterMode"] = mode;
        EXPECT_TRUE(engine->InsertRow("NetAdapter", COid(0), COid(row), values));
    }
    TRM::CRet Write(bool byClient, const std::string& label, uint32_t row, const std::string& text)
    {
        return byClient ? Txn({COp(label, COid(row), text)}) : engine->UpdateVar(label, COid(row), text);
    }
};

TEST_F(RowSettingsTest, SettingsOfComponentRowsSurviveARestartAndWinOverInsertedValues)
{
    const struct {
        uint32_t row;
        bool byClient;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        Adapter(c.row, "given");
        const std::string n = std::to_string(c.row);
        ASSERT_TRUE(Write(c.byClient, "netadapterAlias", c.row, "studio" + n));
        ASSERT_TRUE(Write(c.byClient, "netadapterLed", c.row, "1"));
        ASSERT_TRUE(engine->UpdateVar("netadapterName", COid(c.row), "renamed"));
    }
    Adapter(3, "given"); // its settings were never written
    // Every persisted setting of the written rows, nothing else.
    EXPECT_EQ(SavedFile("NetAdapter.0").Serialize(),
              R"({".1":{"netadapterAlias":"studio1","netadapterMode":"2"},)"
              R"(".2":{"netadapterAlias":"studio2","netadapterMode":"2"}})");

    Boot(); // a restart
    EXPECT_EQ(Get("netadapterAlias", COid(1)), "<none>"); // the row comes with the component
    for (uint32_t row : {1, 2, 3})
        Adapter(row, "given", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byClient ? "written by a client" : "written by UpdateVar");
        const COid row(c.row);
        EXPECT_EQ(Get("netadapterAlias", row), "studio" + std::to_string(c.row));
        EXPECT_EQ(Get("netadapterMode", row), "2");           // stored, not the inserted "1"
        EXPECT_EQ(Get("netadapterLed", row), "0");            // not persisted
        EXPECT_EQ(Get("netadapterName", row), "eth" + std::to_string(c.row)); // status: the inserted value
    }
    EXPECT_EQ(Get("netadapterAlias", COid(3)), "given");
    EXPECT_EQ(Get("netadapterMode", COid(3)), "1");

    // Inserting a row again keeps what was chosen; nothing is saved.
    const std::string saved = root.Read(kSave + "NetAdapter.0");
    Adapter(1, "again", "3");
    EXPECT_EQ(Get("netadapterAlias", COid(1)), "studio1");
    EXPECT_EQ(Get("netadapterMode", COid(1)), "2");
    EXPECT_EQ(root.Read(kSave + "NetAdapter.0"), saved);
}

TEST_F(RowSettingsTest, AbsentRowsKeepTheirSettingsRemovedRowsLoseThem)
{
    for (uint32_t row : {1, 2, 3, 4}) {
        Adapter(row, "given");
        ASSERT_TRUE(Txn({COp("netadapterAlias", COid(row), "a" + std::to_string(row))}));
    }
    Boot(); // a restart
    for (uint32_t row : {2, 3, 4}) // adapter 1 is missing at this start
        Adapter(row, "given");
    ASSERT_TRUE(Txn({COp("netadapterAlias", COid(2), "b2")}));
    EXPECT_EQ(SavedFile("NetAdapter.0")[".1"]["netadapterAlias"].ToString(), "a1");
    ASSERT_TRUE(engine->RemoveRow("NetAdapter", COid(0), COid(2)));
    ASSERT_TRUE(engine->RemoveRow("NetAdapter", COid(0), COid(3)));
    EXPECT_EQ(SavedFile("NetAdapter.0").GetMemberNames(), (std::vector<std::string>{".4", ".1"}));
    ASSERT_TRUE(engine->RemoveAllRows("NetAdapter", COid(0)));
    EXPECT_EQ(SavedFile("NetAdapter.0").Serialize(), R"({".1":{"netadapterAlias":"a1","netadapterMode":"2"}})");

    Boot(); // a restart
    for (uint32_t row : {1, 2, 3, 4})
        Adapter(row, "given");
    EXPECT_EQ(Get("netadapterAlias", COid(1)), "a1");
    for (uint32_t row : {2, 3, 4})
        EXPECT_EQ(Get("netadapterAlias", COid(row)), "given") << row;
}

TEST_F(RowSettingsTest, ClientRowsOfListsWhoseRowsDoNotPersist)
{
    const char* const status = "ipmxinputsapRowStatus";
    const char* const address = "ipmxinputsapAddress";
    ASSERT_TRUE(Txn({COp(status, COid(4), "4"), COp(address, COid(4), "239.0.0.1")}));
    ASSERT_TRUE(Txn({COp(address, COid(4), "239.0.0.2")}));
    ASSERT_TRUE(Txn({COp(status, COid(5), "4")}));
    ASSERT_TRUE(Txn({COp(address, COid(5), "239.0.0.5")}));
    EXPECT_EQ(SavedFile("IpmxInputSap.0").Serialize(),
              R"({".4":{"ipmxinputsapAddress":"239.0.0.2"},".5":{"ipmxinputsapAddress":"239.0.0.5"}})");
    // A client's destruction deletes the row's settings.
    ASSERT_TRUE(Txn({COp(status, COid(5), "6")}));
    EXPECT_EQ(SavedFile("IpmxInputSap.0").Serialize(), R"({".4":{"ipmxinputsapAddress":"239.0.0.2"}})");

    // The rows are not made again; a row made anew starts from its own data.
    Boot(); // a restart
    EXPECT_EQ(Get(address, COid(4)), "<none>");
    ASSERT_TRUE(Txn({COp(status, COid(4), "4"), COp(address, COid(4), "239.0.0.9")}));
    EXPECT_EQ(Get(address, COid(4)), "239.0.0.9");
    EXPECT_EQ(SavedFile("IpmxInputSap.0").Serialize(), "{}");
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
