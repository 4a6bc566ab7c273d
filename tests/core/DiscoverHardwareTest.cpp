/*
 * Checks what DiscoverHardware publishes from two board files: the system configuration gives the
 * serial number and one hardware row per board, and the catalogue gives a model row for a board
 * whose name it lists. The tests share one pattern: write the files under the temporary root,
 * construct the component on a test engine, call Initialize, then read the variables back by path.
 * The files must be in place before Initialize. Leaving one out, or a member of it, shows which
 * rows survive.
 */
#include "core/DiscoverHardware.h"

#include "LogCapture.h"
#include "TempRoot.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

namespace {

// Board 2 leaves out BCS, PI, Rev and Run, so the tests can see that absent fields are published
// as empty text. Board 1 is named MAIN, which the catalogue does not list, so it must get no model
// row.
const char* const BOARDS = R"({
  "Boards": {
    "1": { "BoardInfo": { "Assembly": "A-1", "BCS": "B1", "Board": "MAIN", "PI": "P1", "Rev": "C",
                          "Run": "R1", "Serial": "S1" } },
    "2": { "BoardInfo": { "Assembly": "A-2", "Board": "IO", "Serial": "S2" } }
  },
  "Unit": { "UnitSerial": "UNIT-42" }
})";

// The lower-case "io" entry stands before "IO" on purpose: a comparison that ignored case would
// find it first and publish LOWER instead of K-IO.
const char* const CATALOGUE = R"({"Body": {"Modules": [
  {"HardwareId": "io", "Key": "LOWER", "Model": "m", "Description": "d"},
  {"HardwareId": "IO", "Key": "K-IO", "Model": "Model IO", "Description": "I/O board"},
  {"HardwareId": "NONE", "Key": "K-NONE", "Model": "x", "Description": "y"}
]}})";

class DiscoverHardwareTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    TestSupport::LogCapture log{"qrl", true};
};

TEST_F(DiscoverHardwareTest, ModelNameIsSetAtConstructionWhateverTheFiles)
{
    // No file is written and Initialize is not called, so the name can come from nothing but the
    // constructor.
    TestSupport::TestEngine engine;
    DiscoverHardware discover(*engine);
    EXPECT_EQ(engine.Read("unitModel.0"), "T-QRX-7");
}

TEST_F(DiscoverHardwareTest, PublishesSerialHardwareRowsAndMatchingModels)
{
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, BOARDS);
    root.Write(DiscoverHardware::MODELS_FILE, CATALOGUE);
    TestSupport::TestEngine engine;
    DiscoverHardware discover(*engine);
    discover.Initialize();

    EXPECT_EQ(engine.Read("unitSerialNumber.0"), "UNIT-42");
    EXPECT_EQ(engine.Read("hardwareName.1"), "MAIN");
    EXPECT_EQ(engine.Read("hardwareLocation.1"), "Main Board");
    EXPECT_EQ(engine.Read("hardwareRev.1"), "C");
    EXPECT_EQ(engine.Read("hardwareName.2"), "IO");
    EXPECT_EQ(engine.Read("hardwareLocation.2"), "Daughter Board");
    EXPECT_EQ(engine.Read("hardwareSerial.2"), "S2");
    // Every field of a board's description in its own variable (the fixture's
    // values differ, so a field read into another's variable shows).
    const struct {
        const char* path;
        const char* value;
    } fields[] = {
        {"hardwareAssembly.1", "A-1"}, {"hardwareBcs.1", "B1"}, {"hardwareName.1", "MAIN"},
        {"hardwarePI.1", "P1"},        {"hardwareRev.1", "C"},  {"hardwareRun.1", "R1"},
        {"hardwareSerial.1", "S1"},    {"hardwareAssembly.2", "A-2"},
    };
    for (const auto& f : fields)
        EXPECT_EQ(engine.Read(f.path), f.value) << f.path;
    // The fallback "?" differs from the expected empty text, so a fallback answer cannot pass for
    // an empty value.
    for (const char* empty : {"hardwareBcs.2", "hardwarePI.2", "hardwareRev.2", "hardwareRun.2"})
        EXPECT_EQ(engine->GetVarByPath("trm.server", empty).GetValue().ToString("?"), "") << empty;

    // Only the exact hardware id matches, and only the second board's row exists.
    const TRM::CParam models = engine->GetVars("trm.server", {"modelId"}).GetValue();
    // A length of 1 proves that MAIN left no row behind, not even a blank one; the ".2" below
    // shows that model rows keep the board's number.
    ASSERT_EQ(models["modelId"].Length(), 1u);
    EXPECT_EQ(models["modelId"][".2"].ToString(""), "K-IO");
    EXPECT_EQ(engine.Read("modelName.2"), "Model IO");
    EXPECT_EQ(engine.Read("modelType.2"), "I/O board");
}

TEST_F(DiscoverHardwareTest, MissingSerialKeepsTheRows)
{
    // The Unit node is there but empty, so the serial lookup fails inside it. The IO board is now
    // number 1, and its model row moves to instance 1 with it.
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, R"({"Boards": {"1": {"BoardInfo": {"Board": "IO"}}}, "Unit": {}})");
    root.Write(DiscoverHardware::MODELS_FILE, CATALOGUE);
    TestSupport::TestEngine engine;
    DiscoverHardware discover(*engine);
    discover.Initialize();
    EXPECT_TRUE(log.Contains("GetUnitData: UnitSerial missing from unit node. Validate SYSTEM_CONFIG_FILE."));
    EXPECT_TRUE(log.Contains("SetUnitSerial Get unit seriral number failed"));
    EXPECT_EQ(engine.Read("unitSerialNumber.0"), "");
    EXPECT_EQ(engine.Read("hardwareName.1"), "IO");
    EXPECT_EQ(engine.Read("modelId.1"), "K-IO");
}

TEST_F(DiscoverHardwareTest, MissingCatalogueGivesHardwareRowsOnly)
{
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, BOARDS);
    TestSupport::TestEngine engine;
    DiscoverHardware discover(*engine);
    discover.Initialize();
    EXPECT_EQ(engine.Read("hardwareName.2"), "IO");
    EXPECT_TRUE(engine->GetVars("trm.server", {"modelId"}).GetValue()["modelId"].IsEmpty());
}

} // namespace
