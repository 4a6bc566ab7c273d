// The tree value: JSON text, members, arrays, files and the framework file envelope.

#include "trm/Param.h"

#include "TempRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

namespace {

using TRM::CParam;

TEST(Param, RoundTripKeepsMemberOrderAndTypes)
{
    const std::string text =
        R"({"zeta":"1","alpha":{"b":2,"a":[true,null,-7,1.5]},"mid":"x\"y","empty":{},"list":[]})";
    CParam p;
    ASSERT_TRUE(p.Deserialize(text));
    EXPECT_EQ(p.Serialize(), text);
    EXPECT_EQ(p.GetMemberNames(), (std::vector<std::string>{"zeta", "alpha", "mid", "empty", "list"}));
    EXPECT_EQ(p["alpha"]["a"][0].GetType(), CParam::TYPE_BOOL);
    EXPECT_EQ(p["alpha"]["a"][1].GetType(), CParam::TYPE_NULL);
    EXPECT_EQ(p["alpha"]["a"][2].GetType(), CParam::TYPE_NUMBER);
    EXPECT_EQ(p["alpha"]["a"][3].GetType(), CParam::TYPE_REAL);
    EXPECT_EQ(p["zeta"].GetType(), CParam::TYPE_STRING);

    CParam again;
    ASSERT_TRUE(again.Deserialize(p.Serialize(true)));
    EXPECT_EQ(again, p);
}

TEST(Param, NotJsonLeavesNull)
{
    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nope"}) {
        CParam p("before");
        EXPECT_FALSE(p.Deserialize(bad)) << bad;
        EXPECT_TRUE(p.IsNull()) << bad;
    }
    // Nesting beyond any real document is refused instead of exhausting the stack.
    const size_t deep = 200000;
    CParam p;
    EXPECT_FALSE(p.Deserialize(std::string(deep, '[') + std::string(deep, ']')));
    EXPECT_TRUE(p.IsNull());
    // Brackets inside strings do not count; ordinary nesting passes.
    EXPECT_TRUE(p.Deserialize("[\"" + std::string(deep, '[') + "\"]"));
    EXPECT_TRUE(p.Deserialize(std::string(100, '[') + std::string(100, ']')));
    EXPECT_EQ(p.Serialize(), std::string(100, '[') + std::string(100, ']'));
}

// Requests and answers in their usual form take a quicker way than other
// text: both must accept, refuse and build the same.
TEST(Param, PlainAndGeneralTextParseAlike)
{
    const struct {
        std::string text;
        bool ok;
        std::string compact;
    } cases[] = {
        {R"( {"op" : "txn", "id":7, "ops":[ {"a":"1"} ,{}], "n":null,"t":true,"f":false} )", true,
         R"({"op":"txn","id":7,"ops":[{"a":"1"},{}],"n":null,"t":true,"f":false})"},
        {"\t[\r\n]\n", true, "[]"},
        {R"({"a":1,"a":{"b":2}})", true, R"({"a":{"b":2}})"},
        {"[0,-1,123456789012345678,-123456789012345678]", true, "[0,-1,123456789012345678,-123456789012345678]"},
        {"[1234567890123456789]", true, "[1234567890123456789]"},
        {"[-0]", true, "[0]"},
        {"[1.5,2e3,-0.25]", true, "[1.5,2000.0,-0.25]"},
        {R"(["a\"b","\u0041","é","\u007f"])", true, "[\"a\\\"b\",\"A\",\"é\",\"\x7f\"]"},
        {"\"x\"", true, "\"x\""},
        {"[01]", false, ""},
        {"[1,]", false, ""},
        {"{,}", false, ""},
        {R"({"a" 1})", false, ""},
        {"{} x", false, ""},
        {"truex", false, ""},
        {"[tru]", false, ""},
        {"[-]", false, ""},
        {std::string("[\"a\0b\"]", 7), false, ""},
        {"[\"a\tb\"]", false, ""},
        {"\"open", false, ""},
        {"[1}", false, ""},
    };
    for (const auto& c : cases) {
        CParam p("before");
        EXPECT_EQ(p.Deserialize(c.text), c.ok) << c.text;
        EXPECT_EQ(p.Serialize(), c.ok ? c.compact : "null") << c.text;
    }
    CParam p;
    ASSERT_TRUE(p.Deserialize("[-5,5]"));
    EXPECT_EQ(p[0].GetType(), CParam::TYPE_NUMBER);
    EXPECT_EQ(p[1].ToInt64(), 5);
    // The depth limit holds on both ways.
    EXPECT_TRUE(p.Deserialize("[[{\"a\":[]}]]", 4));
    EXPECT_FALSE(p.Deserialize("[[{\"a\":[]}]]", 3));
    EXPECT_FALSE(p.Deserialize("[[{\"a\":[\"\\u0041\"]}]]", 3));
    EXPECT_TRUE(p.Deserialize("[[{\"a\":[\"\\u0041\"]}]]", 4));
}

TEST(Param, MembersAndElements)
{
    CParam p;
    EXPECT_TRUE(p.IsEmpty());
    p["b"] = "2";
    p["a"] = "1";
    p["b"] = "3"; // replaces, keeps the position
    EXPECT_EQ(p.Length(), 2u);
    EXPECT_EQ(p.GetMemberName(0), "b");
    EXPECT_EQ(p.GetMemberName(5), "");
    EXPECT_EQ(p[size_t(0)].ToString(), "3"); // the i-th member of an object

    // A missing member: the const form answers null and adds nothing.
    const CParam& cp = p;
    EXPECT_TRUE(cp["missing"].IsNull());
    EXPECT_TRUE(cp["missing"]["deeper"].IsNull());
    EXPECT_EQ(p.Length(), 2u);
    EXPECT_FALSE(p.HasMember("missing"));
    // The non-const form creates it.
    p["missing"];
    EXPECT_TRUE(p.HasMember("missing"));
    EXPECT_EQ(p.Length(), 3u);

    EXPECT_TRUE(p.RemoveMember("b"));
    EXPECT_FALSE(p.RemoveMember("b"));
    EXPECT_EQ(p.GetMemberNames(), (std::vector<std::string>{"a", "missing"}));
    EXPECT_EQ(p["a"].ToString(), "1");

    CParam arr;
    arr[2] = "c"; // grows
    EXPECT_EQ(arr.Length(), 3u);
    EXPECT_TRUE(arr[0].IsNull());
    arr.Append(CParam(int64_t(4)));
    EXPECT_EQ(arr.Serialize(), R"([null,null,"c",4])");
    const CParam& carr = arr;
    EXPECT_TRUE(carr[10].IsNull());
    EXPECT_EQ(CParam("x").Length(), 0u);
    EXPECT_EQ(CParam::StringArray({"a", "b"}).Serialize(), R"(["a","b"])");
}

TEST(Param, CompactTextEscapesAsJsonDoes)
{
    // Plain text and integers are written directly, the rest the JSON
    // library's way: either way the same bytes.
    const struct {
        CParam value;
        const char* text;
    } cases[] = {
        {CParam("plain text 0.1"), R"("plain text 0.1")"},
        {CParam(""), R"("")"},
        {CParam("q\"b\\s\n\t\x01\x7f"), "\"q\\\"b\\\\s\\n\\t\\u0001\x7f\""},
        {CParam("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\""},
        {CParam("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""},
        {CParam(int64_t(-9223372036854775807LL - 1)), "-9223372036854775808"},
        {CParam(2.0), "2.0"},
        {CParam(0.1), "0.1"},
        {CParam(std::numeric_limits<double>::quiet_NaN()), "null"},
        {CParam(true), "true"},
        {CParam(), "null"},
        {CParam(CParam::TYPE_OBJECT), "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.Serialize(), c.text);
    CParam nested;
    nested["k\"ey"]["in"] = CParam::StringArray({"a", "\x02"});
    nested["n"] = CParam(int64_t(7));
    EXPECT_EQ(nested.Serialize(), R"({"k\"ey":{"in":["a","\u0002"]},"n":7})");
    CParam back;
    ASSERT_TRUE(back.Deserialize(nested.Serialize()));
    EXPECT_EQ(back, nested);
    // A repeated member keeps its first place and takes the last value.
    ASSERT_TRUE(back.Deserialize(R"({"a":1,"b":2,"a":{"c":[3]}})"));
    EXPECT_EQ(back.Serialize(), R"({"a":{"c":[3]},"b":2})");
    // Integers beyond 64 bits saturate.
    ASSERT_TRUE(back.Deserialize("[18446744073709551615]"));
    EXPECT_EQ(back[0].ToInt64(), std::numeric_limits<int64_t>::max());
}

TEST(Param, IndentedTextIsTheJsonLibrarysOwn)
{
    // The stored settings files: written member by member, the same bytes as
    // the JSON library's indented text.
    const std::string texts[] = {
        R"({"a":"1","b":{"c":["x",{},[],{"d":[1,-2,2.5,true,null]}],"e":{}},"f\"g":"q\n\u0001","h":[]})",
        "{}", "[]", R"("text")", "[[[]]]", "{\"gr\xc3\xbc\":[\"\xc3\x9f\",0.1]}",
    };
    for (const auto& text : texts) {
        CParam p;
        ASSERT_TRUE(p.Deserialize(text)) << text;
        const auto json = nlohmann::ordered_json::parse(text, nullptr, true, false);
        EXPECT_EQ(p.Serialize(true), json.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << text;
    }
}

TEST(Param, LargeObjectsFindTheirMembers)
{
    // Small objects are searched in order, larger ones through an index: the
    // members stay found, replaced and removed across the change.
    CParam big;
    for (int i = 0; i < 20; ++i)
        big["m" + std::to_string(i)] = CParam(int64_t(i));
    big["m3"] = "three";
    big["m15"] = "fifteen";
    EXPECT_TRUE(big.RemoveMember("m0"));
    EXPECT_TRUE(big.RemoveMember("m12"));
    EXPECT_FALSE(big.RemoveMember("m12"));
    EXPECT_EQ(big.Length(), 18u);
    EXPECT_EQ(big["m3"].ToString(), "three");
    EXPECT_EQ(big["m15"].ToString(), "fifteen");
    EXPECT_EQ(big["m19"].ToInt32(), 19);
    EXPECT_EQ(big.GetMemberName(0), "m1");
    EXPECT_FALSE(big.HasMember("m0"));

    // Down to a few members, then compared with the same members made anew
    // in another order.
    for (int i = 4; i < 20; ++i)
        big.RemoveMember("m" + std::to_string(i));
    CParam small;
    small["m3"] = "three";
    small["m2"] = CParam(int64_t(2));
    small["m1"] = CParam(int64_t(1));
    EXPECT_EQ(big, small);
    EXPECT_EQ(small, big);
    big["m20"] = "new";
    EXPECT_EQ(big.GetMemberNames(), (std::vector<std::string>{"m1", "m2", "m3", "m20"}));
    EXPECT_NE(big, small);
}

TEST(Param, EqualityIgnoresMemberOrder)
{
    CParam a, b;
    ASSERT_TRUE(a.Deserialize(R"({"x":"1","y":[1,2]})"));
    ASSERT_TRUE(b.Deserialize(R"({"y":[1,2],"x":"1"})"));
    EXPECT_EQ(a, b);
    b["x"] = "2";
    EXPECT_NE(a, b);
    EXPECT_NE(CParam("1"), CParam(int64_t(1)));
    EXPECT_EQ(CParam(int64_t(1)), CParam(1.0));
}

TEST(Param, Files)
{
    TestSupport::TempRoot root;
    // Missing, damaged, and a good file written atomically.
    CParam p("x");
    EXPECT_FALSE(p.DeserializeFile("/var/config/none.json"));
    EXPECT_TRUE(p.IsNull());
    root.Write("/var/config/bad.json", "{\"a\": \"cut in the mid");
    EXPECT_FALSE(p.DeserializeFile("/var/config/bad.json"));
    EXPECT_TRUE(p.IsNull());

    CParam doc;
    doc["name"] = "unit";
    doc["n"] = CParam(int64_t(3));
    ASSERT_TRUE(doc.SerializeToFile("/var/config/good.json"));
    ASSERT_TRUE(p.DeserializeFile("/var/config/good.json"));
    EXPECT_EQ(p, doc);
    // Writing again replaces the content and leaves no temporary file behind.
    doc["n"] = CParam(int64_t(4));
    ASSERT_TRUE(doc.SerializeToFile("/var/config/good.json"));
    ASSERT_TRUE(p.DeserializeFile("/var/config/good.json"));
    EXPECT_EQ(p["n"].ToInt32(), 4);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(root.Host("/var/config")))
        files += e.path().filename().string().find("good.json") == 0 ? 1 : 0;
    EXPECT_EQ(files, 1u);
    // A directory that does not exist: a clean failure.
    EXPECT_FALSE(doc.SerializeToFile("/no/such/dir/file.json"));
}

TEST(Param, TrmFileEnvelope)
{
    TestSupport::TempRoot root;
    root.Write("/etc/qrl/wrapped.json", R"({"Body":{"a":"1"}})");
    root.Write("/etc/qrl/plain.json", R"({"a":"2","b":"3"})");
    root.Write("/etc/qrl/two.json", R"({"Body":{"a":"1"},"Other":"x"})");
    root.Write("/etc/qrl/broken.json", R"({"Body":)");

    TRM::CTrmFile wrapped("/etc/qrl/wrapped.json");
    EXPECT_TRUE(wrapped.IsLoaded());
    EXPECT_EQ(wrapped.Body()["a"].ToString(), "1");

    TRM::CTrmFile plain("/etc/qrl/plain.json");
    EXPECT_EQ(plain.Body()["b"].ToString(), "3");

    // "Body" next to other members is an ordinary member.
    TRM::CTrmFile two("/etc/qrl/two.json");
    EXPECT_EQ(two.Body()["Other"].ToString(), "x");
    EXPECT_EQ(two.Body()["Body"]["a"].ToString(), "1");

    TRM::CTrmFile broken("/etc/qrl/broken.json");
    EXPECT_FALSE(broken.IsLoaded());
    EXPECT_TRUE(broken.Body().IsNull());
    TRM::CTrmFile missing("/etc/qrl/missing.json");
    EXPECT_FALSE(missing.IsLoaded());
}

} // namespace
