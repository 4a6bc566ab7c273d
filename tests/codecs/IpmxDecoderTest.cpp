// The JPEG XS decoder front: what a commit programs, enabled and disabled,
// and how the core's status registers become the decoder status.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "codecs/IpmxDecoder.h"
#include "hal/TimingBlock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using HalTest::Writes;

// Two reset registers. Each is taken to 0 and then 1, and both are at 1 together before either is
// released, so the order of the last two writes matters too.
const Writes RESET = {{0x91880, 0}, {0x91880, 1}, {0x91884, 0}, {0x91884, 1}, {0x91880, 0}, {0x91884, 0}};
constexpr unsigned VIDEO_PARAMS = 0x91a50;

// The decoder-core writes of a configuration, as the register block sends it.
Writes CoreWrites(uint32_t width, uint32_t height, uint32_t frameRate)
{
    // A model of its own keeps these writes out of the test's log. The expectation comes from the
    // same register block the decoder uses, so it checks the values the decoder hands over, not
    // the register layout.
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal(mem);
    IpmxFpgaHal::DecoderConfig_t config;
    config.width = width;
    config.height = height;
    config.frameRate = frameRate;
    hal.ConfigTicoXsDecoder(config);
    return mem.Writes();
}

struct IpmxDecoderTest : ::testing::Test {
    TestSupport::RegisterModel mem;
    IpmxFpgaHal hal{mem};
    // Holds on to hal, which in turn works on mem, so the three must stay declared in this order.
    IpmxDecoder decoder{hal};

    void Native(DisplayType_e format, VideoTimingStandard_e standard, VideoChromaFormat_e chroma,
        VideoColorDepth_e depth)
    {
        // These setters only store. The enabled test clears the log before calling them and then
        // finds nothing but the commit's writes.
        decoder.SetNativeFormat(format);
        decoder.SetNativeTimingStd(standard);
        decoder.SetNativeChromaFormat(chroma);
        decoder.SetNativeColorDepth(depth);
    }
};

TEST_F(IpmxDecoderTest, AnEnabledCommitWritesTheVideoParametersThenRestartsTheCore)
{
    struct Case {
        DisplayType_e format;
        VideoTimingStandard_e standard;
        VideoChromaFormat_e chroma;
        VideoColorDepth_e depth;
        // The first word of the parameter block: 4:2:2 at 12 bits is 1 | 12 << 4 = 0xc1, RGB at 10
        // bits is 3 | 10 << 4 = 0xa3.
        uint32_t pixelFormat; // FPGA chroma code | bits per component << 4 of what the path carries
        // Kept apart from format because a format that is not in the table takes its timing from
        // another one.
        DisplayType_e timingOf;
        uint32_t width, height, rate;
    } cases[] = {
        // 4:2:2 is carried at 12 bits.
        {DISPLAY_TYPE_1920x1080P_6000, VIDEO_TIMING_STANDARD_CTA861, VIDEO_CHROMA_FORMAT_YCBCR422,
            VIDEO_COLOR_DEPTH_10BIT, 1 | 12 << 4, DISPLAY_TYPE_1920x1080P_6000, 1920, 1080, 60},
        // 4:2:0 is carried as 4:2:2.
        {DISPLAY_TYPE_3840x2160P_3000, VIDEO_TIMING_STANDARD_CTA861, VIDEO_CHROMA_FORMAT_YCBCR420,
            VIDEO_COLOR_DEPTH_8BIT, 1 | 8 << 4, DISPLAY_TYPE_3840x2160P_3000, 3840, 2160, 30},
        // Interlaced: the whole frame and its frame rate.
        {DISPLAY_TYPE_1920x1080I_2500, VIDEO_TIMING_STANDARD_NONE, VIDEO_CHROMA_FORMAT_YCBCR444,
            VIDEO_COLOR_DEPTH_8BIT, 2 | 8 << 4, DISPLAY_TYPE_1920x1080I_2500, 1920, 1080, 25},
        // Not in the table: the timing, size and rate of 3840x2160p60; RGB
        // at most 10 bits.
        {DISPLAY_TYPE_NONE, VIDEO_TIMING_STANDARD_NONE, VIDEO_CHROMA_FORMAT_RGB, VIDEO_COLOR_DEPTH_12BIT,
            3 | 10 << 4, DISPLAY_TYPE_3840x2160P_6000, 3840, 2160, 60},
    };
    decoder.SetState(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        mem.ClearLog();
        Native(c.format, c.standard, c.chroma, c.depth);
        decoder.CommitConfig();

        IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(c.timingOf, c.standard);
        // The looked-up timing stays as it is apart from this word, which depends on what the path
        // carries and not on the display format.
        timing.pixelFormat = c.pixelFormat;
        Writes want;
        const auto words = Fpga::PackTimingBlock(timing);
        for (unsigned i = 0; i < words.size(); ++i)
            want.push_back({VIDEO_PARAMS + 4 * i, words[i]});
        // Parameters first, then the reset, then the core's configuration. Comparing the whole
        // list pins this order, so the core comes back up with the new parameters already in
        // place.
        want.insert(want.end(), RESET.begin(), RESET.end());
        const Writes core = CoreWrites(c.width, c.height, c.rate);
        want.insert(want.end(), core.begin(), core.end());
        EXPECT_EQ(mem.Writes(), want);
        EXPECT_EQ(mem.Peek(VIDEO_PARAMS), c.pixelFormat);
        // Word 9 of the block: active pixels in the low half, the line total in the high half.
        EXPECT_EQ(mem.Peek(VIDEO_PARAMS + 36) & 0xffff, c.width) << "active pixels of the timing";
    }
    // 1080p60 of CTA-861: 2200 x 1125 in total.
    Native(DISPLAY_TYPE_1920x1080P_6000, VIDEO_TIMING_STANDARD_CTA861, VIDEO_CHROMA_FORMAT_YCBCR422,
        VIDEO_COLOR_DEPTH_10BIT);
    decoder.CommitConfig();
    // Fixed numbers, because the loop above takes its expectation from PackTimingBlock and would
    // not notice a change in the packing. The total is in the high half, the active count in the
    // low half.
    EXPECT_EQ(mem.Peek(VIDEO_PARAMS + 8), 1125u << 16 | 1080);
    EXPECT_EQ(mem.Peek(VIDEO_PARAMS + 36), 2200u << 16 | 1920);
}

TEST_F(IpmxDecoderTest, ADisabledCommitOnlyResetsTheCore)
{
    TestSupport::LogCapture log("qrl.IpmxDecoder", true);
    decoder.SetState(true);
    EXPECT_TRUE(decoder.GetState());
    decoder.SetState(false);
    EXPECT_FALSE(decoder.GetState());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"set state 1", "set state 0"}));
    Native(DISPLAY_TYPE_1920x1080P_6000, VIDEO_TIMING_STANDARD_CTA861, VIDEO_CHROMA_FORMAT_YCBCR422,
        VIDEO_COLOR_DEPTH_10BIT);
    decoder.CommitConfig();
    // The log has not been cleared since the fixture was built, so this also shows that neither
    // the constructor nor SetState nor the setters touch a register.
    EXPECT_EQ(mem.Writes(), RESET);

    // The watchdog's reset restarts the core with the native format.
    mem.ClearLog();
    log.Clear();
    // The decoder is still disabled here, yet the core is programmed after the reset, unlike in a
    // commit. The video parameters are not sent again.
    decoder.ResetDecoder();
    Writes want = RESET;
    const Writes core = CoreWrites(1920, 1080, 60);
    want.insert(want.end(), core.begin(), core.end());
    EXPECT_EQ(mem.Writes(), want);
    EXPECT_TRUE(log.Contains("ResetDecoder()"));
}

// The core's status registers.
struct CoreStatus {
    // All four are raw register values; a rateCount of 1000 stands for 64000 bit/s.
    unsigned errorFlag, errorCounter, valid, rateCount; // rate counts 64 bit/s
};

TEST_F(IpmxDecoderTest, RunningTakesTwoPollsWithoutANewError)
{
    // The rows are one sequence on one decoder, and their order matters: each counter is judged
    // against the previous poll. Running, status 1, needs a clear error flag, an unchanged
    // counter, valid equal to 1 and a rate above 0. The first row already stores its 5 although it
    // reports an error, so the second can run.
    const struct {
        const char* what;
        CoreStatus core;
        int status;
        // Zero in the rows with status 2, even where the register shows a rate: 1000 counts are
        // reported only while the decoder is running.
        uint32_t inBitrate;
    } polls[] = {
        {"core error", {1, 5, 1, 1000}, 2, 0},
        {"clean, counter as before", {0, 5, 1, 1000}, 1, 64000},
        {"counter moved", {0, 6, 1, 1000}, 2, 0},
        {"not valid", {0, 6, 0, 1000}, 2, 0},
        {"no data", {0, 6, 1, 0}, 2, 0},
        {"clean again", {0, 6, 1, 2000}, 1, 128000},
        {"error flag, counter unchanged", {1, 6, 1, 2000}, 2, 0},
        {"valid reads 1 only", {0, 6, 3, 2000}, 2, 0},
    };
    for (const auto& p : polls) {
        mem.Preset(0x91890, p.core.errorFlag);
        mem.Preset(0x91894, p.core.errorCounter);
        // Compared as a whole register and not as a bit, so the 3 in the last row does not count
        // as valid.
        mem.Preset(0x91898, p.core.valid);
        mem.Preset(0x918a4, p.core.rateCount);
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        EXPECT_EQ(status.status, p.status) << p.what;
        EXPECT_EQ(status.inBitrate, p.inBitrate) << p.what;
    }
}

TEST_F(IpmxDecoderTest, StatusOfTheStreamAndOfTheOutput)
{
    mem.Preset(0x95014, 1920);
    mem.Preset(0x9501c, 1080);
    mem.Preset(0x95048, 10);            // bits per component
    // The frame rate sits in the top byte and the scan type in bit 0.
    mem.Preset(0x91834, 60u << 24 | 1); // progressive, 60 frames
    mem.Preset(0x918a8, 148500000 / 4); // pixel rate, counts 4

    const struct {
        // The low four bits select the chroma format in these rows: 0 RGB, 1 4:2:2, 2 4:2:0, 8
        // 4:4:4. Bit 0x20 is set in the rows that report plain JPEG XS and clear in the profile 75
        // ones.
        uint32_t colorWord;
        VideoChromaFormat_e chroma;
        VideoCodec_e codec;
        // 4:2:2 has 2 samples a pixel and 4:2:0 has 1.5, so 148500000 x 10 x 1.5 = 2227500000. At
        // 3 samples the product passes 32 bits; without the limit it would wrap to 160032704.
        uint32_t outBitrate; // 148.5 M pixels x 10 bits x samples per pixel
    } words[] = {
        {0x1, VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_CODEC_JPEGXS_PROFILE75, 2970000000u},
        {0x21, VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_CODEC_JPEGXS, 2970000000u},
        {0x22, VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_CODEC_JPEGXS, 2227500000u},
        // Three samples a pixel: 4455000000, held at the largest value.
        {0x18, VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_CODEC_JPEGXS_PROFILE75, 0xffffffffu},
        {0x30, VIDEO_CHROMA_FORMAT_RGB, VIDEO_CODEC_JPEGXS, 0xffffffffu},
    };
    for (const auto& w : words) {
        mem.Preset(0x9502c, w.colorWord);
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        EXPECT_EQ(status.width, 1920u);
        EXPECT_EQ(status.height, 1080u);
        EXPECT_EQ(status.scanType, VIDEO_SCAN_TYPE_PROGRESSIVE);
        EXPECT_EQ(status.frameRate, VIDEO_FRAME_RATE_60);
        EXPECT_EQ(status.colorDepth, VIDEO_COLOR_DEPTH_10BIT);
        EXPECT_EQ(status.chromaFormat, w.chroma) << std::hex << w.colorWord;
        EXPECT_EQ(status.codec, w.codec) << std::hex << w.colorWord;
        EXPECT_EQ(status.outBitrate, w.outBitrate) << std::hex << w.colorWord;
    }

    // Output fields: the native values in auto modes, the manual ones
    // otherwise; the converted pair starts from what the video path carries.
    const struct {
        VideoColorMode_e colorMode;
        ModeAutoManual_e formatMode;
        DisplayType_e format;
        VideoTimingStandard_e standard;
        // The pair differs for 4:2:0: the output still reports 4:2:0, while the converted value is
        // the 4:2:2 the path carries.
        VideoChromaFormat_e chroma, converted;
        VideoColorDepth_e depth, convertedDepth;
    } outputs[] = {
        {VIDEO_COLOR_MODE_AUTO, MODE_AUTO, DISPLAY_TYPE_1920x1080P_5000, VIDEO_TIMING_STANDARD_CVT,
            VIDEO_CHROMA_FORMAT_YCBCR420, VIDEO_CHROMA_FORMAT_YCBCR422, VIDEO_COLOR_DEPTH_8BIT,
            VIDEO_COLOR_DEPTH_8BIT},
        {VIDEO_COLOR_MODE_MANUAL, MODE_MANUAL, DISPLAY_TYPE_3840x2160P_6000, VIDEO_TIMING_STANDARD_CTA861,
            VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_CHROMA_FORMAT_YCBCR444, VIDEO_COLOR_DEPTH_12BIT,
            VIDEO_COLOR_DEPTH_12BIT},
    };
    Native(DISPLAY_TYPE_1920x1080P_5000, VIDEO_TIMING_STANDARD_CVT, VIDEO_CHROMA_FORMAT_YCBCR420,
        VIDEO_COLOR_DEPTH_8BIT);
    // The manual values are stored before the auto row is checked, so that row also proves they
    // are ignored until the modes change.
    decoder.SetManualFormat(DISPLAY_TYPE_3840x2160P_6000);
    decoder.SetChromaFormat(VIDEO_CHROMA_FORMAT_YCBCR444);
    decoder.SetColorDepth(VIDEO_COLOR_DEPTH_12BIT);
    for (const auto& o : outputs) {
        decoder.SetColorMode(o.colorMode);
        decoder.SetFormatMode(o.formatMode);
        VideoDecoder::Status_t status;
        decoder.GetStatus(status);
        EXPECT_EQ(status.outputFormat, o.format);
        // In manual format mode this is CTA-861, although the native standard stored above is CVT.
        EXPECT_EQ(status.outputTimingStandard, o.standard);
        EXPECT_EQ(status.outputChromaFormat, o.chroma);
        EXPECT_EQ(status.outputColorDepth, o.depth);
        EXPECT_EQ(status.convertOutputChromaFormat, o.converted);
        EXPECT_EQ(status.convertOutputColorDepth, o.convertedDepth);
    }
}

} // namespace
