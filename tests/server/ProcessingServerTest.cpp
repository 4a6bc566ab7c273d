// The processing controller and the video wall in the assembled server on
// the simulated board: the first commit programs the processing block in
// both unit modes; a receiver's wall answers the client protocol.

#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ServerTest::ServerProcessTest;
using ServerTest::WaitFor;

constexpr unsigned INPUT_SELECTION = 0x9a014;
constexpr unsigned PARAMETER_BLOCK = 0x9a050;
// The default primary input (HDMI) selects the local input. A transmitter
// takes the encoder's 4:2:2 (code 1) at 10 bits; a receiver the output
// format the output controller publishes: 4:2:2 at 12 bits.
constexpr unsigned FIRST_SELECTION = 0;
constexpr unsigned FIRST_PIXEL_FORMAT = 1u | 10u << 4;
constexpr unsigned RECEIVER_PIXEL_FORMAT = 1u | 12u << 4;

using ProcessingServerTest = ServerProcessTest;

TEST_F(ProcessingServerTest, ReceiverProgramsTheBlockAndServesTheWall)
{
    StartAs("rx", "1");
    // The output format differs from none: the generator's reset (200 ms)
    // comes between the two writes.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Register(PARAMETER_BLOCK) == RECEIVER_PIXEL_FORMAT && Register(INPUT_SELECTION) == FIRST_SELECTION;
        },
        5000));
    const std::string wall = Ctl({"list", "videowall%"}).out;
    EXPECT_NE(wall.find("videowallMode.1=2"), std::string::npos) << wall;
    EXPECT_NE(wall.find("videowallCropWidth.1="), std::string::npos) << wall;

    ASSERT_EQ(Ctl({"set", "videowallMode.1=1", "videowallMatrix.1=2", "videowallPanelId.1=6",
                   "videowallPanelResolution.1=2", "videowallPanelFrameRate.1=8"})
                  .status,
              0);
    EXPECT_TRUE(WaitFor([&] { return Value("videowallCropX.1") == "1920" && Value("videowallCropY.1") == "1080"; },
                        5000));
    EXPECT_EQ(Value("videowallCropWidth.1"), "1920");
    EXPECT_NE(Value("videowallVideoOutputFormat.1"), "0");
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ProcessingServerTest, TransmitterProgramsTheBlockWithoutAWall)
{
    StartAs("tx", "2");
    EXPECT_TRUE(WaitFor([&] { return Register(PARAMETER_BLOCK) == FIRST_PIXEL_FORMAT; }));
    EXPECT_EQ(Ctl({"list", "videowall%"}).out.find("videowallMode"), std::string::npos);
    EXPECT_EQ(Stop(), 0);
}

} // namespace
