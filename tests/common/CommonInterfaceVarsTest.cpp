// Look-ups that read variables: port MAC addresses and the active input type.

#include "common/CommonInterface.h"

#include "trm/DataEngine.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using TRM::COid;
using TRM::CParam;

// Checks two look-ups that take their answer from the data engine's variables. The model text only
// declares the group and the list; each test first calls the look-up while neither exists,
// expecting an empty answer, then creates what it needs and fills it in. Values are stored as
// text, so the cases include empty and malformed ones that must not be taken for a number.
const char* const kModel = R"({
  "groups": {
    "InputSelection": {"variables": {
      "inputselectionPrimary":   {"kind": "setting", "default": "1"},
      "inputselectionSecondary": {"kind": "setting", "default": "2"},
      "inputSelectionActive":    {"kind": "setting", "default": "1"}
    }}
  },
  "lists": {
    "NetworkAdapter": {"variables": {
      "networkadapterIndex":      {"kind": "status"},
      "networkadapterMacAddress": {"kind": "status"}
    }}
  }
})";

class CommonInterfaceVars : public ::testing::Test {
protected:
    // The model has to be loaded before the engine is built from it. EXPECT is used because ASSERT
    // returns from the function, which a constructor does not allow.
    CommonInterfaceVars()
    {
        TRM::CModel model;
        EXPECT_TRUE(model.LoadText(kModel, "common interface test model"));
        engine = std::make_unique<TRM::CServerDataEngine>(model);
    }

    // The index is passed as text so that a row can hold "" or "-1"; callers create the list
    // first.
    void AddAdapter(uint32_t inst, const std::string& index, const std::string& mac)
    {
        CParam row;
        row["networkadapterIndex"] = index;
        row["networkadapterMacAddress"] = mac;
        EXPECT_TRUE(engine->InsertRow("NetworkAdapter", COid(0), COid(inst), row));
    }

    TestSupport::TempRoot root;
    // Declared before the engine and so destroyed after it, as the engine is given this object's
    // address.
    TRM::ITrmHandler owner;
    std::unique_ptr<TRM::CServerDataEngine> engine;
};

// The adapter whose zero-based index is the connector's port, whatever its
// row instance; the first such row wins; a row without an index matches none.
TEST_F(CommonInterfaceVars, MacAddressOfTheAdapterWithThePortsIndex)
{
    EXPECT_EQ(CommonInterface::GetMacAddress(*engine, NETWORK_CONNECTOR_ETH0), ""); // no adapter table

    ASSERT_TRUE(engine->CreateList("NetworkAdapter", COid(0), &owner));
    // The order of the rows matters. Row 4 would win connector 1 if an empty index read as 0, row
    // 7 must beat row 5 for index 1 despite its higher instance, and row 6 would match connector 0
    // if 0 - 1 were looked up.
    AddAdapter(4, "", "00:00:00:00:00:04");
    AddAdapter(7, "1", "00:11:22:33:44:02");
    AddAdapter(2, "0", "00:11:22:33:44:01");
    AddAdapter(3, "2", "00:11:22:33:44:03");
    AddAdapter(5, "1", "00:00:00:00:00:05");
    AddAdapter(6, "-1", "00:00:00:00:00:06");

    const std::pair<uint32_t, const char*> cases[] = {
        {1, "00:11:22:33:44:01"}, {2, "00:11:22:33:44:02"}, {3, "00:11:22:33:44:03"}, {0, ""}, {4, ""}};
    for (const auto& [connector, mac] : cases)
        EXPECT_EQ(CommonInterface::GetMacAddress(*engine, static_cast<NetworkConnector_e>(connector)), mac)
            << connector;
}

TEST_F(CommonInterfaceVars, ActiveInputTypeOfThePrimaryOrSecondaryInput)
{
    EXPECT_EQ(CommonInterface::GetActiveInputType(*engine), INPUT_TYPE_NONE); // no input selection yet

    ASSERT_TRUE(engine->CreateGroup("InputSelection", COid(0), &owner));
    struct Case {
        const char* active;
        const char* primary;
        const char* secondary;
        uint32_t type;
    };
    // "1" and "true" select the primary input, "2" the secondary; anything else gives type 0.
    const Case cases[] = {
        {"1", "3", "4", 3},
        {"2", "3", "4", 4},
        {"true", "2", "1", 2},
        {"0", "3", "4", 0}, // a primary input alone does not make it active
        {"3", "3", "4", 0},
        {"", "3", "4", 0},
        {"x", "3", "4", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.active);
        // All three variables are set for each row, so nothing carries over from the row before.
        engine->UpdateVar("inputselectionPrimary", COid(0), c.primary);
        engine->UpdateVar("inputselectionSecondary", COid(0), c.secondary);
        engine->UpdateVar("inputSelectionActive", COid(0), c.active);
        EXPECT_EQ(CommonInterface::GetActiveInputType(*engine), c.type);
    }
}

} // namespace
