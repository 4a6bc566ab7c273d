// Rows made and destroyed by clients through the list's row status.

#include "EngineFixture.h"

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::COp;
using TRM::CRet;

const char* const kStatus = "ipmxinputigmpRowStatus";
const char* const kSource = "ipmxinputigmpSourceIp";

class RowTest : public EngineTest {
protected:
    RowTest()
    {
        EXPECT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
        engine->Subscribe(kSource, &sink, "%");
        engine->Subscribe(kStatus, &sink, "%");
    }
    std::string Rows() { return engine->GetObjectVars("test", TRM::CParam("IpmxInputIgmp")).GetValue().Serialize(); }
};

TEST_F(RowTest, WithoutRecordHandlerTheEngineMakesAndRemovesRows)
{
    engine->RegRowCreateHandler("IpmxInputIgmp", COid(0), &other);
    engine->RegRowDestroyHandler("IpmxInputIgmp", COid(0), &other);
    engine->RegTrmEventHandler(&other);

    CRet ret = Txn({COp(kSource, COid(3), "239.1.1.1"), COp(kStatus, COid(3), "4")});
    ASSERT_TRUE(ret) << ret.GetMessage();
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{".3":{"ipmxinputigmpSourceIp":"239.1.1.1","ipmxinputigmpState":"0"}}})");
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   R"(other:executeCreate .3 {"ipmxinputigmpSourceIp":"239.1.1.1"})",
                                   "sink ipmxinputigmpSourceIp.3 ->239.1.1.1",
                                   "sink ipmxinputigmpRowStatus.3 ->4",
                                   "other:event7",
                               }));

    // Later operations on the row go to the list's owner.
    journal.Clear();
    ASSERT_TRUE(Txn({COp(kSource, COid(3), "239.1.1.2")}));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec ipmxinputigmpSourceIp.3=239.1.1.2",
                                                         "sink ipmxinputigmpSourceIp.3 239.1.1.1->239.1.1.2",
                                                         "other:event7"}));

    journal.Clear();
    ASSERT_TRUE(Txn({COp(kStatus, COid(3), "6")}));
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{}})");
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"other:executeDestroy .3", "sink ipmxinputigmpRowStatus.3 ->6",
                                                         "other:event7"}));
}

TEST_F(RowTest, RecordHandlerDecidesThenExecuteHandlersAreTold)
{
    unit.recordRows = true;
    engine->RegRecordRowHandler("IpmxInputIgmp", COid(0), &unit);
    engine->RegRowCreateHandler("IpmxInputIgmp", COid(0), &other);
    engine->RegRowDestroyHandler("IpmxInputIgmp", COid(0), &other);

    ASSERT_TRUE(Txn({COp(kStatus, COid(1, 7), "5"), COp(kSource, COid(1, 7), "10.0.0.1")}));
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{".1.7":{"ipmxinputigmpSourceIp":"10.0.0.1","ipmxinputigmpState":"0"}}})");
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                   R"(unit:recordCreate .1.7 {"ipmxinputigmpSourceIp":"10.0.0.1"})",
                                   R"(other:executeCreate .1.7 {"ipmxinputigmpSourceIp":"10.0.0.1"})",
                                   "sink ipmxinputigmpRowStatus.1.7 ->5",
                                   "sink ipmxinputigmpSourceIp.1.7 ->10.0.0.1",
                               }));

    journal.Clear();
    ASSERT_TRUE(Txn({COp(kStatus, COid(1, 7), "6")}));
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{}})");
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:recordDestroy .1.7", "other:executeDestroy .1.7",
                                                         "sink ipmxinputigmpRowStatus.1.7 ->6"}));
}

TEST_F(RowTest, UnrecordedChangesAreNotMade)
{
    // A record handler that does not mark the row: the row is not made, what
    // came before in the transaction stays, what came after is not done.
    engine->RegRecordRowHandler("IpmxInputIgmp", COid(0), &unit);
    engine->RegRowCreateHandler("IpmxInputIgmp", COid(0), &other);
    engine->RegTrmEventHandler(&other);
    CRet ret = Txn({COp("unitName", COid(0), "before"), COp(kStatus, COid(2), "4"), COp("unitMode", COid(0), "5")});
    EXPECT_FALSE(ret);
    EXPECT_EQ(ret.GetMessage(), "Row .2 of IpmxInputIgmp was not created");
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{}})");
    EXPECT_EQ(Get("unitName"), "before");
    EXPECT_EQ(Get("unitMode"), "0");
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec unitName.0=before", "unit:recordCreate .2 {}",
                                                         "other:event7"}));

    // The same for a destruction nobody records.
    ASSERT_TRUE(engine->InsertRow("IpmxInputIgmp", COid(0), COid(2)));
    journal.Clear();
    ret = Txn({COp(kStatus, COid(2), "6")});
    EXPECT_EQ(ret.GetMessage(), "Row .2 of IpmxInputIgmp was not destroyed");
    EXPECT_NE(Rows(), R"({"IpmxInputIgmp":{}})");
}

TEST_F(RowTest, RowOperationsAreChecked)
{
    ASSERT_TRUE(engine->InsertRow("IpmxInputIgmp", COid(0), COid(1)));
    struct Case {
        std::vector<COp> ops;
        const char* message;
    };
    const Case cases[] = {
        {{COp(kSource, COid(4), "1.2.3.4")}, "Row .4 of IpmxInputIgmp does not exist"},
        {{COp(kStatus, COid(1), "4")}, "Row .1 of IpmxInputIgmp exists"},
        {{COp(kStatus, COid(4), "6")}, "Row .4 of IpmxInputIgmp does not exist"},
        {{COp(kStatus, COid(4), "1")}, "Row .4 of IpmxInputIgmp does not exist"},
        {{COp(kStatus, COid(4), "9")}, "Invalid row status 9 for ipmxinputigmpRowStatus"},
        {{COp(kStatus, COid(4), "abc")}, "Invalid row status abc for ipmxinputigmpRowStatus"},
        {{COp("ipmxinputigmpState", COid(1), "1")}, "ipmxinputigmpState is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CRet ret = Txn(c.ops);
        EXPECT_FALSE(ret);
        EXPECT_EQ(ret.GetMessage(), c.message);
    }
    EXPECT_EQ(Rows(), R"({"IpmxInputIgmp":{".1":{"ipmxinputigmpSourceIp":"0.0.0.0","ipmxinputigmpState":"0"}}})");
    EXPECT_EQ(journal.Lines(), std::vector<std::string>());

    // Setting an existing row active goes to the owner; nothing is stored for it.
    ASSERT_TRUE(Txn({COp(kStatus, COid(1), "1")}));
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"unit:exec ipmxinputigmpRowStatus.1=1",
                                                         "sink ipmxinputigmpRowStatus.1 ->1"}));
    EXPECT_EQ(Get(kStatus, COid(1)), "<none>");
}

} // namespace
} // namespace TrmTest
