// Reads: single variables, patterns, value queries, whole objects.

#include "EngineFixture.h"

namespace TrmTest {
namespace {

using TRM::COid;
using TRM::CParam;

// Unit.0 and Unit.1, IpmxOutput rows .5 and .1 under list instance .1 and
// .2.1 under .2 (inserted in that order).
class ReadTest : public EngineTest {
protected:
    // Row .5 goes in before row .1 so that the expected texts below can tell insertion order from
    // numeric order. Only .5 is given an ipmxoutputName; the other rows have no value for it, and
    // the tests count on that gap.
    ReadTest()
    {
        EXPECT_TRUE(engine->CreateGroup("Unit", COid(1), &unit));
        EXPECT_TRUE(engine->CreateList("IpmxOutput", COid(1), &unit));
        // A different owner for the second instance lets RowsAndTheirOwners tell which component a
        // client's write reaches.
        EXPECT_TRUE(engine->CreateList("IpmxOutput", COid(2), &other));
        CParam five;
        five["ipmxoutputName"] = "five";
        EXPECT_TRUE(engine->InsertRow("IpmxOutput", COid(1), COid(5), five));
        EXPECT_TRUE(engine->InsertRow("IpmxOutput", COid(1), COid(1)));
        EXPECT_TRUE(engine->InsertRow("IpmxOutput", COid(2), COid(2, 1)));
        engine->UpdateVar("unitMode", COid(1), "1");
        // No list instance is passed here: the row's own id is enough to find it. This "up" is the
        // one state that differs from the default "idle", which the value query and the replaced
        // row depend on.
        engine->UpdateVar("ipmxoutputState", COid(1), "up");
    }
};

TEST_F(ReadTest, SingleVariables)
{
    EXPECT_EQ(Get("unitMode", COid(1)), "1");
    EXPECT_EQ(Get("unitName"), "qrl");
    // A variable without a value, an unknown label and an instance that does not exist all read
    // the same through Get.
    EXPECT_EQ(Get("unitUpload"), "<none>"); // no default, never written
    EXPECT_EQ(Get("noSuchVar"), "<none>");
    EXPECT_EQ(Get("unitMode", COid(9)), "<none>");
    EXPECT_EQ(Get("ipmxoutputName", COid(5)), "five");
    EXPECT_EQ(Get("ipmxoutputState", COid(2, 1)), "idle");

    EXPECT_EQ(engine->GetVarByPath("test", "unitMode.1").GetValue().ToString(), "1");
    // The label ends at the first dot and all numbers after it form the instance, so
    // "ipmxoutputState.2.1" is row .2.1.
    EXPECT_EQ(engine->GetVarByPath("test", "ipmxoutputState.2.1").GetValue().ToString(), "idle");
    // A path must carry an instance made of numbers; without one it is refused, even though
    // unitMode.0 exists.
    EXPECT_FALSE(engine->GetVarByPath("test", "unitMode"));
    EXPECT_FALSE(engine->GetVarByPath("test", "unitMode.x"));
    // Values stay strings even when they look like numbers.
    EXPECT_TRUE(engine->GetVar("test", "unitMode", COid(0)).GetValue().IsString());
}

// Results are compared as serialized text, so the order of variables and instances is checked as
// well as the values. A pattern without an instance reaches every instance, just as "unitMode.%"
// does, and a value matched by two patterns appears once.
TEST_F(ReadTest, PatternTable)
{
    struct Case {
        std::vector<std::string> patterns;
        const char* expected;
    };
    const Case cases[] = {
        {{"unitMode"}, R"({"unitMode":{".0":"0",".1":"1"}})"},
        {{"unitMode.1"}, R"({"unitMode":{".1":"1"}})"},
        {{"unitMode.%"}, R"({"unitMode":{".0":"0",".1":"1"}})"},
        {{"%Mode.1"}, R"({"unitMode":{".1":"1"}})"},
        {{"unitM%", "unitN%"}, R"({"unitMode":{".0":"0",".1":"1"},"unitName":{".0":"qrl",".1":"qrl"}})"},
        {{"ipmxoutputState"}, R"({"ipmxoutputState":{".5":"idle",".1":"up",".2.1":"idle"}})"},
        {{"ipmxoutput%.2.%"}, R"({"ipmxoutputState":{".2.1":"idle"}})"},
        {{"ipmxoutputName%"}, R"({"ipmxoutputName":{".5":"five"}})"},
        {{"ipmxoutputState.1", "ipmxoutputState.1"}, R"({"ipmxoutputState":{".1":"up"}})"},
        {{"unitUpload"}, "null"},
        {{"unitMode.9"}, "null"},
        {{"nothing%"}, "null"},
        {{"nothing"}, "null"},
        {{}, "null"},
    };
    for (const auto& c : cases) {
        std::string all;
        for (const auto& p : c.patterns)
            all += p + " ";
        SCOPED_TRACE(all);
        TRM::CRet ret = engine->GetVars("test", c.patterns);
        // Matching nothing is not an error: the call succeeds with a null value, also for an empty
        // pattern list.
        ASSERT_TRUE(ret);
        EXPECT_EQ(ret.GetValue().Serialize(), c.expected);
    }
    // "unit%" reaches every unit variable that has a value.
    const CParam units = engine->GetVars("test", {"unit%"}).GetValue();
    // unitUpload matches too but has no value, so it is left out.
    EXPECT_EQ(units.GetMemberNames(), (std::vector<std::string>{"unitMode", "unitName", "unitStatus", "unitUidLed",
                                                                "unitAlarmCond", "unitPort"}));
}

// Instances compared digit by digit against the text after the label.
TEST_F(ReadTest, PatternsMatchInstanceTextsOfSeveralDigits)
{
    // These rows follow the three of the fixture, so the order is .5, .1, .2.1, .10, .105, .1.20,
    // .4294967295, by insertion across both list instances. The last is the largest 32-bit number,
    // the longest text one part can have.
    for (const COid& row : {COid(10), COid(105), COid(1, 20), COid(std::vector<uint32_t>{4294967295u})})
        ASSERT_TRUE(engine->InsertRow("IpmxOutput", COid(1), row));
    struct Case {
        const char* pattern;
        std::vector<std::string> insts; // of ipmxoutputState, in row order
    };
    // The % stands for any run of characters, dots and the empty run included: ".1%" takes .1
    // itself, while ".1.%" needs a second dot and takes only .1.20. The whole text must match, so
    // ".%0" leaves out .105 and ".%." finds nothing.
    const Case cases[] = {
        {"ipmxoutputState.1%", {".1", ".10", ".105", ".1.20"}},
        {"ipmxoutputState.1.%", {".1.20"}},
        {"ipmxoutputState.10", {".10"}},
        {"ipmxoutputState.%0", {".10", ".1.20"}},
        {"ipmxoutputState.%0%", {".10", ".105", ".1.20"}},
        {"ipmxoutputState%5", {".5", ".105", ".4294967295"}},
        {"%State.%.%", {".2.1", ".1.20"}},
        {"ipmxoutputState.42949672%", {".4294967295"}},
        {"ipmxoutputState.%.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const CParam found = engine->GetVars("test", {c.pattern}).GetValue();
        // For the pattern that matches nothing, the lookup in the null result has to give an empty
        // list of names.
        EXPECT_EQ(found["ipmxoutputState"].GetMemberNames(), c.insts);
    }
}

TEST_F(ReadTest, QueryVarsKeepsMatchingValues)
{
    EXPECT_EQ(engine->QueryVars("test", {"ipmxoutputState"}, "idle").GetValue().Serialize(),
              R"({"ipmxoutputState":{".5":"idle",".2.1":"idle"}})");
    // The value filters each instance by itself: unitMode.0 is "0" and drops out, while unitStatus
    // keeps both instances at their default.
    EXPECT_EQ(engine->QueryVars("test", {"unitMode", "unitStatus"}, "1").GetValue().Serialize(),
              R"({"unitMode":{".1":"1"},"unitStatus":{".0":"1",".1":"1"}})");
    TRM::CRet none = engine->QueryVars("test", {"unitMode"}, "7");
    EXPECT_TRUE(none);
    EXPECT_TRUE(none.GetValue().IsNull());
}

TEST_F(ReadTest, ObjectShapes)
{
    // The unknown name, the missing instance Unit.7 and the list not yet created are skipped
    // without failing the call; the rest keep the order asked for.
    CParam names = CParam::StringArray({"IpmxOutput", "Unit.1", "IpmxOutput.2.1", "Nope", "Unit.7", "IpmxInputIgmp"});
    const CParam objects = engine->GetObjectVars("test", names).GetValue();
    EXPECT_EQ(objects.GetMemberNames(), (std::vector<std::string>{"IpmxOutput", "Unit.1", "IpmxOutput.2.1"}));
    EXPECT_EQ(objects["IpmxOutput"].Serialize(),
              R"({".5":{"ipmxoutputState":"idle","ipmxoutputName":"five"},".1":{"ipmxoutputState":"up"},)"
              R"(".2.1":{"ipmxoutputState":"idle"}})");
    // A single row still comes keyed by its instance, in the same shape as the whole list.
    EXPECT_EQ(objects["IpmxOutput.2.1"].Serialize(), R"({".2.1":{"ipmxoutputState":"idle"}})");
    EXPECT_EQ(objects["Unit.1"][".1"].Serialize(),
              R"({"unitMode":"1","unitName":"qrl","unitStatus":"1","unitUidLed":"2","unitAlarmCond":"0",)"
              R"("unitPort":"80"})");

    // One name, a whole group: every instance in creation order.
    const CParam group = engine->GetObjectVars("test", CParam("Unit")).GetValue();
    EXPECT_EQ(group["Unit"].GetMemberNames(), (std::vector<std::string>{".0", ".1"}));

    // A list that exists without rows.
    ASSERT_TRUE(engine->CreateList("IpmxInputIgmp", COid(0), &unit));
    // An empty object tells a list without rows from one never created, which is missing from the
    // result altogether.
    EXPECT_EQ(engine->GetObjectVars("test", CParam("IpmxInputIgmp")).GetValue().Serialize(), R"({"IpmxInputIgmp":{}})");
}

TEST_F(ReadTest, RowsAndTheirOwners)
{
    // Client operations on a row go to the owner of the row's list instance.
    ASSERT_TRUE(Txn({TRM::COp("ipmxoutputName", COid(2, 1), "b"), TRM::COp("ipmxoutputName", COid(5), "a")}));
    // The calls follow the order of the operations in the transaction: row .2.1 belongs to list
    // instance 2, whose owner is other, and row .5 to instance 1, owned by unit.
    EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"other:exec ipmxoutputName.2.1=b",
                                                         "unit:exec ipmxoutputName.5=a"}));

    // Inserting an existing row replaces its values (defaults for the rest).
    CParam values;
    values["ipmxoutputName"] = "again";
    ASSERT_TRUE(engine->InsertRow("IpmxOutput", COid(1), COid(1), values));
    // The state was "up" since the fixture; the insert did not name it, so it falls back to its
    // default.
    EXPECT_EQ(Get("ipmxoutputState", COid(1)), "idle");
    EXPECT_EQ(Get("ipmxoutputName", COid(1)), "again");
    EXPECT_FALSE(engine->InsertRow("IpmxInputIgmp", COid(0), COid(1))); // list not made
    EXPECT_FALSE(engine->InsertRow("Unit", COid(0), COid(1)));          // not a list

    // A write to a row that does not exist makes it; the list must exist.
    ASSERT_TRUE(engine->UpdateVar("ipmxoutputState", COid(3), "new"));
    EXPECT_EQ(Get("ipmxoutputState", COid(3)), "new");

    EXPECT_TRUE(engine->RemoveRow("IpmxOutput", COid(1), COid(5)));
    // Removing a row that is already gone is reported as a failure.
    EXPECT_FALSE(engine->RemoveRow("IpmxOutput", COid(1), COid(5)));
    EXPECT_EQ(Get("ipmxoutputName", COid(5)), "<none>");
    EXPECT_TRUE(engine->RemoveAllRows("IpmxOutput", COid(1)));
    // Row .3, made by the write above, went with instance 1 too; instance 2 keeps its row.
    EXPECT_EQ(engine->GetVars("test", {"ipmxoutputState"}).GetValue().Serialize(),
              R"({"ipmxoutputState":{".2.1":"idle"}})");
}

} // namespace
} // namespace TrmTest
