// Request lines read straight from their text (reads and transactions as
// they usually come) against the general reader: a line is read straight
// only when the general reader reads the same request from it, so both
// answer it alike; every other line is left to the general reader.

#include "Requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TRM::CParam;
using TRM::Requests::Common_t;
using TRM::Requests::TxnOp_t;

// What the general reader reads from the line, in the straight reader's form.
bool ReadGenerally(const std::string& line, Common_t& request)
{
    // Parse hands the id out in a CParam of its own, next to the parsed line, so it is copied from
    // there and not looked up in parsed.
    CParam parsed, id;
    if (!TRM::Requests::Parse(line, parsed, id))
        return false;
    request.id = id;
    const std::string op = parsed["op"].ToString("");
    request.txn = op == "txn";
    // IsString keeps an empty user apart from a missing one: "user":"" gives hasUser true with
    // user "", and a line without the key gives hasUser false with the same "".
    request.hasUser = parsed["user"].IsString();
    request.user = parsed["user"].ToString("");
    request.path = parsed["path"].ToString("");
    // The list is emptied first, so a get ends with no operations whatever the caller's request
    // held before.
    request.ops.clear();
    // A get needs nothing more, while a txn holds only if TxnOps can turn its operations into
    // request.ops. Any other op, such as list or versions, gives false even though Parse took the
    // line, because Common_t is compared here only for these two.
    return op == "get" || (request.txn && TRM::Requests::TxnOps(parsed, request.ops));
}

// Each line is first checked for whether ReadCommon takes it, and only the lines it takes are then
// compared field by field with ReadGenerally. A new case therefore needs its flag set to what
// ReadCommon returns, not to whether the request is valid.
TEST(Requests, LinesReadStraightAreTheRequestsTheGeneralReaderReads)
{
    // The accepted lines show that key order, blanks and escapes do not matter, and that an
    // operation may lack keys or be empty. The refused ones fix the limits: an id may be the
    // smallest int64 but not 18446744073709551615, and an operation's value may be -12 but not 1.5
    // or true. Repeated or unknown keys are refused too. The NUL case passes its length, 39
    // characters of JSON plus the NUL and the x makes 41, since a plain literal would end at the
    // NUL.
    const struct {
        std::string line;
        bool straight;
    } cases[] = {
        {R"({"id":1,"op":"get","path":"unitMode.0"})", true},
        {R"( { "op" : "get" , "path" : "unitMode.0" , "id" : "a\"b" , "user" : "" } )", true},
        {R"({"id":null,"op":"get","path":"x"})", true},
        {R"({"id":true,"op":"get","path":"unitMode.0","user":"web"})", true},
        {R"({"id":-9223372036854775808,"op":"get","path":"unitMode.0"})", true},
        {R"({"id":7,"op":"txn","ops":[{"label":"unitMode","inst":".0","value":"1"}]})", true},
        {R"({"id":7,"op":"txn","ops":[{"value":-12,"inst":".1.2","label":"unitName"},{"label":"unitMode"}]})", true},
        {R"({"id":7,"op":"txn","ops":[]})", true},
        {R"({"id":7,"op":"txn","ops":[{}]})", true},
        {R"({"id":"\u00e9\ud83d\ude00","op":"txn","user":"b","ops":[{"label":"l\n","inst":"i","value":"v"}]})", true},
        // Left to the general reader:
        {R"({"id":1.5,"op":"get","path":"unitMode.0"})", false},
        {R"({"id":18446744073709551615,"op":"get","path":"unitMode.0"})", false},
        {R"({"id":[1],"op":"get","path":"unitMode.0"})", false},
        {R"({"id":{"a":1},"op":"get","path":"unitMode.0"})", false},
        {R"({"id":1,"id":2,"op":"get","path":"unitMode.0"})", false},
        {R"({"id":1,"op":"get","path":"unitMode.0","path":"unitName.0"})", false},
        {R"({"id":1,"op":"get","path":"unitMode.0","extra":1})", false},
        {R"({"id":1,"op":"get"})", false},
        {R"({"id":1,"op":"get","path":5})", false},
        {R"({"id":1,"op":"get","path":"unitMode.0","ops":[]})", false},
        {R"({"id":1,"op":"list","pattern":"unit%"})", false},
        {R"({"id":1,"op":"versions"})", false},
        {R"({"id":1,"op":5,"path":"unitMode.0"})", false},
        {R"({"id":1,"op":"get","path":"unitMode.0","user":5})", false},
        {R"({"op":"get","path":"unitMode.0"})", false},
        {R"({"id":1,"path":"unitMode.0"})", false},
        {R"({"id":1,"op":"txn"})", false},
        {R"({"id":1,"op":"txn","ops":{}})", false},
        {R"({"id":1,"op":"txn","ops":[1]})", false},
        {R"({"id":1,"op":"txn","ops":[[]]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"unitMode","inst":".0","value":1.5}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"unitMode","inst":".0","value":true}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"unitMode","inst":".0","value":{"a":1}}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":5,"inst":".0","value":"1"}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"a","label":"b","inst":".0","value":"1"}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"a","inst":".0","value":"1","more":2}]})", false},
        {R"({"id":1,"op":"txn","ops":[{"label":"a","inst":".0","value":"1"}],"path":"x"})", false},
        {R"({"id":1,"op":"get","path":"unitMode.0"} trailing)", false},
        {R"({"id":1,"op":"get","path":"unitMode.0")", false},
        {"{\"id\":1,\"op\":\"get\",\"path\":\"bad \xff byte\"}", false},
        {R"({"id":"\udc00","op":"get","path":"unitMode.0"})", false},      // a lone surrogate
        {R"({"id":"a\ud83d","op":"get","path":"unitMode.0"})", false},     // a surrogate without its pair
        {std::string("{\"id\":1,\"op\":\"get\",\"path\":\"unitMode.0\"}\0x", 41), false}, // the line goes on after a NUL
        {"[1,2]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Common_t straight, general;
        // This is an ASSERT because comparing the fields of a line that was wrongly refused would
        // only add noise; it ends the whole test at the first wrong flag.
        ASSERT_EQ(TRM::Requests::ReadCommon(c.line, straight), c.straight) << c.line;
        if (!c.straight)
            continue;
        ASSERT_TRUE(ReadGenerally(c.line, general)) << c.line;
        EXPECT_EQ(straight.id, general.id) << c.line;
        EXPECT_EQ(straight.txn, general.txn) << c.line;
        EXPECT_EQ(straight.hasUser, general.hasUser) << c.line;
        EXPECT_EQ(straight.user, general.user) << c.line;
        // The path is compared for a get only, so the test lays down nothing about what ReadCommon
        // leaves in path for a txn.
        if (!straight.txn) {
            EXPECT_EQ(straight.path, general.path) << c.line;
        }
        // The sizes must agree before the loop, which indexes general.ops by the length of
        // straight.ops.
        ASSERT_EQ(straight.ops.size(), general.ops.size()) << c.line;
        for (size_t i = 0; i < straight.ops.size(); ++i) {
            EXPECT_EQ(straight.ops[i].object, general.ops[i].object) << c.line;
            EXPECT_EQ(straight.ops[i].label, general.ops[i].label) << c.line;
            EXPECT_EQ(straight.ops[i].inst, general.ops[i].inst) << c.line;
            EXPECT_EQ(straight.ops[i].value, general.ops[i].value) << c.line;
        }
    }
}

} // namespace
