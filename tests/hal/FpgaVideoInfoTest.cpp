// The system's video enumerations as codes of the Xilinx video drivers.

#include "hal/FpgaVideoInfo.h"

#include <gtest/gtest.h>

namespace {

// Checks how the system's frame rates, chroma formats and display types become the codes the video
// drivers use. The first test counts through the two smaller enumerations, so an array position is
// the enumerator's value. The second expands a table of display type ranges and compares each
// translated field with its row. Size, rate and scan follow the display type, while the colour
// code follows the chroma argument.
TEST(FpgaVideoInfo, FrameRateAndColourFormatCodes)
{
    const unsigned rates[] = {22, 24, 24, 25, 30, 30, 50, 60, 60, 100, 120, 22, 22};
    for (uint32_t r = 0; r < 13; ++r)
        EXPECT_EQ(Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(r)), rates[r]) << r;
    // Code 22 also answers for 0, 11 and 12, so a value far outside the enumeration ends in the
    // same fallback.
    EXPECT_EQ(Fpga::TranslateFrameRate(static_cast<VideoFrameRate_e>(0xffffffff)), 22u);

    const unsigned formats[] = {68, 0, 3, 2, 1, 68};
    for (uint32_t c = 0; c < 6; ++c)
        EXPECT_EQ(Fpga::TranslateColorFormat(static_cast<VideoChromaFormat_e>(c)), formats[c]) << c;
}

struct Row {
    // Both ends are inclusive, and the rows cover 0 to 72 without a gap, so a new display type
    // needs a row here.
    uint32_t first, last; // display types
    uint32_t width, height, rate;
    bool interlaced;
};

// The drivers' view of every display type.
const Row kRows[] = {
    {0, 0, 0, 0, 21, false},         {1, 1, 640, 480, 50, false},      {2, 3, 640, 480, 60, false},
    {4, 5, 720, 480, 30, true},      {6, 7, 720, 480, 30, false},      {8, 9, 720, 480, 60, false},
    {10, 10, 720, 576, 25, true},    {11, 11, 720, 576, 50, false},    {12, 13, 800, 600, 60, false},
    {14, 15, 1024, 768, 60, false},  {16, 17, 1280, 720, 24, false},   {18, 18, 1280, 720, 25, false},
    {19, 20, 1280, 720, 30, false},  {21, 21, 1280, 720, 50, false},   {22, 23, 1280, 720, 60, false},
    {24, 25, 1280, 1024, 60, false}, {26, 27, 1440, 900, 60, false},   {28, 29, 1600, 1200, 60, false},
    {30, 31, 1680, 1050, 60, false}, {32, 32, 1920, 1080, 25, true},   {33, 34, 1920, 1080, 30, true},
    {35, 36, 1920, 1080, 24, false}, {37, 37, 1920, 1080, 25, false},  {38, 39, 1920, 1080, 30, false},
    {40, 40, 1920, 1080, 50, false}, {41, 42, 1920, 1080, 60, false},  {43, 44, 1920, 1200, 60, false},
    {45, 46, 2304, 2880, 30, false}, {47, 48, 2560, 1080, 60, false},  {49, 50, 2560, 1440, 60, false},
    {51, 52, 2560, 1600, 60, false}, {53, 54, 3840, 2160, 24, false},  {55, 55, 3840, 2160, 25, false},
    {56, 57, 3840, 2160, 30, false}, {58, 58, 3840, 2160, 50, false},  {59, 60, 3840, 2160, 60, false},
    {61, 62, 4096, 2160, 24, false}, {63, 63, 4096, 2160, 25, false},  {64, 65, 4096, 2160, 30, false},
    {66, 66, 4096, 2160, 50, false}, {67, 68, 4096, 2160, 60, false},  {69, 69, 0, 0, 21, false},
    {70, 72, 3840, 2160, 60, false}, {0xffffffff, 0xffffffff, 3840, 2160, 60, false},
};

TEST(FpgaVideoInfo, EveryDisplayType)
{
    for (const Row& r : kRows) {
        // The counter is 64 bits wide because the last row ends at 0xffffffff: a 32-bit one would
        // wrap to 0 and the loop would never end.
        for (uint64_t t = r.first; t <= r.last; ++t) {
            const auto info = Fpga::TranslateVideoInfo(static_cast<DisplayType_e>(t), VIDEO_CHROMA_FORMAT_YCBCR422);
            EXPECT_EQ(info.width, r.width) << t;
            EXPECT_EQ(info.height, r.height) << t;
            EXPECT_EQ(info.frameRate, r.rate) << t;
            EXPECT_EQ(info.interlaced, r.interlaced) << t;
            EXPECT_EQ(info.colorFormat, 2u) << t;
        }
    }
    EXPECT_EQ(Fpga::TranslateVideoInfo(DISPLAY_TYPE_3840x2160P_5994, VIDEO_CHROMA_FORMAT_NONE).colorFormat, 68u);
}

} // namespace
