// The HDMI output's record of what it showed: a line per picture with the
// time it was shown on the capture clock and the frame code the picture
// carries, or none.

#include "DisplayDma.h"
#include "RegisterModel.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "hal/MemDevice.h"
#include "simboard/HdmiOutputModel.h"
#include "simboard/PhysicalMemory.h"
#include "simboard/TestPicture.h"
#include "zq/Time.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace TP = SimBoard::TestPicture;

// Must fit in 32 bits: SetUpDisplayDma programs only the low word of the plane addresses.
constexpr uint64_t PICTURE = 0x60000000;
constexpr unsigned WIDTH = 128, HEIGHT = 72;

// Draws the test picture of a code (or a grey one without code) as 8-bit
// 4:2:0 at PICTURE.
void Draw(const TP::Code* code)
{
    // 9216 bytes of luma and 4608 of chroma, 13824 in all. The planes lie back to back, where
    // SetUpDisplayDma points the DMA.
    SimBoard::PhysicalMemory picture(PICTURE, WIDTH * HEIGHT * 3 / 2);
    ASSERT_TRUE(picture.IsMapped());
    uint8_t* luma = picture.At(PICTURE);
    uint8_t* chroma = picture.At(PICTURE + WIDTH * HEIGHT);
    if (!code) {
        // Flat 128 in both planes is a grey picture that carries no code, so its line in the
        // record ends in "- -".
        std::fill_n(luma, WIDTH * HEIGHT * 3 / 2, uint8_t{128});
        return;
    }
    for (unsigned y = 0; y < HEIGHT; ++y)
        TP::DrawLuma(*code, 19, WIDTH, HEIGHT, y, luma + y * WIDTH);
    // Chroma has half the lines, but each is still WIDTH bytes long because its two components are
    // interleaved.
    for (unsigned c = 0; c < HEIGHT / 2; ++c)
        TP::DrawChroma(*code, 19, WIDTH, HEIGHT, c, chroma + c * WIDTH);
}

TEST(HdmiOutputRecord, EachShownPictureIsRecordedWithItsTimeAndCode)
{
    TestSupport::TempRoot root;
    ASSERT_TRUE(MemDevice::CreateSim());
    TestSupport::RegisterModel mem;
    SimBoard::FpgaWindowModel& window = mem.Model();
    // The second number needs more than 32 bits, so a narrower field on the way to the file would
    // show.
    const TP::Code coded{7, 123456789012ull};
    const TP::Code* const shown[] = {&coded, nullptr};
    std::vector<uint64_t> before, after;
    {
        // The inner scope destroys the display before the file is read, so the record is complete
        // by then.
        SimBoard::HdmiOutputModel display(window);
        TestSupport::SetUpDisplayDma(window, WIDTH, HEIGHT, PICTURE);
        for (const TP::Code* code : shown) {
            // An ASSERT inside Draw leaves only Draw; this wrapper ends the test as well.
            ASSERT_NO_FATAL_FAILURE(Draw(code));
            before.push_back(ZQ::Time::GetTicks1M());
            TestSupport::ShowOnce(window);
            after.push_back(ZQ::Time::GetTicks1M());
        }
        ASSERT_EQ(display.Shown(), 2u);
    }

    std::ifstream in(root.Host(SimBoard::HdmiOutputModel::SHOWN_FILE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    const char* const codes[] = {"7 123456789012", "- -"};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        uint64_t count = 0, time = 0;
        std::string rest;
        ASSERT_TRUE(fields >> count >> time) << lines[i];
        // Skips the blank after the time, then takes the rest of the line, so both code fields are
        // compared as one string.
        std::getline(fields >> std::ws, rest);
        EXPECT_EQ(count, i + 1);
        // Equal ticks are allowed, as showing a picture may take less than one tick.
        EXPECT_GE(time, before[i]);
        EXPECT_LE(time, after[i]);
        EXPECT_EQ(rest, codes[i]);
    }
}

} // namespace
