// The processing controller on an in-process engine, the shared schedule on
// a manual clock and the simulated FPGA window under the processing block,
// the scaler and the MIPI block.

#include "control/ProcessingController.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/MipiControlHal.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "trm/Convert.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using TRM::COid;

// The tests look these addresses up in the window's write journal, so each must equal the address
// the code under test writes.
constexpr unsigned OUTPUT_SELECTION = 0x9a010;
constexpr unsigned INPUT_SELECTION = 0x9a014;
constexpr unsigned GENERATOR_RESET = 0x9a018;
constexpr unsigned CLOCK_MODE = 0x9a03c;
constexpr unsigned PARAMETER_BLOCK = 0x9a050;
constexpr unsigned MIPI_PATH_CONTROL = 0x90198;
// Bit 1, mask 2. The tests read it back from the register itself, because the question there is
// the present state and not whether a write took place.
constexpr unsigned BLACK_FRAME_BIT = 1u << 1;

const DisplayType_e UHD60 = DISPLAY_TYPE_3840x2160P_6000;

// The format number comes from the same translation the program uses, so no test holds a literal
// for it.
DisplayType_e Hd60()
{
    return IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60);
}

// The constructor body runs after every member exists, so the reset lines are wired before a HAL
// is built on this board. Members go in reverse order: the GPIO and bus objects before the
// simulated devices.
struct Board {
    Board() { devices.ConnectResetLines(sysfs); }
    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    I2cCommunicator bus1{"/dev/i2c-1"};
    GpioController gpio;
};

// Each test calls MakeUnit, then Build, then feeds events and runs the schedule by hand. Nothing
// advances on its own, because the clock is manual.
class Processing : public ::testing::Test {
protected:
    // A unit of the mode with its neighbours' groups; no input selected, the
    // test-pattern mode off and seamless switching on unless the test says
    // otherwise.
    void MakeUnit(unsigned unitMode)
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", COid(0),
                      {{"inputselectionSeamlessSwitchingState", "1"},
                       {"inputselectionPrimary", "0"},
                       {"inputselectionIpGroup", "0"}});
        server->Group("Output", COid(0));
        server->Group("VideoDecode", COid(1));
        server->Group("VideoEncode", COid(1));
        server->Group("VideoEncode", COid(2));
        // 2 is the off value here. A 0 would count as a test mode not yet read and select the
        // generator, so both groups need an explicit 2.
        server->Group("TestModeDecode", COid(1), {{"testmodedecodeEnable", "2"}});
        server->Group("TestModeEncode", COid(1), {{"testmodeencodeEnable", "2"}});
        board.reset(new Board);
        bridge.reset(new Lt8668sxControlHal(board->bus1, board->gpio));
        // Takes the bridge and the board's GPIO by reference, so both have to be built first.
        mipi.reset(new MipiControlHal(fpga, board->gpio, *bridge));
    }
    void Build()
    {
        // Needs MakeUnit before it, since the server and the MIPI block are dereferenced here. The
        // tasks due from construction are then run and the journal emptied, so a test sees only
        // the writes its own events cause.
        controller.reset(new ProcessingController(COid(1), server->Server(), schedule, *mipi, ipmx));
        schedule.RunDue();
        journal.ClearJournal();
    }
    void TearDown() override
    {
        // Users go before what they were given: the controller first, the server last, the reverse
        // of the building order.
        controller.reset();
        mipi.reset();
        bridge.reset();
        board.reset();
        server.reset();
    }
    void Event(const std::string& label, unsigned value, const COid& inst = COid(0))
    {
        // Calls the handler directly, past the engine, so the value stored in the server's groups
        // does not change. The old value is passed as empty text.
        controller->HandleEvent(label, inst, "", TRM::NumberToText(value), TRM::CParam());
    }
    unsigned Last(unsigned reg)
    {
        // With no write in the journal the result is ~0u, which lets a table of cases expect "no
        // write" as an ordinary value.
        const auto writes = journal.WritesTo(reg);
        return writes.empty() ? ~0u : writes.back();
    }
    void Advance(uint64_t ms)
    {
        clock.Advance(ms);
        schedule.RunDue();
    }

    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& journal = TestSupport::SimFpgaWindowModel();
    // A register model of its own, so IPMX accesses do not mix with the journal of the shared
    // window.
    TestSupport::RegisterModel ipmxRegs;
    IpmxFpgaHal ipmx{ipmxRegs};
    ZQ::CManualClock clock;
    // Keeps the address of the clock, which is therefore declared before it and destroyed after
    // it.
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<Board> board;
    std::unique_ptr<Lt8668sxControlHal> bridge;
    std::unique_ptr<MipiControlHal> mipi;
    std::unique_ptr<ProcessingController> controller;
};

TEST_F(Processing, InputSelectionFollowsTheActiveSourceAndIpGroup)
{
    MakeUnit(1);
    Build();
    const struct {
        unsigned source, group, selection;
    } cases[] = {{1, 1, 0}, {2, 2, 0}, {0, 1, 3}, {3, 1, 3}, {3, 2, 4}, {3, 0, 4}, {4, 1, 3}, {4, 2, 3}};
    for (const auto& c : cases) {
        Event("inputselectionIpGroup", c.group);
        Event("inputselectionActiveSrc", c.source);
        schedule.RunDue();
        EXPECT_EQ(Last(INPUT_SELECTION), c.selection) << "source " << c.source << " group " << c.group;
        // The getter has to agree with the value last written to the register.
        EXPECT_EQ(controller->GetInputSource(), c.selection);
    }
}

TEST_F(Processing, CommitWritesTheParameterBlockAndClockModeAndCoalesces)
{
    MakeUnit(1);
    Build();
    Event("outputVideoFormat", Hd60());
    Event("outputVideoChromaFormat", VIDEO_CHROMA_FORMAT_YCBCR422);
    Event("outputVideoColorDepth", VIDEO_COLOR_DEPTH_10BIT);
    Event("videodecodeNativeFormat", UHD60, COid(1));
    // Each of the four events posts a task. All values are stored before the first task runs, so
    // that one already commits the full set.
    EXPECT_EQ(schedule.RunDue(), 4u);
    // One reprogramming: the later copies found nothing pending.
    EXPECT_EQ(journal.WritesTo(INPUT_SELECTION).size(), 1u);
    // The chroma code sits in the low bits and the depth from bit 4 up: 4:2:2 gives 1, 10 bits
    // give 10 << 4 = 160, together 161 or 0xa1.
    EXPECT_EQ(journal.WritesTo(PARAMETER_BLOCK), (std::vector<unsigned>{1u | 10u << 4}));
    // The clock mode stays at equal-input although the native format is UHD60 and the output HD60.
    EXPECT_EQ(Last(CLOCK_MODE), unsigned(VideoProcessFpgaHal::GENERATE_CLOCK_EQUAL_INPUT)) << "receiver";
    EXPECT_FALSE(journal.WritesTo(GENERATOR_RESET).empty()) << "the output format changed";

    // Seamless switching on, same format: no generator reset.
    journal.ClearJournal();
    Event("outputVideoChromaFormat", 4);
    schedule.RunDue();
    // Chroma value 4 becomes code 2 while the depth is kept from the earlier event: 2 + 160 = 162.
    EXPECT_EQ(Last(PARAMETER_BLOCK), 2u | 10u << 4);
    EXPECT_TRUE(journal.WritesTo(GENERATOR_RESET).empty());
    // Seamless switching off: a reset on every commit.
    Event("inputselectionSeamlessSwitchingState", 2);
    schedule.RunDue();
    EXPECT_FALSE(journal.WritesTo(GENERATOR_RESET).empty());

    // The test pattern (or a test mode not yet read) takes the generator.
    journal.ClearJournal();
    Event("testmodedecodeEnable", 0, COid(1));
    schedule.RunDue();
    // The 0 sent above is not the off value 2, so the generator is selected as if the pattern were
    // on.
    EXPECT_EQ(Last(CLOCK_MODE), unsigned(VideoProcessFpgaHal::GENERATE_CLOCK_OUTPUT_FORMAT));
    EXPECT_EQ(Last(INPUT_SELECTION), 2u);
}

TEST_F(Processing, TransmitterOutputChannelsServeTheEncoderOutputs)
{
    MakeUnit(2);
    Build();
    const DisplayType_e a = UHD60;
    const DisplayType_e b = Hd60();
    const struct {
        const char* name;
        unsigned input, out1, out2, testMode;
        // A nibble is 1 when that output has the input's format and 0 when it is scaled. Input A
        // with outputs A and B gives 0x01; with B and A, 0x10. The test pattern forces 0x00 even
        // when the formats are equal.
        unsigned selection; // channel 1 bits 7-4, channel 0 bits 3-0; ~0 no write
        unsigned clockMode;
    } cases[] = {
        {"A, B: path makes B", a, a, b, 2, 0x01, 0},
        {"B, A: path makes B", a, b, a, 2, 0x10, 0},
        {"A, A", a, a, a, 2, 0x11, 1},
        {"input unknown: no channel write", 0, a, b, 2, ~0u, 0},
        {"test pattern: both scaled", a, a, a, 1, 0x00, 2},
    };
    for (const auto& c : cases) {
        Event("testmodeencodeEnable", c.testMode, COid(1));
        Event("videoencodeInputFormat", c.input, COid(1));
        Event("videoencodeOutputFormat", c.out1, COid(1));
        Event("videoencodeOutputFormat", c.out2, COid(2));
        // Emptied for each case, otherwise the unknown-input case would find the previous case's
        // channel write instead of none.
        journal.ClearJournal();
        schedule.RunDue();
        EXPECT_EQ(Last(OUTPUT_SELECTION), c.selection) << c.name;
        EXPECT_EQ(Last(CLOCK_MODE), c.clockMode) << c.name;
        EXPECT_FALSE(journal.WritesTo(GENERATOR_RESET).empty()) << c.name << ": every transmitter commit";
    }
    // Another encoder instance changes nothing.
    Event("videoencodeOutputFormat", b, COid(3));
    // Zero tasks due shows that the handler dropped instance 3 before posting anything.
    EXPECT_EQ(schedule.RunDue(), 0u);
}

TEST_F(Processing, LostInputGivesABlackFrameAfterTheTimeout)
{
    MakeUnit(1);
    Build();
    Event("inputselectionActiveSrc", INPUT_TYPE_HDMI);
    Event("outputVideoMode", 0);
    Event("outputVideoModeTimeout", 4);
    Event("inputselectionActiveInputStatus", LOCK_UNLOCKED);
    schedule.RunDue();
    // A timeout value of 4 runs out after 2000 ms, so one step counts 500 ms. The bit is checked 1
    // ms before and exactly at the limit.
    Advance(1999);
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, 0u);
    Advance(1);
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, BLACK_FRAME_BIT);

    // Receiving again before the timer: cancelled, stays off.
    Event("inputselectionActiveInputStatus", LOCK_LOCKED);
    schedule.RunDue();
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, 0u);
    Event("inputselectionActiveInputStatus", LOCK_UNLOCKED);
    schedule.RunDue();
    Event("inputselectionActiveInputStatus", LOCK_LOCKED);
    schedule.RunDue();
    // Well past the 2000 ms limit, so a timer that survived the return of the input would have
    // fired. The empty schedule checked below shows it was removed.
    Advance(5000);
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, 0u);
    EXPECT_EQ(schedule.Pending(), 0u);

    // Mode 1: never.
    Event("outputVideoMode", 1);
    Event("inputselectionActiveInputStatus", LOCK_UNLOCKED);
    schedule.RunDue();
    Advance(5000);
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, 0u);
}

TEST_F(Processing, LostNetworkInputShowsTheGeneratorAtOnceWithTimeoutZero)
{
    MakeUnit(1);
    Build();
    Event("inputselectionIpGroup", 1);
    Event("inputselectionActiveSrc", INPUT_TYPE_IPMX);
    Event("outputVideoModeTimeout", 0);
    Event("inputselectionActiveInputStatus", LOCK_UNLOCKED);
    schedule.RunDue(); // commit, selection, then the decision at 0 ms
    // The clock does not move between the two calls; the second one picks up the zero-delay
    // decision posted by the first.
    schedule.RunDue();
    EXPECT_EQ(Last(0x9a00c), 2u) << "test-pattern mode 2";
    // Group 1 would normally select 3. The loss replaces it with the generator's 2, and the black
    // frame used for a lost HDMI input stays off.
    EXPECT_EQ(Last(INPUT_SELECTION), 2u);
    EXPECT_EQ(fpga.Read(MIPI_PATH_CONTROL) & BLACK_FRAME_BIT, 0u);
}

TEST_F(Processing, ReceiverSwitchRegisterHoldsBothOwnersFlags)
{
    MakeUnit(1);
    Build();
    // The input controller's flag, as that controller registers it.
    fpga.RegisterCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, "InputController", false);
    fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, "InputController", true);
    // The register reads 1 while at least one owner's flag is set: true with false gives 1, both
    // false give 0, and false with true gives 1 again. Neither owner can clear the other's flag.
    fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, VpssController::SWITCH_OWNER, false);
    EXPECT_EQ(fpga.Read(FpgaMemAdapter::VIDEO_SWITCH_REG), 1u);
    fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, "InputController", false);
    EXPECT_EQ(fpga.Read(FpgaMemAdapter::VIDEO_SWITCH_REG), 0u);
    fpga.WriteCommonSwitchReg(FpgaMemAdapter::VIDEO_SWITCH_REG, VpssController::SWITCH_OWNER, true);
    EXPECT_EQ(fpga.Read(FpgaMemAdapter::VIDEO_SWITCH_REG), 1u);
    EXPECT_NE(controller->GetVideoWall(), nullptr);
}

} // namespace
