// The JPEG XS encoder front: the core programming of a commit, the status
// record and the translations behind both.

#include "HalTestUtil.h"
#include "IpmxEncoderSettings.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "codecs/IpmxEncoder.h"
#include "common/IpmxCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using CodecsTest::Apply;
using CodecsTest::IpmxEncoderSettings;
using HalTest::Writes;

constexpr unsigned REG_TX_CLOCK = 0x91080; // counts 4 Hz
constexpr unsigned REG_INPUT_RATE = 0x91050;  // counts 144 bit/s
constexpr unsigned REG_OUTPUT_RATE = 0x91054; // counts 64 bit/s
constexpr unsigned CORE_FIRST = 0x93000, CORE_END = 0x95000;

// Three reset registers, raised one after the other and released only when all are at 1.
const Writes RESET = {{0x91030, 0}, {0x91030, 1}, {0x91034, 0}, {0x91034, 1}, {0x91038, 0}, {0x91038, 1},
    {0x91030, 0}, {0x91034, 0}, {0x91038, 0}};

Writes Cadence(unsigned ticks)
{
    // The same tick count goes to four registers in a row. Ticks times frame rate is 90000 in the
    // cases below: 1500 at 60 frames, 3600 at 25.
    return {{0x910ac, 0xffffffc4}, {0x910b0, ticks}, {0x910b4, ticks}, {0x910b8, ticks}, {0x910bc, ticks}};
}

// The encoder-core writes of a configuration, as the register block sends it.
Writes CoreWrites(const IpmxFpgaHal::EncoderConfig_t& config)
{
    // Uses a separate model so that the log under test stays untouched. Both sides of the
    // comparison go through the same register block, which is why the commit test also peeks at a
    // few fixed addresses.
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal(mem);
    hal.ConfigTicoXsEncoder(config);
    return mem.Writes();
}

struct IpmxEncoderTest : ::testing::Test {
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal{mem};
    // Works through hal, and hal through mem, so the declaration order must stay.
    IpmxEncoder encoder{hal};
};

struct CommitCase {
    const char* name;
    IpmxEncoderSettings settings;
    // expected
    uint32_t width, height, colorModeCode, bitsPerComponent, budget, csProfile;
    // 0x4240 for 4:2:0, 0x4a40 for the other chroma formats used here.
    uint16_t profile;
    // Whole megabits, cut off: 1280 x 720 x 25 pixels at 2 bits are 46.08 Mbit/s and give 46. The
    // budget is worked out from the exact bits per pixel, not from this figure.
    uint32_t headerMbps; // the rate the code-stream header carries
    unsigned cadence;
    const char* csProfileLine;
    const char* statusProfile;
};

// In the first two rows the settings a mode should ignore differ from the ones it should use. The
// first has a manual 4:4:4, 12 bits and 720p that must not show up, the second an input of 4:2:0,
// 8 bits and 1080p. The second row also asks for 12 bits but expects 10 in the core.
const CommitCase COMMITS[] = {
    // 1920 x 3 bits x 1080 / 8; 373 Mbit/s of 1920 x 1080 x 60 pixels at 3 bits.
    {"auto 4:2:0 8-bit, 3 bits per pixel",
        {VIDEO_CODEC_JPEGXS, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_CHROMA_FORMAT_YCBCR444,
            VIDEO_COLOR_DEPTH_8BIT, VIDEO_COLOR_DEPTH_12BIT, MODE_AUTO, DISPLAY_TYPE_1920x1080P_6000,
            DISPLAY_TYPE_1280x720P_6000, VIDEO_TIMING_STANDARD_NONE, VIDEO_BITRATE_MODE_BPP, VIDEO_BPP_3_0, 10,
            COLORIMETRY_BT709},
        1920, 1080, 2, 8, 777600, 60, 0x4240, 373, 1500, "PrintConfig() The cs profile: FIP", "High420.12"},
    // 500 Mbit/s over 3840 x 2160 x 60 pixels: 1.0046939 bits per pixel,
    // 3840 x 2160 x that / 8 = 1041666.67 bytes.
    {"manual 4:2:2 12-bit at 500 Mbit/s, profile 75",
        {VIDEO_CODEC_JPEGXS_PROFILE75, VIDEO_COLOR_MODE_MANUAL, VIDEO_CHROMA_FORMAT_YCBCR420,
            VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_8BIT, VIDEO_COLOR_DEPTH_12BIT, MODE_MANUAL,
            DISPLAY_TYPE_1920x1080P_6000, DISPLAY_TYPE_3840x2160P_6000, VIDEO_TIMING_STANDARD_NONE,
            VIDEO_BITRATE_MODE_MBPS, VIDEO_BPP_NONE, 500, COLORIMETRY_BT2020YCCRGB},
        3840, 2160, 1, 10, 1041666, 75, 0x4a40, 500, 1500, "PrintConfig() The cs profile: JPEG XS HIGH", "High444.12"},
    // 1280 x 2 bits x 720 / 8 at 25 frames.
    {"RGB 10-bit at 25 frames, 2 bits per pixel",
        {VIDEO_CODEC_JPEGXS, VIDEO_COLOR_MODE_AUTO, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CHROMA_FORMAT_NONE,
            VIDEO_COLOR_DEPTH_10BIT, VIDEO_COLOR_DEPTH_NONE, MODE_AUTO, DISPLAY_TYPE_1280x720P_2500, DISPLAY_TYPE_NONE,
            VIDEO_TIMING_STANDARD_NONE, VIDEO_BITRATE_MODE_BPP, VIDEO_BPP_2_0, 10, COLORIMETRY_NONE},
        1280, 720, 0, 10, 230400, 60, 0x4a40, 46, 3600, "PrintConfig() The cs profile: FIP", "High444.12"},
};

TEST_F(IpmxEncoderTest, CommitResetsAndProgramsTheCoreFromTheSettings)
{
    // One encoder runs through all rows, so each commit must also replace what the row before left
    // behind. The settings differ from row to row; a commit without a relevant change would write
    // nothing.
    for (const CommitCase& c : COMMITS) {
        SCOPED_TRACE(c.name);
        mem.ClearLog();
        TestSupport::LogCapture log("qrl.IpmxEncoder", true);
        const IpmxEncoderSettings& s = c.settings;
        Apply(encoder, s);
        encoder.CommitConfig();

        // The auto or manual choice is repeated here because the header and the status need the
        // chosen format itself, not just the size and code in the table.
        const VideoChromaFormat_e chroma =
            s.colorMode == VIDEO_COLOR_MODE_AUTO ? s.inputChroma : s.manualChroma;
        const DisplayType_e format = s.formatMode == MODE_AUTO ? s.inputFormat : s.manualFormat;
        IpmxFpgaHal::EncoderConfig_t expected;
        expected.width = c.width;
        expected.height = c.height;
        expected.colorMode = c.colorModeCode;
        expected.colorDepth = c.bitsPerComponent;
        expected.budget = c.budget;
        expected.weightType = 0;
        expected.csProfile = c.csProfile;
        expected.profile = c.profile;
        expected.level = 0x2406;
        // The code-stream header is built by the shared function, so this checks the arguments the
        // encoder passes and not the header's layout.
        IpmxCommon::ConstructCodeStreamHeaderData(c.headerMbps, format, 0, c.profile, 0x2406, chroma,
            static_cast<uint16_t>(c.bitsPerComponent), s.colorimetry, expected.preHeader);

        // Reset first, then the width in 0x91024, the cadence and last the core. The full list is
        // compared, so a step out of order fails.
        Writes want = RESET;
        want.push_back({0x91024, c.width});
        for (const auto& w : Cadence(c.cadence))
            want.push_back(w);
        for (const auto& w : CoreWrites(expected))
            want.push_back(w);
        EXPECT_EQ(mem.Writes(), want);
        // The values as the core holds them.
        EXPECT_EQ(mem.Peek(0x94000), c.width);
        // Checked at its address with the table's number, independently of CoreWrites.
        EXPECT_EQ(mem.Peek(0x94014), c.budget);
        EXPECT_EQ(mem.Peek(0x94018), c.bitsPerComponent);
        EXPECT_EQ(mem.Peek(0x93300), 60u) << "a header of 15 words, 60 bytes";
        EXPECT_EQ(mem.Peek(0x93200), expected.preHeader[0]);

        EXPECT_TRUE(log.Contains(c.csProfileLine));
        // A commit prints its configuration once; a second print would mean the core was
        // configured twice.
        EXPECT_EQ(log.Count("The cs profile"), 1u);
        VideoEncoder::Status_t status;
        encoder.GetStatus(status);
        // The profile name follows the chosen chroma format, not the codec: the second and third
        // rows have different codecs but share High444.12.
        EXPECT_EQ(status.outputProfile, c.statusProfile);
        EXPECT_EQ(status.outputChromaFormat, chroma);
        EXPECT_EQ(status.outputFormat, format);
    }
}

TEST_F(IpmxEncoderTest, CommitLogsTheConfigurationItSends)
{
    TestSupport::LogCapture log("qrl.IpmxEncoder", true);
    encoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
    encoder.SetInputChromaFormat(VIDEO_CHROMA_FORMAT_YCBCR420);
    encoder.SetInputColorDepth(VIDEO_COLOR_DEPTH_8BIT);
    encoder.SetFormatMode(MODE_AUTO);
    encoder.SetInputFormat(DISPLAY_TYPE_1920x1080P_6000);
    encoder.SetBitrateMode(VIDEO_BITRATE_MODE_BPP);
    encoder.SetBitsPerPixel(VIDEO_BPP_3_0);
    encoder.SetInputColorimetery(COLORIMETRY_BT709);
    // The setters log too; dropping their lines leaves just those of the commit.
    log.Clear();
    encoder.CommitConfig();
    // 1920 x 1080 x 3 / 8 = 777600 bytes a frame, and at 60 frames 373248000 bit/s, printed as
    // 373.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "CommitConfig() bpp:3.000000 budget:777600 bitrate:373Mbps colorimetry:3",
                               "PrintConfig() image width: 1920",
                               "PrintConfig() image height: 1080",
                               "PrintConfig() The color mode: YUV420",
                               "PrintConfig() The color depth: 8",
                               "PrintConfig() The budget size: 777600",
                               "PrintConfig() The weight type: VISUAL",
                               "PrintConfig() The cs profile: FIP",
                               "PrintConfig() The profile: 0x4240",
                               "PrintConfig() The level: 0x2406",
                           }));

    // The names of the other colour modes; none for a code without one.
    const std::pair<uint32_t, const char*> modes[] = {
        {0, "PrintConfig() The color mode: RGB"}, {1, "PrintConfig() The color mode: YUV422"},
        {8, "PrintConfig() The color mode: YUV444"}, {3, nullptr}};
    for (const auto& m : modes) {
        log.Clear();
        IpmxFpgaHal::EncoderConfig_t config;
        // PrintConfig is called directly with a hand-made record, so it can be tried with codes
        // that the commits above do not produce.
        config.colorMode = m.first;
        config.weightType = 1;
        // 62 prints as FIP EC, next to 60 for FIP and 75 for JPEG XS HIGH in the commits above.
        config.csProfile = 62;
        encoder.PrintConfig(config);
        // Code 3 has no name, and its line is left out altogether instead of being printed empty.
        EXPECT_EQ(log.Count("The color mode"), m.second ? 1u : 0u);
        if (m.second) {
            EXPECT_TRUE(log.Contains(m.second));
        }
        EXPECT_TRUE(log.Contains("PrintConfig() The weight type: PSNR"));
        EXPECT_TRUE(log.Contains("PrintConfig() The cs profile: FIP EC"));
    }
}

TEST_F(IpmxEncoderTest, ABitrateModeWithoutARuleGivesABudgetOfZero)
{
    TestSupport::LogCapture log("qrl.IpmxEncoder", true);
    encoder.SetInputFormat(DISPLAY_TYPE_1920x1080P_6000);
    encoder.SetFormatMode(MODE_AUTO);
    // Neither the bits per pixel nor the 400 Mbit/s set below is used in this mode, so both the
    // rate and the budget come out as 0.
    encoder.SetBitrateMode(VIDEO_BITRATE_MODE_NONE);
    encoder.SetBitsPerPixel(VIDEO_BPP_3_0);
    encoder.SetBitrate(400); // marks: the first commit runs
    EXPECT_EQ(log.Count("SetBitrate("), 1u);
    EXPECT_TRUE(log.Lines().back().find(") 400") != std::string::npos) << log.Lines().back();
    encoder.CommitConfig();
    EXPECT_TRUE(log.Contains("CommitConfig() bpp:0.000000 budget:0 bitrate:0Mbps"));
    EXPECT_TRUE(log.Contains("PrintConfig() The budget size: 0"));
    // The core refuses a frame without budget; the rest is programmed.
    Writes want = RESET;
    want.push_back({0x91024, 1920});
    for (const auto& w : Cadence(1500))
        want.push_back(w);
    // The list ends after the cadence: reset, width and frame timing are sent, but not one write
    // of the core configuration follows.
    EXPECT_EQ(mem.Writes(), want);
}

TEST_F(IpmxEncoderTest, StatusRatesAndRunningRule)
{
    const struct {
        // Running starts at 400000 bit/s, a limit that still counts as running: 6250 x 64 = 400000
        // gives status 1, 6249 x 64 = 399936 gives 2.
        unsigned outCount;
        uint32_t outBitrate;
        int status;
    } cases[] = {{6250, 400000, 1}, {6249, 399936, 2}, {0, 0, 2}, {100000, 6400000, 1}};
    for (const auto& c : cases) {
        mem.Preset(REG_INPUT_RATE, 1000);
        mem.Preset(REG_OUTPUT_RATE, c.outCount);
        VideoEncoder::Status_t status;
        encoder.GetStatus(status);
        EXPECT_EQ(status.inBitrate, 144000u);
        EXPECT_EQ(status.outBitrate, c.outBitrate);
        EXPECT_EQ(status.status, c.status) << c.outBitrate;
        // The names that the two bytes of the level 0x2406 translate to: 0x24 is 36, "4k-2", and 6
        // is "Sublev4bpp".
        EXPECT_EQ(status.outputLevel, "4k-2");
        EXPECT_EQ(status.outputSublevel, "Sublev4bpp");
    }
}

TEST_F(IpmxEncoderTest, TheMeasuredClockMovesOnlyBeyondItsTolerance)
{
    // The register counts 4 Hz: 1023 counts are the largest move within the
    // 4095 Hz tolerance, 1024 counts (4096 Hz) the smallest beyond it.
    const unsigned base = 148500000 / 4;
    // The steps depend on each other, since each reading is compared with the value last reported
    // and not with the last reading. From base + 1023 to base - 1023 the count moves by 8184 Hz,
    // yet both are within 4092 Hz of the reported 148500000, so it stays.
    const struct {
        unsigned count;
        uint32_t reported;
    } steps[] = {
        {base, 148500000},                 // far from anything reported before
        {base + 1023, 148500000},          // +4092 Hz
        {base - 1023, 148500000},          // -4092 Hz
        {base + 1024, 148500000 + 4096},   // +4096 Hz
        {base, 148500000},                 // -4096 Hz
        {base + 1, 148500000},
    };
    VideoEncoder::Status_t status;
    for (const auto& s : steps) {
        mem.Preset(REG_TX_CLOCK, s.count);
        encoder.GetStatus(status);
        EXPECT_EQ(status.outputMeasuredClock, s.reported) << "count " << s.count;
    }
    // One value for every encoder.
    IpmxEncoder other(hal);
    // 8 Hz above the value reported last. A new encoder with a memory of its own would report
    // 148500008; as the value is shared, it keeps 148500000. It also outlives a test, so the order
    // in which tests run can affect a first reading.
    mem.Preset(REG_TX_CLOCK, base + 2);
    EXPECT_EQ(other.GetOutputMeasuredClock(), 148500000u);
}

TEST_F(IpmxEncoderTest, OnlyTheInputTimingStandardChangesNothingButTheStatusStandard)
{
    encoder.SetFormatMode(MODE_AUTO);
    encoder.SetInputFormat(DISPLAY_TYPE_1920x1080P_6000);
    encoder.SetColorMode(VIDEO_COLOR_MODE_AUTO);
    encoder.SetInputChromaFormat(VIDEO_CHROMA_FORMAT_YCBCR422);
    encoder.SetInputColorDepth(VIDEO_COLOR_DEPTH_10BIT);
    encoder.SetInputTimingStd(VIDEO_TIMING_STANDARD_CTA861);
    encoder.SetBitrateMode(VIDEO_BITRATE_MODE_BPP);
    encoder.SetBitsPerPixel(VIDEO_BPP_3_0);
    // Uses up the pending changes, so that the second commit below has only the timing standard to
    // react to.
    encoder.CommitConfig();
    mem.Preset(REG_OUTPUT_RATE, 7000);
    VideoEncoder::Status_t before;
    encoder.GetStatus(before);
    EXPECT_EQ(before.outputTimingStandard, VIDEO_TIMING_STANDARD_CTA861);

    mem.ClearLog();
    encoder.SetInputTimingStd(VIDEO_TIMING_STANDARD_CVT_RB);
    encoder.CommitConfig();
    // Not even a reset: a new timing standard alone does not interrupt the running core, although
    // the status reports it at once.
    EXPECT_TRUE(mem.Writes().empty());
    VideoEncoder::Status_t after;
    encoder.GetStatus(after);
    EXPECT_EQ(after.outputTimingStandard, VIDEO_TIMING_STANDARD_CVT_RB);
    // Evens out the one field that is meant to differ, so the comparison below covers the
    // remaining ones.
    after.outputTimingStandard = before.outputTimingStandard;
    EXPECT_EQ(std::tie(after.status, after.inBitrate, after.outBitrate, after.outputFormat, after.outputChromaFormat,
                  after.outputColorDepth, after.outputProfile, after.outputLevel, after.outputSublevel,
                  after.outputMeasuredClock, after.outputTimingStandard),
        std::tie(before.status, before.inBitrate, before.outBitrate, before.outputFormat, before.outputChromaFormat,
            before.outputColorDepth, before.outputProfile, before.outputLevel, before.outputSublevel,
            before.outputMeasuredClock, before.outputTimingStandard));

    // In manual format mode the standard is the CTA-861 one whatever the input.
    encoder.SetFormatMode(MODE_MANUAL);
    // There is no commit in between: the status follows the stored settings directly.
    encoder.GetStatus(after);
    EXPECT_EQ(after.outputTimingStandard, VIDEO_TIMING_STANDARD_CTA861);
}

TEST_F(IpmxEncoderTest, ProfileLevelAndWeightTranslations)
{
    const struct {
        uint32_t chroma;
        const char* text;
        uint16_t code;
        // Whether a chroma code is reported as invalid. 0 and 5 are logged, while 6 gets the same
        // empty text and fallback code without a message.
        bool error;
    } profiles[] = {
        {0, "", 0x4a40, true}, {1, "High444.12", 0x4a40, false}, {2, "High420.12", 0x4240, false},
        {3, "High444.12", 0x4a40, false}, {4, "High444.12", 0x4a40, false}, {5, "", 0x4a40, true},
        {6, "", 0x4a40, false},
    };
    // The capture is made anew for each code, so the counts below belong to that code alone.
    for (const auto& p : profiles) {
        TestSupport::LogCapture log("qrl.IpmxEncoder");
        const auto chroma = static_cast<VideoChromaFormat_e>(p.chroma);
        EXPECT_EQ(encoder.GetProfileString(chroma), p.text) << p.chroma;
        EXPECT_EQ(log.Count("GetProfileString() invalid video chroma format"), p.error ? 1u : 0u) << p.chroma;
        EXPECT_EQ(encoder.GetProfile(chroma), p.code) << p.chroma;
        EXPECT_EQ(log.Count("GetProfile() invalid video chroma format"), p.error ? 1u : 0u) << p.chroma;
    }

    // 0 and 37 have no name of their own and fall back to "4k-2", the name of level 36.
    const std::pair<unsigned char, const char*> levels[] = {{4, "1k-1"}, {16, "2k-1"}, {32, "4k-1"}, {36, "4k-2"},
        {40, "4k-3"}, {48, "8k-1"}, {52, "8k-2"}, {56, "8k-3"}, {0, "4k-2"}, {37, "4k-2"}};
    for (const auto& l : levels)
        EXPECT_EQ(IpmxEncoder::GetLevelString(l.first), l.second) << int(l.first);
    // Unknown sublevels such as 0 and 5 fall back to the name of 6, "Sublev4bpp". Names and codes
    // do not run in step: 4 means 3bpp and 6 means 4bpp.
    const std::pair<unsigned char, const char*> sublevels[] = {{3, "Sublev2bpp"}, {4, "Sublev3bpp"},
        {6, "Sublev4bpp"}, {8, "Sublev6bpp"}, {12, "Sublev9bpp"}, {16, "Sublev12bpp"}, {128, "SublevFull"},
        {0, "Sublev4bpp"}, {5, "Sublev4bpp"}};
    for (const auto& s : sublevels)
        EXPECT_EQ(IpmxEncoder::GetSubLevelString(s.first), s.second) << int(s.first);
    // Two very different inputs, small and large, give the same level: the result does not follow
    // the arguments here.
    EXPECT_EQ(IpmxEncoder::GetLevel(0.5, DISPLAY_TYPE_640x480P_6000), 0x2406);
    EXPECT_EQ(IpmxEncoder::GetLevel(16, DISPLAY_TYPE_4096x2160P_6000), 0x2406);

    const struct {
        // The core's type is one less than the setting: 1 gives 0 and 2 gives 1, which PrintConfig
        // names VISUAL and PSNR. The settings 0 and 3 are logged as errors and fall back to 0.
        uint32_t weight, type;
        bool error;
    } weights[] = {{0, 0, true}, {1, 0, false}, {2, 1, false}, {3, 0, true}};
    for (const auto& w : weights) {
        TestSupport::LogCapture log("qrl.IpmxEncoder");
        EXPECT_EQ(encoder.GetTranslateWeightType(static_cast<IpmxCompressionWeight_e>(w.weight)), w.type);
        EXPECT_EQ(log.Count("GetTranslateWeightType() invalid weight type"), w.error ? 1u : 0u) << w.weight;
    }
    EXPECT_EQ(IpmxEncoder::GetTranslateCsProfile(VIDEO_CODEC_JPEGXS_PROFILE75), 75u);
    // Only the profile 75 codec gets its own code; the other codecs tried, even those that are not
    // JPEG XS, give 60.
    for (VideoCodec_e codec : {VIDEO_CODEC_NONE, VIDEO_CODEC_AVC, VIDEO_CODEC_HEVC, VIDEO_CODEC_JPEGXS})
        EXPECT_EQ(IpmxEncoder::GetTranslateCsProfile(codec), 60u) << codec;
}

TEST_F(IpmxEncoderTest, StopResetsTheCoreAndTheNextCommitProgramsItAgain)
{
    encoder.Stop();
    EXPECT_EQ(mem.Writes(), RESET);
    mem.ClearLog();
    // No setter runs between Stop and this commit, so the stop itself must make the encoder
    // program the core again. Otherwise the commit would find nothing changed and leave the core
    // in reset.
    encoder.CommitConfig();
    EXPECT_FALSE(mem.WritesTo(0x91024).empty());
}

} // namespace
