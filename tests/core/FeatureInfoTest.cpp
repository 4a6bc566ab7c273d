/*
 * Checks how FeatureInfo turns the base features file into a support state and a default flag per
 * feature number, and how DiscoverFeatures answers its availability queries from the same file.
 * The file is read during construction, so a test writes it with Features() first and then builds
 * the object. Bad entries do not stop the load: they are logged, and the captured log is counted
 * alongside the states.
 */
#include "core/DiscoverFeatures.h"

#include "LogCapture.h"
#include "TempRoot.h"
#include "TestEngine.h"

#include <gtest/gtest.h>

namespace {

class FeatureInfoTest : public ::testing::Test {
protected:
    // Takes just the members and adds the enclosing object. The member names are free text; the
    // Feature_e number inside decides which feature an entry sets.
    void Features(const std::string& members)
    {
        root.Write(FeatureInfo::BASE_FEATURES_FILE, R"({"BaseFeatures": {)" + members + "}}");
    }
    TestSupport::TempRoot root;
    TestSupport::LogCapture log{"quorlin.feature"};
};

TEST_F(FeatureInfoTest, OneSupportedFeatureAndEveryOtherUnsupported)
{
    Features(R"("hdmi": {"Feature_e": 8, "SupportState": "Supported", "DefaultState": "enable"})");
    FeatureInfo info;
    EXPECT_EQ(info.GetFeatureState(FeatureInfo::FEATURE_HDMI_INPUT), FeatureInfo::STATE_SUPPORTED);
    EXPECT_TRUE(info.GetFeatureDefState(FeatureInfo::FEATURE_HDMI_INPUT));
    for (unsigned f = 0; f < FeatureInfo::FEATURE_COUNT; ++f) {
        if (f == FeatureInfo::FEATURE_HDMI_INPUT)
            continue;
        EXPECT_EQ(info.GetFeatureState(static_cast<FeatureInfo::Feature_e>(f)), FeatureInfo::STATE_UNSUPPORTED) << f;
        EXPECT_FALSE(info.GetFeatureDefState(static_cast<FeatureInfo::Feature_e>(f))) << f;
    }
}

TEST_F(FeatureInfoTest, QueriesAnswerTheirOwnFeature)
{
    // False has two sources here: USB-C input is listed as Unsupported, while the encoder and HDMI
    // input are not listed at all.
    Features(R"("dec": {"Feature_e": "2", "SupportState": "Supported"},
                "ipmx": {"Feature_e": 14, "SupportState": "Supported"},
                "usbc": {"Feature_e": 11, "SupportState": "Unsupported"})");
    TestSupport::TestEngine engine;
    DiscoverFeatures features(*engine);
    EXPECT_TRUE(features.GetDecoderAvail()); // number given as decimal text
    EXPECT_TRUE(features.GetIpmxOutputAvail());
    EXPECT_FALSE(features.GetUsbcInputAvail());
    EXPECT_FALSE(features.GetEncoderAvail());
    EXPECT_FALSE(features.GetHdmiInputAvail());
}

TEST_F(FeatureInfoTest, TextsAreCaseSensitiveAndLaterMembersWin)
{
    // Entries b and c both set feature 3. The later one wins as a whole: c has no DefaultState,
    // and that clears the flag b had set.
    Features(R"("a": {"Feature_e": 5, "SupportState": "supported", "DefaultState": "Enable"},
                "b": {"Feature_e": 3, "SupportState": "Supported", "DefaultState": "enable"},
                "c": {"Feature_e": 3, "SupportState": "Unsupported"},
                "d": {"Feature_e": 7, "DefaultState": "enable"})");
    FeatureInfo info;
    EXPECT_EQ(info.GetFeatureState(FeatureInfo::FEATURE_ST2110_INPUT), FeatureInfo::STATE_UNSUPPORTED);
    EXPECT_FALSE(info.GetFeatureDefState(FeatureInfo::FEATURE_ST2110_INPUT));
    EXPECT_EQ(info.GetFeatureState(FeatureInfo::FEATURE_ENCODER), FeatureInfo::STATE_UNSUPPORTED);
    EXPECT_FALSE(info.GetFeatureDefState(FeatureInfo::FEATURE_ENCODER));
    // An unknown support text keeps the state; the default flag is still set.
    EXPECT_EQ(info.GetFeatureState(FeatureInfo::FEATURE_NDI_INPUT), FeatureInfo::STATE_UNSUPPORTED);
    EXPECT_TRUE(info.GetFeatureDefState(FeatureInfo::FEATURE_NDI_INPUT));
    // One for "supported" in lower case and one for entry d, which has no SupportState.
    EXPECT_EQ(log.Count("DetermineBaseFeatures Unknown feature state"), 2u);
}

TEST_F(FeatureInfoTest, NumbersPastTheTableAreIgnoredWithAnError)
{
    // 20 is the first number past the table and 19 the last one in it. 4000000000 fits 32 unsigned
    // bits but would turn negative as a signed int, and so could slip under an upper limit.
    Features(R"("far": {"Feature_e": 20, "SupportState": "Supported", "DefaultState": "enable"},
                "farther": {"Feature_e": 4000000000, "SupportState": "Supported"},
                "ok": {"Feature_e": 19, "SupportState": "Supported"})");
    FeatureInfo info;
    EXPECT_EQ(log.Count("out of range"), 2u);
    EXPECT_EQ(info.GetFeatureState(FeatureInfo::FEATURE_USBC_OUTPUT), FeatureInfo::STATE_SUPPORTED);
    // A query past the table is answered as unsupported too, rather than with whatever lies behind
    // the last entry.
    EXPECT_EQ(info.GetFeatureState(static_cast<FeatureInfo::Feature_e>(20)), FeatureInfo::STATE_UNSUPPORTED);
}

TEST_F(FeatureInfoTest, MissingFileOrMemberLeavesEverythingUnsupported)
{
    // The pass without a file must come first, since the file written for the second pass stays in
    // the root.
    for (const char* content : {static_cast<const char*>(nullptr), R"({"Other": {}})"}) {
        if (content)
            root.Write(FeatureInfo::BASE_FEATURES_FILE, content);
        // Without this, the message from the first pass would satisfy the check in the second.
        log.Clear();
        FeatureInfo info;
        EXPECT_TRUE(log.Contains("DetermineBaseFeatures unable to find BASE_FEATURES"));
        for (unsigned f = 0; f < FeatureInfo::FEATURE_COUNT; ++f)
            EXPECT_EQ(info.GetFeatureState(static_cast<FeatureInfo::Feature_e>(f)), FeatureInfo::STATE_UNSUPPORTED);
    }
}

} // namespace
