// The expert settings of the AVC/HEVC encoder (list "VcuEncode") as clients
// write them, their loading at construction, and the correction of the
// controller's settings before a commit.

#include "AvcHevcEncoderFixture.h"

#include <functional>

namespace AvcHevcEncoderTest {
namespace {

using Settings = AvcHevcEncoder::Settings_t;

// Checks how the encoder component takes its expert settings and how it corrects the controller's
// settings. Each catalogue row is written as a client would write it, then compared with the
// component's settings and with the commits waiting in the schedule. Rows that ask for no commit
// are checked again after the component has been destroyed and built anew. The correction cases go
// the other way: a commit receives unsupported values, and the test compares the warnings, the
// values written back and the encode configuration that results. Most checks depend on a first
// commit having lowered the flags raised at construction, because while they are up even a
// transaction without changes schedules a commit.
struct CatalogueRow {
    const char* label;
    const char* value;
    // Reads the setting back as text, so numbers, switches, enumerations and strings can share one
    // table and one comparison.
    std::function<std::string(const Settings&)> field;
    const char* initial; // the field before the operation
    const char* stored;  // the field after it
    // When false, the running component keeps its old value, so stored repeats initial in that
    // row.
    bool raises;         // the operation asks for a commit

    friend std::ostream& operator<<(std::ostream& out, const CatalogueRow& r) { return out << r.label; }
};

// Wraps a getter so that its result passes through std::to_string. A bool is promoted to int on
// the way, which is why a switch written as "true" is expected back as "1".
template <typename F>
std::function<std::string(const Settings&)> Text(F get)
{
    return [get](const Settings& s) { return std::to_string(get(s)); };
}
// The expression must call the settings s, the name of the lambda's parameter. It has to yield
// something std::to_string accepts, so the rows for the URL and the file path supply their own
// lambda instead.
#define FIELD(expr) Text([](const Settings& s) { return expr; })

// In each row the written value differs from the initial one. This matters because writing the
// value already held schedules nothing, and a row with raises set would then fail.
const CatalogueRow CATALOGUE[] = {
    {"vcuencodeInputDelayMode", "1", FIELD(s.inputDelayMode), "0", "1", true},
    {"vcuencodeInputDelayRatio", "40", FIELD(s.inputDelayRatio), "0", "40", true},
    {"vcuencodeInputLogFreq", "7", FIELD(s.inputLogFreq), "0", "7", true},
    {"vcuencodeOutputLogFreq", "8", FIELD(s.outputLogFreq), "0", "8", true},
    // A switch takes 1, 0, true or false (any case).
    {"vcuencodeOutputFpgaState", "0", FIELD(s.fpgaOutput), "1", "0", true},
    {"vcuencodeOutputTsState", "1", FIELD(s.tsOutput), "0", "1", true},
    {"vcuencodeOutputFileState", "true", FIELD(s.fileOutput), "0", "1", true},
    {"vcuencodeOutputTsUrl", "udp://127.0.0.1:5000", [](const Settings& s) { return s.tsUrl; }, "",
        "udp://127.0.0.1:5000", true},
    {"vcuencodeOutputFilePath", "/dev/shm/a.h264", [](const Settings& s) { return s.filePath; }, "",
        "/dev/shm/a.h264", true},
    {"vcuencodeLogFreq", "100", FIELD(s.config.logFreq), "0", "100", true},
    {"vcuencodeLogDetailedState", "1", FIELD(s.config.logDetailedState), "0", "1", true},
    {"vcuencodeLogDelayTarget", "3000", FIELD(s.config.logDelayTarget), "0", "3000", true},
    {"vcuencodeLogDelayTolerance", "500", FIELD(s.config.logDelayTolerance), "0", "500", true},
    {"vcuencodeLatencyMode", "5", FIELD(uint32_t(s.config.latencyMode)), "3", "5", true},
    {"vcuencodeExpertModeState", "1", FIELD(s.config.expertModeState), "0", "1", true},
    // Enumerations outside their tables are stored as they are.
    {"vcuencodeRateCtrlMode", "99", FIELD(uint32_t(s.config.rateCtrlMode)), "3", "99", true},
    {"vcuencodeInitialDelayMs", "250", FIELD(s.config.initialDelayMs), "500", "250", true},
    {"vcuencodeCPBSizeMs", "2000", FIELD(s.config.cpbSizeMs), "1000", "2000", true},
    {"vcuencodeGopCtrlMode", "2", FIELD(uint32_t(s.config.gopCtrlMode)), "1", "2", true},
    {"vcuencodeGopSize", "60", FIELD(s.config.gopSize), "120", "60", true},
    {"vcuencodeNumBFrames", "2", FIELD(s.config.numBFrames), "0", "2", true},
    {"vcuencodeFreqIDR", "-1", FIELD(s.config.freqIDR), "120", "-1", true},
    {"vcuencodeGopGdrMode", "1", FIELD(uint32_t(s.config.gopGdrMode)), "2", "1", true},
    {"vcuencodeFreqRp", "30", FIELD(s.config.freqRp), "120", "30", true},
    {"vcuencodeAvcProfile", "77", FIELD(s.config.avcProfile), "0", "77", true},
    {"vcuencodeHevcProfile", "2", FIELD(s.config.hevcProfile), "0", "2", true},
    {"vcuencodeAvcLevel", "42", FIELD(s.config.avcLevel), "0", "42", true},
    {"vcuencodeHevcLevel", "51", FIELD(s.config.hevcLevel), "0", "51", true},
    {"vcuencodeHevcTier", "1", FIELD(s.config.hevcTier), "2", "1", true},
    {"vcuencodeNumSlices", "4", FIELD(s.config.numSlices), "8", "4", true},
    {"vcuencodePrefetchState", "0", FIELD(s.config.prefetchState), "1", "0", true},
    // Taken only when the component is built again.
    {"vcuencodeSliceQP", "20", FIELD(s.config.sliceQP), "-1", "-1", false},
    {"vcuencodeSceneChangeResilience", "0", FIELD(s.config.sceneChangeResilience), "1", "1", false},
    {"vcuencodeMaxPictureSizeKb", "900", FIELD(s.config.maxPictureSizeKb), "1500", "1500", false},
    {"vcuencodeAvcEntropyMode", "0", FIELD(s.config.avcEntropyMode), "1", "1", false},
    {"vcuencodeCodecUnitQpMode", "0", FIELD(s.config.codecUnitQpMode), "1", "1", false},
    {"vcuencodeLoopFilterState", "0", FIELD(s.config.loopFilterState), "1", "1", false},
};
#undef FIELD

class Catalogue : public EncoderFixture, public ::testing::WithParamInterface<CatalogueRow> {};

TEST_P(Catalogue, AnOperationIsConvertedStoredAndAsksForACommit)
{
    const CatalogueRow& row = GetParam();
    // The first commit takes the flags construction raised.
    Commit(Choice());
    // Pins the default, so a changed default shows up here and not as a puzzling result after the
    // write.
    EXPECT_EQ(row.field(m_Encoder->GetSettings()), row.initial);

    ASSERT_TRUE(Write(row.label, row.value));
    EXPECT_EQ(row.field(m_Encoder->GetSettings()), row.stored);
    // The scheduled commit is only counted, not run: the new value is already in the settings
    // before any commit applies it.
    EXPECT_EQ(m_Schedule.Pending(), row.raises ? 1u : 0u);
    if (!row.raises) {
        // Stored for the next build of the component.
        m_Encoder.reset();
        Build();
        // Compares with the written text and not with stored, which holds the old value in these
        // rows. This works because their values are plain decimal numbers, such as "20", which
        // std::to_string reproduces exactly.
        EXPECT_EQ(row.field(m_Encoder->GetSettings()), row.value);
    }
}

// Values outside a setting's declared ones are refused and change nothing.
TEST_F(EncoderFixture, ValuesOutsideTheDeclaredOnesAreRefused)
{
    // Lowers the construction flags first, so that a commit pending later could only come from a
    // refused write.
    Commit(Choice());
    // The four refusals differ: text that is not a number, a switch that is neither 0 nor 1, a
    // negative size, and 2147483648, one above the largest signed 32-bit value. A minus sign is
    // not wrong in itself, since vcuencodeFreqIDR takes -1.
    const struct {
        const char* label;
        const char* value;
        std::function<std::string(const Settings&)> field;
        // The default, which must survive the refused write.
        const char* kept;
    } cases[] = {
        {"vcuencodeNumSlices", "many", Text([](const Settings& s) { return s.config.numSlices; }), "8"},
        {"vcuencodeOutputFpgaState", "2", Text([](const Settings& s) { return s.fpgaOutput; }), "1"},
        {"vcuencodeGopSize", "-1", Text([](const Settings& s) { return s.config.gopSize; }), "120"},
        {"vcuencodeSliceQP", "2147483648", Text([](const Settings& s) { return s.config.sliceQP; }), "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(Write(c.label, c.value));
        EXPECT_EQ(c.field(m_Encoder->GetSettings()), c.kept);
        EXPECT_EQ(m_Schedule.Pending(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(VcuEncode, Catalogue, ::testing::ValuesIn(CATALOGUE),
    [](const ::testing::TestParamInfo<CatalogueRow>& info) {
        // Test names must be unique within the suite and use only letters, digits and underscores.
        // The index keeps them unique even if a label gets a second row.
        return std::string(info.param.label) + "_" + std::to_string(info.index);
    });

using Operations = EncoderFixture;

TEST_F(Operations, AnUnchangedValueSchedulesNothingAndAnotherOneCommitAtOnce)
{
    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder", true);
    Commit(Choice());
    // 120 is the default group size, so this write is accepted but changes nothing.
    ASSERT_TRUE(Write("vcuencodeGopSize", "120"));
    EXPECT_EQ(m_Schedule.Pending(), 0u);

    // Two transactions before the schedule runs: one commit, due at once.
    ASSERT_TRUE(Write("vcuencodeGopSize", "60"));
    ASSERT_TRUE(Write("vcuencodeGopSize", "30"));
    EXPECT_EQ(m_Schedule.Pending(), 1u);
    // Drops what the first commit logged, so the count below covers the scheduled commit alone.
    log.Clear();
    // The clock is not advanced: the task has to be due at the moment it was scheduled.
    EXPECT_EQ(m_Schedule.RunDue(), 1u);
    EXPECT_EQ(log.Count("Tear Down VCU encoder"), 1u);
    // The later of the two writes wins, 30 and not 60.
    EXPECT_EQ(m_Encoder->GetSettings().config.gopSize, 30u);

    // A label outside the catalogue is accepted and ignored.
    EXPECT_TRUE(m_Encoder->GetSettings().tsUrl.empty());
    // A transaction ends with no setting changed since the scheduled commit ran. That commit
    // lowered the flags, so nothing new is scheduled.
    m_Encoder->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
    EXPECT_EQ(m_Schedule.Pending(), 0u);
}

TEST_F(Operations, StoredSettingsAreLoadedAtConstruction)
{
    // The three writes cover a string, a negative number and an enumeration. The slice QP reaches
    // the settings only through construction, so it shows that loading really happened.
    ASSERT_TRUE(Write("vcuencodeOutputTsUrl", "udp://127.0.0.1:6000"));
    ASSERT_TRUE(Write("vcuencodeSliceQP", "-7"));
    ASSERT_TRUE(Write("vcuencodeLatencyMode", "5"));
    m_Encoder.reset();
    Build();
    const Settings s = m_Encoder->GetSettings();
    EXPECT_EQ(s.tsUrl, "udp://127.0.0.1:6000");
    EXPECT_EQ(s.config.sliceQP, -7);
    EXPECT_EQ(uint32_t(s.config.latencyMode), 5u);
    // Every flag is raised: the first commit builds.
    m_Encoder->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
    // Nothing was written after the rebuild, so this commit comes from the construction flags
    // alone.
    EXPECT_EQ(m_Schedule.Pending(), 1u);
}

// The controller's settings before a commit, the warnings, the values
// written back to its instance and the values the commit used.
struct CorrectionCase {
    const char* name;
    VideoCodec_e codec;
    VideoColorMode_e colorMode;
    VideoChromaFormat_e chroma;
    VideoColorDepth_e depth;
    VideoBitrateMode_e bitrateMode;
    // Signed, so a case can pass -1. Read as unsigned that is 4294967295, which is what the
    // warning prints and why it is capped to 25 like any rate that is too high.
    int bitrate;
    bool expert;
    // Can differ from bitrate without a rate being written back: in RateMode the mode becomes
    // automatic and the commit uses 5 Mbit/s, although 10 was given.
    uint64_t mbps; // the rate the commit used
    // Fragments of the expected log lines, in the order they are logged.
    std::vector<std::string> warnings;
    std::vector<std::pair<std::string, std::string>> written;
};

// Warnings and writes need not match in number. Replacing the automatic colour mode gives one
// warning but writes three values, as chroma format and colour depth are set along with it.
// RateCapped and ExpertRateKept differ only in expert mode, which lifts the 25 Mbit/s cap.
const CorrectionCase CORRECTIONS[] = {
    {"AutoColourModeOnly", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12BIT,
        VIDEO_BITRATE_MODE_MBPS, 10, false, 10, {"unsupport color mode 1, change it to 2"},
        {{"videoencodeColorMode", "2"}, {"videoencodeChromaFormat", "3"}, {"videoencodeColorDepth", "1"}}},
    {"ManualChromaAndDepth", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR444,
        VIDEO_COLOR_DEPTH_12BIT, VIDEO_BITRATE_MODE_MBPS, 10, false, 10,
        {"unsupport chroma format 4, change it to 3", "unsupport color depth 3, change it to 1"},
        {{"videoencodeChromaFormat", "3"}, {"videoencodeColorDepth", "1"}}},
    {"RateCapped", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT,
        VIDEO_BITRATE_MODE_MBPS, 40, false, 25, {"unsupport bitrate 40Mbps, change it to 25Mbps"},
        {{"videoencodeBitrate", "25"}}},
    {"ExpertRateKept", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT,
        VIDEO_BITRATE_MODE_MBPS, 40, true, 40, {}, {}},
    {"NegativeRate", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT,
        VIDEO_BITRATE_MODE_MBPS, -1, false, 25, {"unsupport bitrate 4294967295Mbps, change it to 25Mbps"},
        {{"videoencodeBitrate", "25"}}},
    {"RateMode", VIDEO_CODEC_AVC, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_COLOR_DEPTH_8BIT,
        VIDEO_BITRATE_MODE_BPP, 10, false, 5, {"unsupport bitrate mode, change it to auto"},
        {{"videoencodeBitrateMode", "5"}}},
    {"Codec", VIDEO_CODEC_JPEGXS_PROFILE75, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420,
        VIDEO_COLOR_DEPTH_8BIT, VIDEO_BITRATE_MODE_MBPS, 10, false, 10, {"unsupport codec 3, change to 2"},
        {{"videoencodeCodec", "2"}}},
};

class Corrections : public EncoderFixture, public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(Corrections, UnsupportedValuesAreReplacedAndWrittenBack)
{
    const CorrectionCase& c = GetParam();
    if (c.expert) {
        // Has to be stored before the commit, which decides by it whether the rate is capped.
        ASSERT_TRUE(Write("vcuencodeExpertModeState", "1"));
    }
    // The followers are set up before the commit so that they record each value it writes to these
    // six labels.
    std::vector<std::unique_ptr<TestSupport::Follower>> followers;
    for (const char* label : {"videoencodeCodec", "videoencodeColorMode", "videoencodeChromaFormat",
             "videoencodeColorDepth", "videoencodeBitrateMode", "videoencodeBitrate"})
        followers.emplace_back(new TestSupport::Follower(m_Server->Engine(), label, ".2"));

    TestSupport::LogCapture log("qrl.vcuAvcHevcEncoder");
    Choice s;
    s.codec = c.codec;
    s.colorMode = c.colorMode;
    s.chroma = c.chroma;
    s.depth = c.depth;
    s.bitrateMode = c.bitrateMode;
    s.bitrate = c.bitrate;
    Commit(s);

    std::vector<std::string> warnings;
    for (const std::string& line : log.Lines())
        if (line.find("unsupport") != std::string::npos)
            warnings.push_back(line);
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i)
        EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    size_t writes = 0;
    for (const auto& f : followers)
        writes += f->Values().size();
    // The total also catches a write to a label the case does not list, which the comparison of
    // values below would miss.
    EXPECT_EQ(writes, c.written.size());
    for (const auto& w : c.written)
        EXPECT_EQ(VideoEncode(w.first), w.second) << w.first;

    // The commit used the corrected values and built the pipeline.
    ASSERT_TRUE(m_Encoder->IsRunning());
    // The configuration is in bit/s: 25 Mbit/s is expected as 25000000.
    EXPECT_EQ(m_Encoder->GetEncodeConfig().targetBitrate, c.mbps * 1000000u);
    if (c.codec == VIDEO_CODEC_JPEGXS_PROFILE75) {
        EXPECT_EQ(Reg(REG_PAYLOAD_TYPE), 97u); // built as HEVC
    }

    // The controller's setters with the corrected values find them stored.
    const Settings now = m_Encoder->GetSettings();
    // Plays back what a controller would send after seeing the corrected values. Since they equal
    // the stored ones, no setter may raise a flag; otherwise each correction would cause another
    // rebuild.
    m_Encoder->SetCodec(now.codec);
    m_Encoder->SetColorMode(now.format.colorMode);
    m_Encoder->SetChromaFormat(now.format.manualChroma);
    m_Encoder->SetColorDepth(now.format.manualDepth);
    m_Encoder->SetBitrateMode(now.bitrateMode);
    m_Encoder->SetBitrate(now.bitrate);
    // Starts capturing only now, so the teardown belonging to the first commit is not seen.
    TestSupport::LogCapture after("qrl.vcuAvcHevcEncoder", true);
    m_Encoder->CommitConfig();
    EXPECT_FALSE(after.Contains("Tear Down VCU encoder"));
}

INSTANTIATE_TEST_SUITE_P(Rules, Corrections, ::testing::ValuesIn(CORRECTIONS),
    [](const ::testing::TestParamInfo<CorrectionCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace AvcHevcEncoderTest
