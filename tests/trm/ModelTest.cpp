// The data model: files, kinds, defaults, lists and their row status.

#include "trm/Model.h"

#include "TempRoot.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

using TRM::CModel;

// Loads model definitions from JSON text or from a directory into a CModel and reads back what was
// kept through FindVar and FindContainer. A load that returns false can still leave good
// definitions behind, so the tests check the returned flag and the remaining variables separately.
// Each variable found carries its own rule for accepted values, which is asked through
// allowed.Allows and put into words by allowed.Describe. Every model is local to its test or loop
// pass, so no test relies on another having run.
TEST(Model, LoadsGroupsListsAndVariables)
{
    CModel model;
    ASSERT_TRUE(model.LoadText(R"({
      "groups": {"Unit": {"variables": {
          "unitMode":   {"kind": "setting", "default": "0"},
          "unitStatus": {"kind": "status", "default": 1},
          "unitUidLed": {"kind": "setting", "default": "2", "persist": false},
          "updateStart":{"kind": "command"},
          "unitTemp":   {"kind": "status", "volatile": true}}}},
      "lists": {"IpmxInputIgmp": {"rowStatus": true, "persistRows": true, "variables": {
          "ipmxinputigmpSourceIp": {"kind": "setting", "validator": "quorlin.ipRowStatus"}}}}
    })"));

    const TRM::VarDef_t* mode = model.FindVar("unitMode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->container, "Unit");
    EXPECT_FALSE(mode->inList);
    EXPECT_EQ(mode->kind, TRM::VAR_SETTING);
    EXPECT_TRUE(mode->hasDefault);
    // The definition of unitMode says nothing about persistence, so a setting persists unless it
    // opts out, as unitUidLed does below.
    EXPECT_TRUE(mode->persist);

    EXPECT_EQ(model.FindVar("unitStatus")->defaultValue, "1"); // a number default is its text
    EXPECT_FALSE(model.FindVar("unitStatus")->persist);       // status is never persisted
    EXPECT_FALSE(model.FindVar("unitUidLed")->persist);
    // No "persist" is given here either; the command kind alone makes it false.
    EXPECT_FALSE(model.FindVar("updateStart")->persist);
    EXPECT_FALSE(model.FindVar("updateStart")->hasDefault);
    EXPECT_TRUE(model.FindVar("unitTemp")->isVolatile);
    EXPECT_EQ(model.FindVar("ipmxinputigmpSourceIp")->validator, "quorlin.ipRowStatus");
    EXPECT_EQ(model.FindVar("nothing"), nullptr);

    const TRM::ContainerDef_t* list = model.FindContainer("IpmxInputIgmp");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isList);
    EXPECT_TRUE(list->rowStatus);
    EXPECT_TRUE(list->persistRows);
    // The row status variable comes with the list.
    EXPECT_EQ(CModel::RowStatusLabel("IpmxInputIgmp"), "ipmxinputigmpRowStatus");
    // The JSON never declares this label. "rowStatus": true on the list adds it, named after the
    // list in lower case plus "RowStatus", and it is found like a declared variable.
    const TRM::VarDef_t* rowStatus = model.FindVar("ipmxinputigmpRowStatus");
    ASSERT_NE(rowStatus, nullptr);
    EXPECT_TRUE(rowStatus->inList);
    EXPECT_EQ(rowStatus->kind, TRM::VAR_COMMAND);

    // Labels keep the order of the definition. Sorted by name, unitTemp would come before
    // unitUidLed, so this comparison would catch a sorted container.
    EXPECT_EQ(model.FindContainer("Unit")->labels,
              (std::vector<std::string>{"unitMode", "unitStatus", "unitUidLed", "updateStart", "unitTemp"}));
}

TEST(Model, BadDefinitionsAreReported)
{
    // One model takes all the loads of this test on purpose: the group G from the third load must
    // still be there when the last one tries to reuse its name.
    CModel model;
    EXPECT_FALSE(model.LoadText("not json", "broken"));
    // Valid JSON is not enough, the top level has to be an object.
    EXPECT_FALSE(model.LoadText("[1]", "array"));
    // The bad variable is left out, the good one stays.
    EXPECT_FALSE(model.LoadText(R"({"groups":{"G":{"variables":{
        "gGood":{"kind":"setting"}, "gBad":{"kind":"sometimes"}, "gNone":{}}}}})"));
    EXPECT_NE(model.FindVar("gGood"), nullptr);
    EXPECT_EQ(model.FindVar("gBad"), nullptr);
    // A kind has no default: an empty definition is refused just like an unknown kind.
    EXPECT_EQ(model.FindVar("gNone"), nullptr);
    // A group name reused as a list.
    EXPECT_FALSE(model.LoadText(R"({"lists":{"G":{"variables":{"gRow":{"kind":"setting"}}}}})"));
    EXPECT_FALSE(model.FindContainer("G")->isList);
    // The variables of the refused list go with it; gRow is not added to the group G instead.
    EXPECT_EQ(model.FindVar("gRow"), nullptr);
}

TEST(Model, ListsHaveARowBound)
{
    const struct {
        // A raw piece of JSON with its own trailing comma, pasted in front of "variables". The
        // empty string therefore gives a valid list without any maxRows.
        const char* bound;
        bool ok;
        size_t maxRows;
    } cases[] = {
        {"", true, CModel::DEFAULT_MAX_ROWS}, {R"("maxRows": 64,)", true, 64},
        {R"("maxRows": 0,)", false, CModel::DEFAULT_MAX_ROWS}, {R"("maxRows": -3,)", false, CModel::DEFAULT_MAX_ROWS},
        {R"("maxRows": "64",)", false, CModel::DEFAULT_MAX_ROWS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        // A new model for each case, so that the Alarm list of an earlier pass cannot affect the
        // bound read here.
        CModel model;
        EXPECT_EQ(model.LoadText(std::string(R"({"lists": {"Alarm": {)") + c.bound +
                                 R"( "variables": {"alarmState": {"kind": "setting"}}}}})"),
                  c.ok);
        ASSERT_NE(model.FindContainer("Alarm"), nullptr);
        // A bad bound fails the load but keeps the list, with the default bound. So 0, -3 and the
        // text "64" all end at DEFAULT_MAX_ROWS, while the number 64 is taken.
        EXPECT_EQ(model.FindContainer("Alarm")->maxRows, c.maxRows);
    }
}

TEST(Model, DeclaredValuesOfAVariable)
{
    CModel model;
    ASSERT_TRUE(model.LoadText(R"({"groups":{"G":{"variables":{
        "gFree":    {"kind":"setting"},
        "gSwitch":  {"kind":"setting", "values":["1","2"]},
        "gPercent": {"kind":"setting", "range":[0,100]},
        "gServer":  {"kind":"setting", "format":"ipv4", "values":[""]},
        "gFlag":    {"kind":"setting", "format":"bool"}}}}})"));
    const struct {
        const char* label;
        // A std::string because one case holds a zero byte: std::string("1\0", 2) is two
        // characters long, where a C string would end after the "1" and wrongly match an allowed
        // value.
        std::string value;
        bool allowed;
    } cases[] = {
        {"gFree", "anything", true},     {"gFree", "", true},
        {"gSwitch", "1", true},          {"gSwitch", "2", true},           {"gSwitch", "hello", false},
        {"gSwitch", "", false},          {"gSwitch", "-5", false},         {"gSwitch", std::string("1\0", 2), false},
        {"gSwitch", "01", false},        {"gSwitch", "true", false},
        {"gPercent", "0", true},         {"gPercent", "100", true},        {"gPercent", "101", false},
        {"gPercent", "-1", false},       {"gPercent", "50 ", false},       {"gPercent", "+5", false},
        {"gPercent", "007", false},      {"gPercent", "99999999999999999999", false},
        {"gServer", "10.0.0.1", true},   {"gServer", "", true},            {"gServer", "10.0.0", false},
        {"gServer", "10.0.0.256", false}, {"gServer", "host.example", false},
        {"gFlag", "1", true},            {"gFlag", "0", true},             {"gFlag", "TRUE", true},
        {"gFlag", "false", true},        {"gFlag", "2", false},            {"gFlag", "yes", false},
        {"gFlag", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.FindVar(c.label)->allowed.Allows(c.value), c.allowed) << c.label << " '" << c.value << "'";
    EXPECT_EQ(model.FindVar("gSwitch")->allowed.Describe(), "1, 2");
    EXPECT_EQ(model.FindVar("gPercent")->allowed.Describe(), "a whole number from 0 to 100");
    EXPECT_EQ(model.FindVar("gServer")->allowed.Describe(), "\"\" or an IPv4 address");
    EXPECT_EQ(model.FindVar("gFlag")->allowed.Describe(), "a boolean (1, 0, true or false)");

    // Declarations that cannot be taken leave the variable out.
    for (const char* bad : {R"("values":[])", R"("values":"1")", R"("values":[1])", R"("range":[5,1])",
                            R"("range":[0])", R"("range":["0","9"])", R"("format":"hostname")"}) {
        CModel other;
        // Each piece breaks one rule: an empty list, a list that is no array, a number as a value,
        // a reversed range, a single bound, bounds given as text, an unknown format.
        EXPECT_FALSE(other.LoadText(std::string(R"({"groups":{"G":{"variables":{"gBad":{"kind":"setting",)") + bad +
                                    "}}}}}"))
            << bad;
        // The variable must be missing, not present without a restriction, or a mistyped
        // declaration would accept any value.
        EXPECT_EQ(other.FindVar("gBad"), nullptr) << bad;
    }
}

// The product's settings of the codecs, audio, PTP, NMOS, USB-over-IP and
// RS-232 take only what their model files declare.
TEST(Model, TheProductsSettingsTakeOnlyTheirDeclaredValues)
{
    const TRM::CModel model = TestSupport::ProductModel();
    const struct {
        const char* label;
        std::vector<const char*> taken;
        std::vector<const char*> refused;
    } cases[] = {
        {"nmosManualPort", {"1", "8181", "65535"}, {"0", "65536", "port", "", "-1"}},
        {"nmosRegistrationMode", {"1", "2", "3"}, {"true", "", "1.5"}},
        {"nmosStartup", {"1", "2"}, {"0", "yes"}},
        {"nmosNic", {"1", "3"}, {"4", "eth0"}},
        {"ptpDomain", {"0", "127", "255"}, {"256", "-1", "x"}},
        {"ptpLogAnnounceInterval", {"-2", "-128", "127"}, {"128", "-129"}},
        {"serialSpeed", {"1", "11"}, {"0", "12", "115200"}},
        {"serialConnectIpAddress", {"", "192.0.2.7"}, {"host", "192.0.2.256"}},
        {"usbipserverEnable", {"2", "1", "0", "TRUE", "false"}, {"yes", "3"}},
        {"usbipclientNic", {"1", "3"}, {"0", "4"}},
        {"analogaudioOutputVolumeControl", {"0", "255"}, {"256", "loud"}},
    };
    // The samples sit on both sides of the limits: serialSpeed takes 1 and 11 but not 0 or 12,
    // ptpLogAnnounceInterval takes -128 and 127 but not -129 or 128.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto* var = model.FindVar(c.label);
        // Ends the whole test, so labels after a missing one are not checked in that run.
        ASSERT_NE(var, nullptr);
        for (const char* value : c.taken)
            EXPECT_TRUE(var->allowed.Allows(value)) << "'" << value << "'";
        for (const char* value : c.refused)
            EXPECT_FALSE(var->allowed.Allows(value)) << "'" << value << "'";
    }
}

TEST(Model, DirectoryInNameOrderFirstDefinitionWins)
{
    TestSupport::TempRoot root;
    const std::string dir = root.Host("/models");
    // Written before a.json, so loading in order of creation would give the default "b" and fail
    // the test.
    root.Write("/models/b.json", R"({"groups":{"Unit":{"variables":{"unitMode":{"kind":"status","default":"b"},
                                     "unitExtra":{"kind":"setting"}}}}})");
    root.Write("/models/a.json", R"({"groups":{"Unit":{"variables":{"unitMode":{"kind":"setting","default":"a"}}}}})");
    root.Write("/models/c.json", "{ broken");
    root.Write("/models/notes.txt", "ignored");

    CModel model;
    EXPECT_FALSE(model.LoadDir(dir)); // c.json is broken; the others load
    ASSERT_NE(model.FindVar("unitMode"), nullptr);
    // a.json comes first by name and settles both default and kind. The later definition in b.json
    // changes neither, yet its new variable unitExtra still joins the same group.
    EXPECT_EQ(model.FindVar("unitMode")->defaultValue, "a");
    EXPECT_EQ(model.FindVar("unitMode")->kind, TRM::VAR_SETTING);
    EXPECT_NE(model.FindVar("unitExtra"), nullptr);
    EXPECT_EQ(model.FindContainer("Unit")->labels, (std::vector<std::string>{"unitMode", "unitExtra"}));

    CModel none;
    // A directory that does not exist is a failure, not an empty model.
    EXPECT_FALSE(none.LoadDir(root.Host("/no/models")));
}

} // namespace
