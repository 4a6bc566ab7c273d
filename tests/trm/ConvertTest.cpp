// The value text conversion: one table of texts and what each type reads.

#include "trm/Convert.h"
#include "trm/Param.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using TRM::TextToNumber;

// One row is tried as both integer types. The single def serves both calls, cast to uint32_t for
// the second, so a negative def would arrive there as a huge number.
struct IntCase {
    const char* text;
    int32_t def;
    int32_t asInt32;
    uint32_t asUInt32;
};

TEST(Convert, TextToIntegerTable)
{
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    const int32_t kMax = std::numeric_limits<int32_t>::max();
    const uint32_t kUMax = std::numeric_limits<uint32_t>::max();
    // Where a row expects 0 from unreadable text its default is 2, which tells "read as 0" apart
    // from "default used": "abc" must give 0, while "" must give 2.
    const IntCase cases[] = {
        {"", 2, 2, 2},                          // empty: the default
        {"   ", 2, 2, 2},                       // white space only: the default
        {"abc", 2, 0, 0},                       // no number: 0
        {"TRUE", 2, 1, 1},                      // any case
        {"False", 2, 0, 0},
        {"true1", 2, 0, 0},                     // not a boolean word: the number read (none)
        {"12", 0, 12, 12},
        {"12a", 0, 12, 12},                     // reading stops at the first other character
        {" 7", 0, 7, 7},                        // leading blanks skipped
        {"007", 0, 7, 7},
        {"+5", 0, 5, 5},
        {"-3", 0, -3, 0},                       // negative read as unsigned: 0
        {"99999999999", 0, kMax, kUMax},        // beyond the range: the nearest limit
        {"-99999999999", 0, kMin, 0},
        {"99999999999999999999999", 0, kMax, kUMax},
        {"-", 2, 0, 0},
    };
    for (const auto& c : cases) {
        // Names the row in a failure; without it each row would report the same two lines.
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        EXPECT_EQ(TextToNumber<int32_t>(c.text, c.def), c.asInt32);
        EXPECT_EQ(TextToNumber<uint32_t>(c.text, static_cast<uint32_t>(c.def)), c.asUInt32);
    }
}

TEST(Convert, OtherTypes)
{
    // An enum is read through its number: "7" becomes Auto, and "true" becomes 1 and so On.
    enum class Mode : int { Off = 0, On = 1, Auto = 7 };
    EXPECT_EQ(TextToNumber<Mode>("7"), Mode::Auto);
    EXPECT_EQ(TextToNumber<Mode>("", Mode::On), Mode::On);
    EXPECT_EQ(TextToNumber<Mode>("true"), Mode::On);

    EXPECT_TRUE(TextToNumber<bool>("true"));
    EXPECT_TRUE(TextToNumber<bool>("5"));
    EXPECT_FALSE(TextToNumber<bool>("0"));
    // A readable false beats the default of true; the next line shows that empty text does not.
    EXPECT_FALSE(TextToNumber<bool>("FALSE", true));
    EXPECT_TRUE(TextToNumber<bool>("", true));

    // Limited to the type's top, not wrapped: 300 cut to eight bits would be 44.
    EXPECT_EQ(TextToNumber<uint8_t>("300"), 255);
    // One below the lowest int64_t, so the limit must be noticed while reading; there is no wider
    // type to compare in. The next text is exactly the uint64_t maximum and must come through
    // whole.
    EXPECT_EQ(TextToNumber<int64_t>("-9223372036854775809"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(TextToNumber<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());

    EXPECT_EQ(TRM::NumberToText(-12), "-12");
    // The free function writes a boolean as "1", whereas CParam(true) in the table below gives
    // "true".
    EXPECT_EQ(TRM::NumberToText(true), "1");
    EXPECT_EQ(TRM::NumberToText(Mode::Auto), "7");
}

// A value holds the same conversion as the free function.
TEST(Convert, ParamScalars)
{
    struct Case {
        TRM::CParam value;
        uint32_t u32;
        int32_t i32;
        std::string text;
    };
    // The columns are read with the defaults 9 and "def". An empty string falls back to 9 as a
    // number but stays "" as text; a value without a scalar (none, object, array) falls back in
    // all three. 1 << 40 exceeds both integer types and stops at their limits, and 2.75 loses its
    // fraction.
    const Case cases[] = {
        {TRM::CParam("12a"), 12, 12, "12a"},
        {TRM::CParam("-3"), 0, -3, "-3"},
        {TRM::CParam("True"), 1, 1, "True"},
        {TRM::CParam(""), 9, 9, ""},
        {TRM::CParam(int64_t(-5)), 0, -5, "-5"},
        {TRM::CParam(int64_t(1) << 40), 4294967295u, 2147483647, "1099511627776"},
        {TRM::CParam(true), 1, 1, "true"},
        {TRM::CParam(2.75), 2, 2, "2.750000"},
        {TRM::CParam(), 9, 9, "def"},
        {TRM::CParam(TRM::CParam::TYPE_OBJECT), 9, 9, "def"},
        {TRM::CParam::StringArray({"1"}), 9, 9, "def"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.Serialize());
        EXPECT_EQ(c.value.ToUInt32(9), c.u32);
        EXPECT_EQ(c.value.ToInt32(9), c.i32);
        EXPECT_EQ(c.value.ToString("def"), c.text);
    }
    EXPECT_DOUBLE_EQ(TRM::CParam("2.5").ToDouble(), 2.5);
    EXPECT_DOUBLE_EQ(TRM::CParam("").ToDouble(1.5), 1.5);
    EXPECT_TRUE(TRM::CParam("TRUE").ToBool());
    EXPECT_FALSE(TRM::CParam().ToBool());
}

} // namespace
