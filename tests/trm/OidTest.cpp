// Instance identifiers: parsing, printing, digits, building, order, names.

#include "trm/Oid.h"
#include "zq/ServiceBounds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using TRM::COid;

TEST(Oid, ParseAndPrintTable)
{
    struct Case {
        const char* text;
        bool valid;
        const char* printed;
        size_t digits;
    };
    const Case cases[] = {
        {".0", true, ".0", 1},
        {"0", true, ".0", 1},
        {"1.2", true, ".1.2", 2},
        {".1.2.1.1", true, ".1.2.1.1", 4},
        {"", true, "", 0},
        {".4294967295", true, ".4294967295", 1},
        {".4294967296", false, "", 0}, // beyond 32 bits
        {".1.x", false, "", 0},
        {".", false, "", 0},
        {"1.", false, "", 0},
        {"..1", false, "", 0},
        {".1..2", false, "", 0},
        {" .1", false, "", 0},
        {".-1", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        COid parsed;
        EXPECT_EQ(parsed.Parse(c.text), c.valid);
        const COid built(c.text);
        EXPECT_EQ(built.OidStr(), c.printed);
        EXPECT_EQ(built.GetDigitCount(), c.digits);
    }
    // A failed parse leaves the identifier as it was.
    COid keep(".5");
    EXPECT_FALSE(keep.Parse(".1.x"));
    EXPECT_EQ(keep.OidStr(), ".5");
}

// No text deeper or longer than any instance of the data model (an
// uploaded EDID's row with a 255-byte name) is taken as an instance.
TEST(Oid, TextPastTheBoundsIsNoInstance)
{
    const size_t levels = ZQ::ServiceBounds::INSTANCE_LEVELS;
    const size_t characters = ZQ::ServiceBounds::INSTANCE_CHARACTERS;
    const auto repeat = [](const std::string& part, size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += part;
        return text;
    };
    std::string edidRow = ".1.3.255" + repeat(".255", 255);
    const struct {
        const char* name;
        std::string text;
        size_t digits; // 0: refused
    } cases[] = {
        {"the deepest row of the model", edidRow, 258},
        {"at the level bound", repeat(".1", levels), levels},
        {"one level more", repeat(".1", levels + 1), 0},
        {"50,000 levels", repeat(".1", 50000), 0},
        {"at the length bound", "." + std::string(characters - 1 - 10, '0') + repeat(".1", 5), 6},
        {"one character more", "." + std::string(characters - 10, '0') + repeat(".1", 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        COid parsed;
        EXPECT_EQ(parsed.Parse(c.text), c.digits != 0);
        EXPECT_EQ(COid(c.text).GetDigitCount(), c.digits);
    }
    EXPECT_LE(edidRow.size(), characters);
}

TEST(Oid, DigitsBuildingAndOrder)
{
    const COid oid(".1.2.3");
    EXPECT_EQ(oid.GetDigitL(0), 1u);
    EXPECT_EQ(oid.digit(2), 3u);
    EXPECT_EQ(oid.GetDigitL(3), 0u); // out of range
    EXPECT_EQ(oid.Sub(1).OidStr(), ".2.3");
    EXPECT_EQ(oid.Sub(1, 1).OidStr(), ".2");
    EXPECT_TRUE(oid.Sub(5).IsEmpty());

    EXPECT_EQ(COid(0).OidStr(), ".0");
    EXPECT_EQ(COid(1, 2).OidStr(), ".1.2");
    COid built;
    built.Append(1).Append(COid("2.3"));
    EXPECT_EQ(built, oid);
    EXPECT_EQ((COid(1) + COid(".2.3")), oid);

    EXPECT_EQ(COid("1.2"), COid(".1.2"));
    EXPECT_NE(COid(".1.2"), COid(".1.2.0"));
    EXPECT_LT(COid(".1.2"), COid(".1.10"));
    EXPECT_LT(COid(".1"), COid(".1.0"));
    EXPECT_LT(COid(), COid(".0"));
}

// Identifiers of a few digits and long ones are kept apart; every way of
// making one gives the same identifier on either side of that length.
TEST(Oid, ShortAndLongIdentifiersBehaveAlike)
{
    for (size_t n = 1; n <= 14; ++n) {
        std::string text;
        COid appended;
        for (size_t k = 0; k < n; ++k) {
            text += "." + std::to_string(k + 1);
            appended.Append(static_cast<uint32_t>(k + 1));
        }
        const COid parsed(text);
        ASSERT_EQ(parsed.GetDigitCount(), n) << text;
        EXPECT_EQ(parsed.OidStr(), text);
        EXPECT_EQ(appended, parsed) << text;
        EXPECT_EQ(COid(std::vector<uint32_t>(parsed.begin(), parsed.end())), parsed) << text;
        EXPECT_EQ(parsed.Sub(0, n - 1).OidStr(), text.substr(0, text.rfind('.')));
        EXPECT_EQ(parsed.Sub(n - 1).OidStr(), "." + std::to_string(n));
        // Order: a prefix first, then by digit.
        EXPECT_LT(parsed.Sub(0, n - 1), parsed);
        EXPECT_LT(parsed, COid(text + ".0"));
        EXPECT_LT(parsed, COid(".2" + text));

        // Copies and moves keep the digits; what was moved from is empty.
        COid copy = parsed;
        COid moved = std::move(copy);
        EXPECT_TRUE(copy.IsEmpty());
        EXPECT_EQ(moved, parsed);
        copy = moved;
        moved = COid(".9");
        EXPECT_EQ(copy, parsed);
        EXPECT_EQ(moved.OidStr(), ".9");

        // Appending an identifier to itself doubles it.
        COid twice = parsed;
        twice.Append(twice);
        EXPECT_EQ(twice.OidStr(), text + text);
        // A failed parse leaves the identifier as it was.
        EXPECT_FALSE(twice.Parse(text + ".x"));
        EXPECT_EQ(twice.OidStr(), text + text);
    }
}

TEST(Oid, NamesGiveStableDistinctIdentifiers)
{
    EXPECT_EQ(COid::Str2Oid("ab").OidStr(), ".2.97.98");
    EXPECT_EQ(COid::Str2Oid("ab", true).OidStr(), ".97.98");
    EXPECT_EQ(COid::Str2Oid("").OidStr(), ".0");
    EXPECT_EQ(COid::Str2Oid("\xff").OidStr(), ".1.255");
    EXPECT_EQ(COid::Str2Oid("unitMode"), COid::Str2Oid("unitMode"));
    EXPECT_EQ(COid::Format("v", "unitMode").OidStr(), ".1.118.8.117.110.105.116.77.111.100.101");

    // Distinct names (prefixes and splits included) never share an identifier.
    std::set<COid> seen;
    const std::pair<const char*, const char*> names[] = {
        {"v", "unitMode"}, {"v", "unitModes"}, {"v", "unit"}, {"vu", "nitMode"}, {"", "vunitMode"}, {"w", "unitMode"},
    };
    for (const auto& n : names)
        EXPECT_TRUE(seen.insert(COid::Format(n.first, n.second)).second) << n.first << "/" << n.second;
}

} // namespace
