/*
 * Puts a JSON configuration below a temporary root, queries a SystemConfig made for the test, and
 * compares return values, filled outputs and log lines. Boards are fetched by position, while the
 * location name comes from the board's key; MAC addresses and unit data have their own queries.
 * Most tests skip Initialize and query at once, so they also show that a query loads the file by
 * itself. The root and the log belong to the fixture and outlive the local SystemConfig.
 */
#include "core/SystemConfig.h"

#include "LogCapture.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

namespace {

// The gaps are deliberate: MAC1 does not parse, board 2 has a numeric Assembly and lacks most
// members, and Unit has no UnitSerial. Filling one in would take away the failure a test below
// expects.
const char* const TWO_BOARDS = R"({
  "Boards": {
    "1": { "BoardInfo": { "Assembly": "A-1", "BCS": "B1", "Board": "MAIN", "PI": "P1", "Rev": "C",
                          "Run": "R1", "Serial": "S1" },
           "Configuration": { "MAC": "02:00:00:00:00:01", "MAC1": "not-a-mac" } },
    "2": { "BoardInfo": { "Board": "IO", "Assembly": 4711 } }
  },
  "Unit": { "ProductID": "T-QRX-7", "Options": { "x": 1 } }
})";

class SystemConfigTest : public ::testing::Test {
protected:
    TestSupport::TempRoot root;
    TestSupport::LogCapture log{"qrl.SystemConfig", true};
};

TEST_F(SystemConfigTest, ReadsBoardsByPositionWithTheirLocationNames)
{
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, TWO_BOARDS);
    SystemConfig config;
    EXPECT_TRUE(config.Initialize());
    ASSERT_EQ(config.GetBoardCount(), 2u);

    SystemConfig::Hardware_t main, io;
    ASSERT_TRUE(config.GetHwInfoAtIndex(0, main));
    EXPECT_EQ(main.location, "Main Board");
    EXPECT_EQ(main.board, "MAIN");
    EXPECT_EQ(main.assembly, "A-1");
    EXPECT_EQ(main.serial, "S1");
    EXPECT_EQ(main.bcs, "B1");
    EXPECT_EQ(main.pi, "P1");
    EXPECT_EQ(main.rev, "C");
    EXPECT_EQ(main.run, "R1");
    ASSERT_TRUE(config.GetHwInfoAtIndex(1, io));
    EXPECT_EQ(io.location, "Daughter Board");
    EXPECT_EQ(io.assembly, "4711"); // numbers read as text
    EXPECT_EQ(io.serial, "");       // missing members are empty

    // Two boards make 0 and 1 the valid positions, so 2 is the first one past the end.
    SystemConfig::Hardware_t none;
    EXPECT_FALSE(config.GetHwInfoAtIndex(2, none));
    EXPECT_TRUE(log.Contains("Either index:2 out of range or no boards in SYSTEM_CONFIG_FILE."));
}

TEST_F(SystemConfigTest, UnknownLocationsAreNamedUnknown)
{
    // One key is a number without a known location, the other no number at all. The empty
    // BoardInfo still counts as a board, so both positions can be fetched.
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, R"({"Boards": {"7": {"BoardInfo": {}}, "x": {"BoardInfo": {}}}})");
    SystemConfig config;
    SystemConfig::Hardware_t a, b;
    ASSERT_TRUE(config.GetHwInfoAtIndex(0, a));
    ASSERT_TRUE(config.GetHwInfoAtIndex(1, b));
    EXPECT_EQ(a.location, "Unknown");
    EXPECT_EQ(b.location, "Unknown");
}

TEST_F(SystemConfigTest, MacAddressesStopAtTheFirstInvalidOne)
{
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, TWO_BOARDS);
    SystemConfig config;
    SystemConfig::MacAddresses_t macs;
    // The call fails as a whole, yet port1 keeps the address parsed before the bad one. A caller
    // has to look at the result before using either port.
    EXPECT_FALSE(config.GetMacAddresses(macs));
    EXPECT_EQ(macs.port1.ToString(), "02:00:00:00:00:01");
    EXPECT_FALSE(macs.port2.IsValid());
    EXPECT_TRUE(log.Contains("Invalid MAC address for Port 2."));
}

TEST_F(SystemConfigTest, UnitDataAndMissingUnitKeys)
{
    root.Write(SystemConfig::SYSTEM_CONFIG_FILE, TWO_BOARDS);
    SystemConfig config;
    // The preset text shows that a failing query leaves its output alone instead of emptying it.
    std::string id, serial = "unchanged";
    EXPECT_TRUE(config.GetProductId(id));
    EXPECT_EQ(id, "T-QRX-7");
    EXPECT_FALSE(config.GetUnitSerial(serial));
    EXPECT_EQ(serial, "unchanged");
    EXPECT_TRUE(log.Contains("GetUnitData: UnitSerial missing from unit node. Validate SYSTEM_CONFIG_FILE."));
    TRM::CParam options;
    EXPECT_TRUE(config.GetUndetectableOptions(options));
    // The fallback is 0, so a 1 can only come from the file.
    EXPECT_EQ(options["x"].ToInt32(0), 1);
}

TEST_F(SystemConfigTest, MissingOrBrokenFileFailsEveryQueryQuietly)
{
    // The missing file has to come first: both rounds share one root, and a file once written
    // stays there for the next round.
    for (const char* content : {static_cast<const char*>(nullptr), "{ not json"}) {
        if (content)
            root.Write(SystemConfig::SYSTEM_CONFIG_FILE, content);
        // Without this, the message of the first round would satisfy the check in the second.
        log.Clear();
        SystemConfig config;
        EXPECT_EQ(config.GetBoardCount(), 0u);
        SystemConfig::Hardware_t hw;
        EXPECT_FALSE(config.GetHwInfoAtIndex(0, hw));
        std::string serial;
        EXPECT_FALSE(config.GetUnitSerial(serial));
        SystemConfig::MacAddresses_t macs;
        EXPECT_FALSE(config.GetMacAddresses(macs));
        // Initialize comes last, after the queries have already failed, and must still report
        // failure.
        EXPECT_FALSE(config.Initialize());
        EXPECT_TRUE(log.Contains("Deserialize config file failed"));
    }
}

} // namespace
