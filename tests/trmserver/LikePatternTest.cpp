/*
 * Checks two helpers without a server. Like patterns are tried in three ways: against a full label
 * and instance, against a label alone to decide whether it is worth following, and for whether
 * they cover every instance of a label. Base64 is checked by round trips and by malformed text
 * that it must refuse. The pattern tests and the malformed text are tables, so a new rule is one
 * more row.
 */
#include "Base64.h"
#include "LikePattern.h"
#include "trm/Oid.h"

#include <gtest/gtest.h>

namespace {

TEST(LikePattern, MatchesLabelAndInstanceText)
{
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"alarmState.%", "alarmState.1", true},       {"alarmState.%", "alarmState", false},
        {"alarmState.%", "alarmStateX.1", false},     {"unit%", "unitStatus.0", true},
        {"unit%", "unit", true},                      {"unit%", "xunitStatus.0", false},
        {"unitStatus.0", "unitStatus.0", true},       {"unitStatus.0", "unitStatus.01", false},
        {"ipmxinputState.1.%", "ipmxinputState.1.2.1.1", true},
        {"ipmxinputState.1.%", "ipmxinputState.2.1.1.1", false},
        {"networkadapterIndex%", "networkadapterIndex.3", true},
        {"%Status.0", "unitStatus.0", true},          {"%", "anything.1", true},
        {"a%b%c", "axxbyyc", true},                   {"a%b%c", "axxbyy", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // "unitStatus.0" splits into the label unitStatus and the instance .0, which keeps its
        // dot. Without a dot, substr takes the whole text as label and the instance is empty.
        const size_t dot = text.find('.');
        const TRM::COid inst(dot == std::string::npos ? std::string() : text.substr(dot));
        EXPECT_EQ(TRM::CLikePattern(c.pattern).Matches(text.substr(0, dot), inst), c.matches) << c.pattern << " " << c.text;
    }
}

TEST(LikePattern, TellsWhichLabelsToFollow)
{
    // The answer may be too wide: u%x says yes to unitMode though no numeric instance ends in x. A
    // no has to be certain, or changes would be missed.
    const struct {
        const char* pattern;
        const char* label;
        bool follow;
    } cases[] = {
        {"alarmState.%", "alarmState", true},  {"alarmState.%", "alarmStates", false},
        {"unit%", "unitMode", true},           {"unit%", "uploadFilePath", false},
        {"unitMode", "unitMode", true},        {"unitMode.0", "unitMode", true},
        {"unit%Status.0", "unitServerStatus", true}, {"unit%Status.0", "unitMode", true}, // % may hold the dot
        {"u%x", "unitMode", true},             {"unitMode.0", "unitModel", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TRM::CLikePattern(c.pattern).MayMatchLabel(c.label), c.follow) << c.pattern << " " << c.label;
}

TEST(LikePattern, RunsOfPercentAreOneAndWholeLabelsAreKnown)
{
    EXPECT_EQ(TRM::CLikePattern("a%%%b%%").Text(), "a%b%");
    EXPECT_EQ(TRM::CLikePattern(std::string(100000, '%')).Text(), "%");
    // "unitMode.1%" misses instance .2, and "%State" wants the text to end there, while an
    // instance still adds its numbers. "%.%" covers everything because an instance starts with a
    // dot.
    const struct {
        const char* pattern;
        const char* label;
        bool every;
    } cases[] = {
        {"alarmState.%", "alarmState", true}, {"alarm%", "alarmState", true},  {"%", "unitMode", true},
        {"%.%", "unitMode", true},            {"unitMode.1%", "unitMode", false}, {"unitMode", "unitMode", false},
        {"%State.%", "alarmState", true},     {"%State", "alarmState", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TRM::CLikePattern(c.pattern).MatchesEveryInstance(c.label), c.every) << c.pattern << " " << c.label;
}

TEST(Base64, RoundTripsBinaryAndRefusesOtherText)
{
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary += static_cast<char>(i);
    // Lengths 1, 2 and 3 need two, one and no padding characters; 0 checks that empty text decodes
    // to empty data.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        std::string back;
        ASSERT_TRUE(TRM::Base64::Decode(TRM::Base64::Encode(binary.substr(0, n)), back));
        EXPECT_EQ(back, binary.substr(0, n));
    }
    std::string out;
    EXPECT_FALSE(TRM::Base64::Decode("abc", out));
    // In turn: a foreign character, nothing but padding, too much of it, data after it within a
    // group and in a later group, and padding in front.
    for (const char* bad : {"ab!d", "====", "Q===", "QQ=Q", "QQ==QUJD", "=QUJ"})
        EXPECT_FALSE(TRM::Base64::Decode(bad, out)) << bad;
    ASSERT_TRUE(TRM::Base64::Decode("QQ==", out));
    EXPECT_EQ("A", out);
}

} // namespace
