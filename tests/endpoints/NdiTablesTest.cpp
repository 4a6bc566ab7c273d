// The NDI tables: clients' rows and the validators that refuse incomplete ones.

#include "endpoints/NdiTables.h"

#include "UnitServer.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using TRM::COid;
using TRM::COp;

// Member order matters: the tables take the server and the schedule, so they are declared after
// both and destroyed before them, and the schedule likewise follows its clock.
class NdiTablesTest : public ::testing::Test {
protected:
    // The body runs once all members exist. The tests write outputState at this same index 0 as a
    // change outside the NDI tables.
    NdiTablesTest() { server.Group("Output", COid(0)); }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    CoreTest::UnitServer server{1};
    std::unique_ptr<NdiInput> input{new NdiInput(server.Server(), COid(1), schedule)};
    std::unique_ptr<NdiOutput> output{new NdiOutput(server.Server(), COid(1), schedule)};
};

// These are compared with the transaction's whole message, so any rewording in the validators has
// to be repeated here.
const char* const NAME = "The ndi input name cannot be empty";
const char* const URL = "The ndi input source url cannot be empty";
const char* const STREAM = "The ndi output stream name cannot be empty";

TEST_F(NdiTablesTest, RowsWithoutTheirRequiredValuesAreRefused)
{
    // The cases share one server and depend on their order. A refused creation must leave no row
    // 1.1 behind, since later cases create it again; the accepted "blanks" case stores the row
    // that the next one tries to empty.
    const COp other("outputState", COid(0), "2");
    const struct {
        const char* name;
        std::vector<COp> ops;
        const char* refusal; // "" when accepted
    } cases[] = {
        {"no rows: anything passes", {other}, ""},
        {"a name, no URL", {COp("ndiinputRowStatus", COid("1.1"), "4"), COp("ndiinputName", COid("1.1"), "cam")}, URL},
        {"neither: the name first", {COp("ndiinputRowStatus", COid("1.1"), "4")}, NAME},
        {"an explicit empty URL",
         {COp("ndiinputRowStatus", COid("1.1"), "4"), COp("ndiinputName", COid("1.1"), "cam"),
          COp("ndiinputSourceUrl", COid("1.1"), "")},
         URL},
        {"blanks are values",
         {COp("ndiinputRowStatus", COid("1.1"), "4"), COp("ndiinputName", COid("1.1"), " "),
          COp("ndiinputSourceUrl", COid("1.1"), "  ")},
         ""},
        {"emptying a stored row's name", {COp("ndiinputName", COid("1.1"), "")}, NAME},
        {"an output row without a stream name", {COp("ndioutputRowStatus", COid("1.1"), "4")}, STREAM},
        {"an output row with one",
         {COp("ndioutputRowStatus", COid("1.1"), "4"), COp("ndioutputStreamName", COid("1.1"), "studio")},
         ""},
        {"an output row emptied", {COp("ndioutputStreamName", COid("1.1"), "")}, STREAM},
        {"complete rows: anything passes", {other, COp("ndiinputName", COid("1.1"), "cam")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRM::CTxnS txn("test");
        // All operations of a case go into one transaction, so a row is judged with its name and
        // URL in place and not right after its creation.
        for (const auto& op : c.ops)
            txn.AddOp(op);
        const TRM::CRet result = server.Engine().ExecuteTransaction(txn);
        // An empty refusal means the case must succeed, any other text that it must fail; the
        // message is compared only in the second case.
        EXPECT_EQ(*c.refusal == 0, bool(result)) << result.GetMessage();
        if (*c.refusal) {
            EXPECT_EQ(c.refusal, result.GetMessage());
        }
    }
    // The blank URL dates from the "blanks" case and "cam" from the last one. "studio" shows that
    // the refused emptying changed nothing.
    EXPECT_EQ("  ", server.Read("ndiinputSourceUrl.1.1"));
    EXPECT_EQ("cam", server.Read("ndiinputName.1.1"));
    EXPECT_EQ("studio", server.Read("ndioutputStreamName.1.1"));
}

// An incomplete row that is stored (the server's own insert) blocks only
// transactions on its list, until it is deleted.
TEST_F(NdiTablesTest, AStoredIncompleteRowBlocksItsListUntilDeleted)
{
    ASSERT_TRUE(server.Txn({COp("ndiinputRowStatus", COid("1.1"), "4"), COp("ndiinputName", COid("1.1"), "a"),
                            COp("ndiinputSourceUrl", COid("1.1"), "ndi://a")}));
    // Inserting through the engine directly stores row 1.2 without name or URL, which a client's
    // transaction could not do.
    ASSERT_TRUE(server.Engine().InsertRow("NdiInput", COid(1), COid("1.2"), TRM::CParam()));

    EXPECT_TRUE(server.Txn({COp("outputState", COid(0), "2")}));
    EXPECT_TRUE(server.Txn({COp("ndioutputRowStatus", COid("1.1"), "4"), COp("ndioutputStreamName", COid("1.1"), "s")}));
    // The change to row 1.1 is fine in itself; row 1.2 causes the refusal, and its missing name is
    // reported before its missing URL.
    TRM::CRet ret = server.Txn({COp("ndiinputSourceUrl", COid("1.1"), "ndi://b")});
    EXPECT_FALSE(ret);
    EXPECT_EQ(NAME, ret.GetMessage());
    EXPECT_EQ("ndi://a", server.Read("ndiinputSourceUrl.1.1"));

    // Status 6 deletes the row. This transaction passes because the list is judged without row
    // 1.2.
    ASSERT_TRUE(server.Txn({COp("ndiinputRowStatus", COid("1.2"), "6")}));
    EXPECT_TRUE(server.Txn({COp("ndiinputSourceUrl", COid("1.1"), "ndi://b")}));
    EXPECT_EQ("ndi://b", server.Read("ndiinputSourceUrl.1.1"));
}

// Once destroyed, neither the tables nor their validators are called.
TEST_F(NdiTablesTest, DestructionUnregistersTheValidators)
{
    // The server outlives the tables here. A bare row creation, refused in the first test for both
    // lists, must now be accepted.
    input.reset();
    output.reset();
    EXPECT_TRUE(server.Txn({COp("ndiinputRowStatus", COid("1.1"), "4")}));
    EXPECT_TRUE(server.Txn({COp("ndioutputRowStatus", COid("1.1"), "4")}));
}

} // namespace
