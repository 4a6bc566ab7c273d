// The ten-word timing block, the video input block and the video
// processing block.

#include "HalTestUtil.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/PixelClock.h"
#include "hal/TimingBlock.h"
#include "hal/VideoInputFpgaHal.h"
#include "hal/VideoProcessFpgaHal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using HalTest::InOneHold;
using HalTest::Writes;

// Fields 1 to 18 holding 0x101 to 0x112, so every field is recognisable.
IpmxCommon::VideoTimingInfo_t NumberedTiming()
{
    // The values are assigned by position, so they depend on the order in which the struct
    // declares its fields. A field added or moved there shifts the numbers and shows up in the
    // packing test.
    return {0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10a, 0x10b, 0x10c, 0x10d, 0x10e,
        0x10f, 0x110, 0x111, 0x112};
}

// Eighteen fields become ten words: two alone and eight pairs. The pairing is irregular. Fields 3
// and 5 sit in the high half above 4 and 6, while in the other pairs the higher number is on top,
// and the pair 5 and 6 goes into the last word instead of following 3 and 4.
TEST(TimingBlock, PairsTheFieldsHighHalfFirst)
{
    const auto words = Fpga::PackTimingBlock(NumberedTiming());
    const std::array<uint32_t, 10> expected = {
        0x101,                  // field 1
        0x102,                  // field 2
        0x103u << 16 | 0x104,   // field 3 << 16 | field 4
        0x108u << 16 | 0x107,   // field 8 << 16 | field 7
        0x10au << 16 | 0x109,   // field 10 << 16 | field 9
        0x10cu << 16 | 0x10b,   // field 12 << 16 | field 11
        0x10eu << 16 | 0x10d,   // field 14 << 16 | field 13
        0x110u << 16 | 0x10f,   // field 16 << 16 | field 15
        0x112u << 16 | 0x111,   // field 18 << 16 | field 17
        0x105u << 16 | 0x106,   // field 5 << 16 | field 6
    };
    EXPECT_EQ(words, expected);
}

TEST(TimingBlock, OfTheCta1080p60Raster)
{
    IpmxCommon::VideoTimingInfo_t t = IpmxCommon::GetVideoTimingInfo(DISPLAY_TYPE_1920x1080P_6000,
        VIDEO_TIMING_STANDARD_CTA861);
    // The shift binds tighter than the or, so the chroma code is combined with 10 << 4 = 0xa0.
    t.pixelFormat = IpmxCommon::GetTranslateChromaFormatValue(VIDEO_CHROMA_FORMAT_YCBCR422) | 10 << 4;
    const auto w = Fpga::PackTimingBlock(t);
    // A check with real figures for the words that are easy to work out from the raster. Words 1,
    // 4, 5 and 7 are covered by the numbered fields of the test above.
    EXPECT_EQ(w[0], t.pixelFormat);
    EXPECT_EQ(w[2], 1125u << 16 | 1080);       // lines: total, active
    EXPECT_EQ(w[3], (88u + 44) << 16 | 88);    // sync end, sync start: front porch 88, sync 44
    // 2200 pixels in total less 1920 active ones leave 280 for blanking, counted from 1.
    EXPECT_EQ(w[6], 280u << 16 | 1);           // horizontal blanking 1 .. total - active
    EXPECT_EQ(w[8], 0u);                       // progressive: no field-2 words
    EXPECT_EQ(w[9], 2200u << 16 | 1920);       // pixels: total, active
}

TEST(TimingBlock, EveryVideoPathWritesItAtItsOwnRegisters)
{
    TestSupport::RegisterModel mem;
    VideoInputFpgaHal input(mem);
    VideoProcessFpgaHal process(mem);
    IpmxFpgaHal ipmx(mem);
    const auto timing = NumberedTiming();
    const auto words = Fpga::PackTimingBlock(timing);
    struct Case {
        const char* path;
        // A callable for each case, because the four paths belong to three classes and differently
        // named methods but must produce the same ten words.
        std::function<void()> call;
        unsigned base;
    } cases[] = {
        {"captured input", [&] { input.SetVideoPictureRegister(timing); }, 0x90150},
        {"processing output", [&] { process.SetVideoParamRegister(timing); }, 0x9a050},
        {"JPEG XS decoded", [&] { ipmx.SetJpegVideoParamRegister(timing); }, 0x91a50},
        {"codec unit decoded", [&] { ipmx.SetVcuVideoParamRegister(timing); }, 0x91e50},
    };
    for (const Case& c : cases) {
        // The cases share one model. Without clearing, the ten writes of the previous path would
        // be counted with this one.
        mem.ClearLog();
        c.call();
        Writes expected;
        // The words go to consecutive registers in ascending order; the captured input, for
        // instance, uses 0x90150 to 0x90174.
        for (unsigned i = 0; i < 10; ++i)
            expected.emplace_back(c.base + 4 * i, words[i]);
        EXPECT_EQ(mem.Writes(), expected) << c.path;
        // A timing block belongs together, so its ten writes have to share one hold.
        EXPECT_TRUE(InOneHold(mem)) << c.path;
    }
}

TEST(VideoInputFpgaHal, ConfigurationClockFieldAndJpegClock)
{
    TestSupport::RegisterModel mem;
    VideoInputFpgaHal hal(mem);
    hal.SetVideoInputRegister(VideoInputFpgaHal::VIDEO_CFG_CAPTURE);
    EXPECT_EQ(mem.Writes(), (Writes{{0x9002c, 0x2000000}}));

    // Bits 11-4 take the low 8 bits of the value; all others are kept.
    struct Case {
        unsigned before, value, after;
    } cases[] = {{0xffffffff, 0x00, 0xfffff00f}, {0x00000000, 0x1ff, 0x00000ff0}, {0x8000000f, 0x2a, 0x800002af}};
    for (const Case& c : cases) {
        mem.ClearLog();
        // Sets the starting value without a logged write, so the log holds just what
        // SetVideoClockCfg does.
        mem.Preset(0x90030, c.before);
        hal.SetVideoClockCfg(c.value);
        // For the last case, 0x2a << 4 is 0x2a0, and with the kept bits 0x8000000f this gives
        // 0x800002af. In the case before, 0x1ff loses its ninth bit and becomes 0xff0.
        EXPECT_EQ(mem.Peek(0x90030), c.after) << std::hex << c.before << " " << c.value;
        EXPECT_TRUE(InOneHold(mem));
    }

    mem.ClearLog();
    hal.SetJpegVideoClock(148500000, 200000000, 0x123);
    // The value is cut to 8 bits and moved up by four: 0x123 becomes 0x23 and then 0x230. Bit 0 is
    // written as 1 and then 0 with that field unchanged, after both clock figures are in place.
    EXPECT_EQ(mem.Writes(), (Writes{{0x91a30, 148500000}, {0x91a34, 200000000}, {0x91a38, 0x231}, {0x91a38, 0x230}}));
    EXPECT_TRUE(InOneHold(mem));
}

// When following the input, m / n is the output clock over the input clock. In the equal mode it
// is 1 / 1 whatever the formats are. In the output-format mode m is the output's clock in Hz and n
// is 200000000, so the input format does not matter and may even be DISPLAY_TYPE_NONE.
struct ClockCase {
    const char* what;
    VideoProcessFpgaHal::GenerateClockMode_e mode;
    DisplayType_e input, output;
    unsigned m, n;
};

TEST(VideoProcessFpgaHal, ClockGeneratorRatios)
{
    const auto CTA = VIDEO_TIMING_STANDARD_CTA861;
    const ClockCase cases[] = {
        {"1080p60 to 720p60", VideoProcessFpgaHal::GENERATE_CLOCK_FOLLOW_INPUT, DISPLAY_TYPE_1920x1080P_6000,
            DISPLAY_TYPE_1280x720P_6000, 1, 2},
        {"1080p59.94 to 1080p60", VideoProcessFpgaHal::GENERATE_CLOCK_FOLLOW_INPUT, DISPLAY_TYPE_1920x1080P_5994,
            DISPLAY_TYPE_1920x1080P_6000, 1001, 1000},
        {"same format", VideoProcessFpgaHal::GENERATE_CLOCK_FOLLOW_INPUT, DISPLAY_TYPE_3840x2160P_6000,
            DISPLAY_TYPE_3840x2160P_6000, 1, 1},
        {"equal clocks", VideoProcessFpgaHal::GENERATE_CLOCK_EQUAL_INPUT, DISPLAY_TYPE_1920x1080P_6000,
            DISPLAY_TYPE_1280x720P_6000, 1, 1},
        // Clock record (148500000, 1000, 1) of 2160p60.
        {"2160p60 from 200 MHz", VideoProcessFpgaHal::GENERATE_CLOCK_OUTPUT_FORMAT, DISPLAY_TYPE_1920x1080P_6000,
            DISPLAY_TYPE_3840x2160P_6000, 148500000, 200000000},
        // Clock record (148500000, 1000, 4) of 1080p60: a quarter.
        {"1080p60 from 200 MHz", VideoProcessFpgaHal::GENERATE_CLOCK_OUTPUT_FORMAT, DISPLAY_TYPE_NONE,
            DISPLAY_TYPE_1920x1080P_6000, 37125000, 200000000},
    };
    for (const ClockCase& c : cases) {
        TestSupport::RegisterModel mem;
        VideoProcessFpgaHal hal(mem);
        hal.SetClockGenerate(c.mode, c.input, c.output, CTA, CTA);
        // The ratio is written first, then 0x9a038 is pulsed, and the mode follows last. For
        // 1080p59.94 to 1080p60 the rasters are equal and just the rates differ, which leaves 60 /
        // (60000 / 1001) = 1001 / 1000.
        EXPECT_EQ(mem.Writes(), (Writes{{0x9a030, c.m}, {0x9a034, c.n}, {0x9a038, 1}, {0x9a038, 0}, {0x9a03c, c.mode}}))
            << c.what;
        EXPECT_TRUE(InOneHold(mem)) << c.what;
    }
}

TEST(VideoProcessFpgaHal, RatioOfNoFrameRateIsZeroOverZero)
{
    // Starts with recognisable values, so a refused call that wrote to the result would be
    // noticed.
    Fpga::ClockRatio_t ratio{7, 9};
    EXPECT_FALSE(Fpga::ReduceRatio(0, 0, ratio));
    EXPECT_EQ(ratio.m, 7u) << "left for the caller to decide";
    // The factors are frame rate, lines and pixels per line of 720p60 and 1080p60. The second
    // product is about 1.5 * 10^14, far beyond 32 bits, hence the ull. 750 * 1650 is half of 1125
    // * 2200, which reduces to 1 / 2.
    EXPECT_TRUE(Fpga::ReduceRatio(60000ull * 1000 * 750 * 1650, 60000ull * 1000 * 1125 * 2200, ratio));
    EXPECT_EQ(ratio.m, 1u);
    EXPECT_EQ(ratio.n, 2u);
}

TEST(VideoProcessFpgaHal, OutputSelectionReplacesOneChannelField)
{
    TestSupport::RegisterModel mem;
    VideoProcessFpgaHal hal(mem);
    using P = VideoProcessFpgaHal;
    // Each channel owns four bits: channel 0 has bits 3-0 and channel 1 bits 7-4. Plain integers,
    // cast at the call, allow values such as selection 0x13 that do not fit the field. Channel 2
    // has no field here, so the call succeeds and leaves the value as it was.
    struct Case {
        uint32_t channel, selection;
        unsigned before, after;
        int result;
    } cases[] = {
        {1, 3, 0x21, 0x31, 0},
        {0, 3, 0x21, 0x23, 0},
        {2, 3, 0x21, 0x21, 0}, // written back unchanged
        {0, 0, 0xffffffff, 0xfffffff0, 0},
        {0, 0x13, 0x21, 0x21, -1}, // would reach channel 1
    };
    TestSupport::LogCapture log("quorlin.VideoProcessFpgaHal");
    for (const Case& c : cases) {
        mem.ClearLog();
        mem.Preset(0x9a010, c.before);
        EXPECT_EQ(hal.SetVideoOutputSelection(static_cast<P::VideoOutputChannel_e>(c.channel),
                      static_cast<P::VideoOutputSelection_e>(c.selection)),
            c.result);
        EXPECT_EQ(mem.Peek(0x9a010), c.after) << c.channel << " " << c.selection;
        // An accepted call writes exactly once, even if the value stays the same; a refused one
        // does not write at all.
        EXPECT_EQ(mem.WritesTo(0x9a010).size(), c.result == 0 ? 1u : 0u);
        if (c.result == 0) {
            EXPECT_TRUE(InOneHold(mem));
        }
    }
    // One capture spans all cases, so the count also shows that the four accepted ones logged no
    // refusal.
    EXPECT_EQ(log.Count("refused"), 1u);
}

TEST(VideoProcessFpgaHal, SelectionsTestPatternAndGeneratorReset)
{
    TestSupport::RegisterModel mem;
    VideoProcessFpgaHal hal(mem);
    hal.SetTpgMode(VideoProcessFpgaHal::VIDEO_TPG_MODE_DEFAULT);
    hal.SetVideoInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_IPMX_GROUP2);
    hal.SetVideoThumbnailInputSelection(VideoProcessFpgaHal::VIDEO_INPUT_SELECTION_TEST_PATTERN);
    const auto start = std::chrono::steady_clock::now();
    hal.ResetVideoGenerator();
    // The list of writes shows only their order, so the duration of the reset is measured around
    // the whole call.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // One write for each setter, in the order of the calls, then the reset as 1 and 0. Main
    // picture and thumbnail have separate selection registers, 0x9a014 and 0x9a01c, so they can
    // show different inputs.
    EXPECT_EQ(mem.Writes(), (Writes{{0x9a00c, 0}, {0x9a014, 4}, {0x9a01c, 2}, {0x9a018, 1}, {0x9a018, 0}}));
}

} // namespace
