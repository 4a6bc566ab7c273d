// The input controller on an in-process engine, the shared schedule on a
// manual clock and the simulated FPGA window (journal) under the switching
// and video-input registers; the input endpoints it builds run on the
// simulated board's receiver bridge and register models of the test.

#include "control/InputController.h"
#include "core/IpmxCommon.h"
#include "endpoints/IpmxInputSource.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/MipiControlHal.h"
#include "hal/St20227FpgaHal.h"
#include "hal/VideoInputFpgaHal.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "trm/Convert.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using TRM::COid;
using TRM::COp;
using Values = std::initializer_list<std::pair<const char*, std::string>>;
using Words = std::vector<unsigned>;

constexpr unsigned SWITCH_REG = FpgaMemAdapter::VIDEO_SWITCH_REG;
constexpr unsigned INPUT_CFG = 0x9002c;
constexpr unsigned CLOCK_CFG = 0x90030;
constexpr unsigned PICTURE_BLOCK = 0x90150;
const char* const SCALER = "VpssController";

DisplayType_e Hd60()
{
    return IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60);
}

struct Board {
    Board() { devices.ConnectResetLines(sysfs); }
    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    I2cCommunicator bus0{"/dev/i2c-0"};
    I2cCommunicator bus1{"/dev/i2c-1"};
    GpioController gpio;
    TestSupport::RegisterModel regs; // MIPI, audio and Dante blocks
    TestSupport::RegisterModel ipRegs;
    TestSupport::RegisterModel stRegs;
    Lt8668sxControlHal rx{bus1, gpio};
    Lt86121exControlHal tx{bus0, gpio};
    MipiControlHal mipi{regs, gpio, rx};
    DigitalAudioHal digitalAudio{regs, tx};
    DanteAudioHal dante{regs};
    IpFpgaHal ip{ipRegs};
    St20227FpgaHal st20227{stRegs};
};

class InputControllerTest : public ::testing::Test {
protected:
    InputControllerTest()
    {
        // The scaler's share of the switch register, off unless a test sets it.
        fpga.RegisterCommonSwitchReg(SWITCH_REG, SCALER, false);
        fpga.WriteCommonSwitchReg(SWITCH_REG, SCALER, false);
    }
    // The unit with its neighbours' groups (test-pattern mode off) and the
    // input selection's stored values.
    void MakeUnit(unsigned unitMode, Values selection = {})
    {
        // One system root at a time: the last unit goes first.
        TearDown();
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Root().Write(IpmxInputSource::FORCE_IGMP_VERSION_FILE, "0\n");
        server->Group("Output", COid(0));
        server->Group("VideoDecode", COid(1));
        server->Group("TestModeDecode", COid(1), {{"testmodedecodeEnable", "2"}});
        server->Group("TestModeEncode", COid(1), {{"testmodeencodeEnable", "2"}});
        server->Group("St2110InputAudio", COid(1));
        server->Group("DanteDevice", COid(1));
        server->Engine().CreateGroup("InputSelection", COid(0), nullptr);
        for (const auto& v : selection)
            server->Set(v.first, COid(0), v.second);
        board.reset(new Board);
    }
    void Build()
    {
        journal.ClearJournal();
        controller.reset(new InputController(server->Server(), schedule, board->ip, board->st20227, board->rx,
                                             board->mipi, board->digitalAudio, board->dante, videoInput));
        server->Engine().Flush();
        schedule.RunDue();
    }
    void TearDown() override
    {
        controller.reset();
        board.reset();
        server.reset();
    }

    // A followed change as the engine hands it over, on the test's thread.
    void Event(const std::string& label, const COid& inst, const std::string& newVal)
    {
        controller->HandleEvent(label, inst, "", newVal, TRM::CParam());
    }
    TRM::CRet Txn(std::initializer_list<COp> ops) { return server->Txn(ops); }
    std::string Read(const std::string& path) { return server->Read(path); }
    // The next status ticks.
    void Tick(unsigned ticks = 1)
    {
        for (unsigned i = 0; i < ticks; ++i) {
            clock.Advance(InputController::STATUS_PERIOD_MS);
            schedule.RunDue();
        }
        server->Engine().Flush();
    }
    // "format timing chroma depth" as published.
    std::string ActiveVideo()
    {
        return Read("inputselectionActiveVideoFormat.0") + " " + Read("inputselectionActiveVideoTimingStandard.0") +
               " " + Read("inputselectionActiveVideoChromaFormat.0") + " " +
               Read("inputselectionActiveVideoColorDepth.0");
    }
    std::string Audio()
    {
        std::string text;
        for (const char* label : {"inputselectionAudioSourceType", "inputselectionAudioSampleRate",
                                  "inputselectionAudioBitDepth", "inputselectionAudioChannelNumber",
                                  "inputselectionAudioChannelLayout", "inputselectionAudioChannelNumberLayout"})
            text += (text.empty() ? "" : " ") + Read(std::string(label) + ".0");
        return text;
    }
    Words Writes(unsigned reg) { return journal.WritesTo(reg); }
    unsigned Last(unsigned reg)
    {
        const Words writes = Writes(reg);
        return writes.empty() ? ~0u : writes.back();
    }

    FpgaMemAdapter& fpga = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& journal = TestSupport::SimFpgaWindowModel();
    VideoInputFpgaHal videoInput{fpga};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<Board> board;
    std::unique_ptr<InputController> controller;
};

TEST_F(InputControllerTest, ReceiverProgramsSeamlessSwitchingOnConstructionAndFirstCommit)
{
    MakeUnit(1);
    fpga.Write(InputController::SWITCH_CONTROL_REG, 0x10);
    Build();
    EXPECT_EQ(Writes(InputController::SWITCH_MODE_REG), (Words{1, 1}));
    EXPECT_EQ(Writes(InputController::SWITCH_DELAY_REG), (Words{33, 33}));
    EXPECT_EQ(Writes(SWITCH_REG), (Words{0, 0}));
    EXPECT_EQ(Writes(InputController::SWITCH_DISPLAY_REG), (Words{1, 1}));
    // No decoded stream yet: 4:2:2 (code 1).
    EXPECT_EQ(Writes(InputController::CHROMA_REG), (Words{1, 1}));
    EXPECT_EQ(fpga.Read(InputController::SWITCH_CONTROL_REG), 0x14u);
    // The groups and lists it owns, with the defaults.
    EXPECT_EQ(Read("inputselectionPrimary.0"), "1");
    EXPECT_EQ(Read("inputselectionSecondary.0"), "2");
    EXPECT_EQ(Read("inputSelectionActive.0"), "1");
    EXPECT_EQ(Read("igmpVersion.1"), "2");
    EXPECT_EQ(Read("ipmxinputIpAddress.1.1.1.1"), "239.192.1.1");
    EXPECT_EQ(Read("ipmxinputIpAddress.2.2.3.1"), "239.193.2.3");
    // The endpoints it builds.
    for (const char* group : {"HdmiInput", "DanteAudioInput"})
        EXPECT_EQ(server->Engine().GetObjectVars("trm.server", TRM::CParam(group)).GetValue()[group].GetMemberNames(),
                  (std::vector<std::string>{".1"}))
            << group;
    EXPECT_NE(Read("hdmiinputConnectionStatus.1"), "");
}

TEST_F(InputControllerTest, SeamlessSwitchingSharesTheSwitchRegisterWithTheScaler)
{
    MakeUnit(1);
    Build();
    ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "1"),
                     COp("inputselectionSwitchingDisplay", COid(0), "2")}));
    EXPECT_EQ(Last(InputController::SWITCH_DISPLAY_REG), 0u);
    EXPECT_EQ(Last(SWITCH_REG), 1u);

    // Switching off: the register is the scaler's flag alone.
    for (bool scaler : {true, false}) {
        SCOPED_TRACE(scaler);
        ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "1")}));
        fpga.WriteCommonSwitchReg(SWITCH_REG, SCALER, scaler);
        ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "2")}));
        EXPECT_EQ(Last(SWITCH_REG), scaler ? 1u : 0u);
        EXPECT_EQ(Last(InputController::SWITCH_DISPLAY_REG), 1u);
    }
}

TEST_F(InputControllerTest, ManualSwitchoverSwitchesOncePerTransaction)
{
    MakeUnit(1, {{"inputselectionPrimary", "1"}, {"inputselectionSecondary", "3"}});
    Build();
    ASSERT_TRUE(Txn({COp("inputSelectionManualSwitchover", COid(0), "1"),
                     COp("inputSelectionManualSwitchover", COid(0), "1")}));
    EXPECT_EQ(Read("inputSelectionActive.0"), "2");
    Tick();
    EXPECT_EQ(Read("inputselectionActiveSrc.0"), "3");
    ASSERT_TRUE(Txn({COp("inputSelectionManualSwitchover", COid(0), "0")}));
    EXPECT_EQ(Read("inputSelectionActive.0"), "1");
    Tick();
    EXPECT_EQ(Read("inputselectionActiveSrc.0"), "1");
}

TEST_F(InputControllerTest, AnActiveInputOtherThanOneOrTwoBecomesThePrimary)
{
    MakeUnit(2);
    server->Set("inputSelectionActive", COid(0), "5");
    Build();
    EXPECT_EQ(Read("inputSelectionActive.0"), "1");
    Tick();
    EXPECT_EQ(Read("inputselectionActiveSrc.0"), "1");
}

TEST_F(InputControllerTest, PrimaryRepublishesTheConnectionStatusWithoutACommit)
{
    MakeUnit(1);
    Build();
    server->Set("hdmiinputConnectionStatus", COid(1), "2");
    server->Set("inputselectionActiveInputStatus", COid(0), "7");
    journal.ClearJournal();
    ASSERT_TRUE(Txn({COp("inputselectionPrimary", COid(0), "1")}));
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
    EXPECT_TRUE(Writes(InputController::CHROMA_REG).empty()) << "committed";

    // The IP group republishes only while the primary is the network input.
    server->Set("ipmxinputConnectionStatus", COid(".2.1.1.1"), "1");
    ASSERT_TRUE(Txn({COp("inputselectionIpGroup", COid(0), "2")}));
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
    ASSERT_TRUE(Txn({COp("inputselectionPrimary", COid(0), "3")}));
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "1");
}

TEST_F(InputControllerTest, ChromaNotificationReachesTheFpgaAtOnce)
{
    MakeUnit(1);
    Build();
    const struct {
        const char* value;
        Words writes;
    } cases[] = {
        {"0", {}},
        {"false", {}},
        {"FALSE", {}},
        {"2", {IpmxCommon::GetTranslateChromaFormatValue(VIDEO_CHROMA_FORMAT_YCBCR420)}},
        {"4", {IpmxCommon::GetTranslateChromaFormatValue(VIDEO_CHROMA_FORMAT_YCBCR444)}},
        {"4", {}}, // unchanged: nothing to commit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        journal.ClearJournal();
        Event("videodecodeNativeChromaFormat", COid(1), c.value);
        EXPECT_EQ(Writes(InputController::CHROMA_REG), c.writes);
    }
}

TEST_F(InputControllerTest, TransmitterFollowsTheEncoderTestModeAndLeavesTheSwitchingAlone)
{
    MakeUnit(2);
    server->Set("testmodeencodeVideoFormat", COid(1), TRM::NumberToText(Hd60()));
    server->Set("testmodeencodeVideoChromaFormat", COid(1), "4");
    server->Set("testmodeencodeVideoColorDepth", COid(1), "1");
    Build();
    ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "1"),
                     COp("inputselectionSwitchingDisplay", COid(0), "2")}));
    Event("videodecodeNativeChromaFormat", COid(1), "2");
    for (unsigned reg : {InputController::SWITCH_MODE_REG, InputController::SWITCH_DELAY_REG, SWITCH_REG,
                         InputController::SWITCH_DISPLAY_REG, InputController::CHROMA_REG,
                         InputController::SWITCH_CONTROL_REG})
        EXPECT_TRUE(Writes(reg).empty()) << std::hex << reg;

    // The encoder's test mode (the decoder's is not followed here).
    server->Set("testmodedecodeEnable", COid(1), "1");
    Tick();
    EXPECT_NE(ActiveVideo().rfind(TRM::NumberToText(Hd60()) + " ", 0), 0u);
    server->Set("testmodeencodeEnable", COid(1), "1");
    server->Set("hdmiinputVideoTimingStandard", COid(1), "1");
    journal.ClearJournal();
    Tick();
    EXPECT_EQ(ActiveVideo(), TRM::NumberToText(Hd60()) + " 1 4 1");
    // The picture and the input clock for it, once.
    const IpmxCommon::VideoClockInfo_t clockInfo = IpmxCommon::GetVideoClockInfo(Hd60(), VideoTimingStandard_e(1));
    ASSERT_EQ(Writes(CLOCK_CFG).size(), 1u);
    EXPECT_EQ((Last(CLOCK_CFG) >> 4) & 0xff, clockInfo.divider & 0xff);
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
    Tick();
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
}

TEST_F(InputControllerTest, ReceiverWithoutSignalShowsTheFallbackPictureOnce)
{
    MakeUnit(1, {{"inputselectionPrimary", "3"}, {"inputselectionIpGroup", "1"}});
    server->Set("videodecodeNativeFormat", COid(1), TRM::NumberToText(Hd60()));
    Build();
    server->Set("ipmxinputConnectionStatus", COid(".1.1.1.1"), "2");
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
    journal.ClearJournal();
    Tick();
    EXPECT_EQ(ActiveVideo(), "60 1 3 2");
    const unsigned word0 = IpmxCommon::GetTranslateChromaFormatValue(VIDEO_CHROMA_FORMAT_YCBCR422) |
                           IpmxCommon::GetTranslateColorDepth(VIDEO_COLOR_DEPTH_10BIT) << 4;
    EXPECT_EQ(Writes(PICTURE_BLOCK), (Words{word0}));
    EXPECT_EQ(Writes(INPUT_CFG), (Words{0x2000000}));
    Tick(3);
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
    EXPECT_EQ(Writes(INPUT_CFG).size(), 1u);
}

TEST_F(InputControllerTest, ActiveVideoFollowsTheActiveInput)
{
    const std::string hd = TRM::NumberToText(Hd60());
    const struct {
        unsigned unitMode;
        const char* primary;
        const char* chroma; // of the HDMI source, and of the decoded stream
        const char* depth;
        std::string expected;
    } cases[] = {
        {2, "1", "2", "1", hd + " 1 3 1"}, // 4:2:0 is carried as 4:2:2
        {2, "2", "3", "1", hd + " 1 3 3"}, // 4:2:2 always at 12 bits
        {2, "1", "4", "3", hd + " 1 4 2"}, // other depths limited to 10 bits
        {1, "3", "2", "1", hd + " 1 3 1"}, // the decoded stream
        {1, "0", "4", "1", "60 0 3 2"},
        {2, "4", "4", "1", "60 0 3 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.unitMode) + " primary " + c.primary);
        MakeUnit(c.unitMode, {{"inputselectionPrimary", c.primary}});
        Build();
        for (const char* prefix : {"hdmiinputVideo", "videodecodeNative"}) {
            const bool hdmi = prefix[0] == 'h';
            server->Set(std::string(prefix) + "Format", COid(1), hd);
            server->Set(std::string(prefix) + "TimingStandard", COid(1), "1");
            server->Set(std::string(prefix) + "ChromaFormat", COid(1), c.chroma);
            server->Set(std::string(prefix) + (hdmi ? "BitDepth" : "ColorDepth"), COid(1), c.depth);
        }
        Tick();
        EXPECT_EQ(Read("inputselectionActiveSrc.0"), c.primary);
        EXPECT_EQ(ActiveVideo(), c.expected);
    }
}

TEST_F(InputControllerTest, AudioFollowsTheSelectedAudioSource)
{
    const struct {
        unsigned unitMode;
        const char* source;
        const char* mode; // of the IPMX audio
        std::string expected;
    } cases[] = {
        {1, "1", "", "3 3 3 2 0 2"},   // HDMI: 48 kHz as its rate code
        {1, "2", "", "3 3 3 8 0 8"},   // Dante with 8 channels
        {1, "4", "2", "2 4 1 8 13 8"}, // IPMX, modes 2 and 4: the channel class
        {1, "4", "4", "4 4 1 8 13 8"},
        {1, "4", "1", "1 4 1 6 13 8"}, // other modes: the exact channel count
        {2, "4", "2", "3 3 3 2 0 2"},  // no IPMX audio on a transmitter
        {1, "3", "", "3 3 3 2 0 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.unitMode) + " source " + c.source + " " + c.mode);
        MakeUnit(c.unitMode, {{"inputselectionAudioSource", c.source}});
        Build();
        server->Set("hdmiinputAudioSourceType", COid(1), "3");
        server->Set("hdmiinputAudioChannelSamples", COid(1), "48000");
        server->Set("hdmiinputAudioBitDepth", COid(1), "3");
        server->Set("hdmiinputAudioChannelNumber", COid(1), "2");
        server->Set("hdmiinputAudioChannelLayout", COid(1), "0");
        server->Set("hdmiinputAudioChannelNumberLayout", COid(1), "2");
        server->Set("danteaudioinputSampleRate", COid(1), "3");
        server->Set("danteaudioinputChannels", COid(1), "8");
        if (*c.mode) {
            server->Set("st2110inputaudioMode", COid(1), c.mode);
            server->Set("st2110inputaudioSampleRate", COid(1), "4");
            server->Set("st2110inputaudioBitDepth", COid(1), "1");
            server->Set("st2110inputaudioChannelLayout", COid(1), "13"); // six channels, of the 8-channel class
        }
        Tick();
        EXPECT_EQ(Audio(), c.expected);
    }
}

TEST_F(InputControllerTest, ConnectionStatusOfTheOtherInputsChangesNothing)
{
    TestSupport::LogCapture log("qrl.InputController", true);
    MakeUnit(1, {{"inputselectionPrimary", "3"}, {"inputselectionIpGroup", "1"}});
    Build();
    server->Set("inputselectionActiveInputStatus", COid(0), "1");
    Event("hdmiinputConnectionStatus", COid(1), "2");
    Event("ipmxinputConnectionStatus", COid(".2.1.1.1"), "2");
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "1");
    EXPECT_TRUE(log.Contains("unsupport inst .2.1.1.1 for input ip group 1"));
    Event("ipmxinputConnectionStatus", COid(".1.1.1.1"), "false");
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "1");
    Event("ipmxinputConnectionStatus", COid(".1.1.1.1"), "TRUE");
    Event("ipmxinputConnectionStatus", COid(".1.1.1.1"), "2");
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
}

TEST_F(InputControllerTest, StreamChangeOfIpGroupTwoReachesItsSubscriber)
{
    MakeUnit(1, {{"inputselectionIpGroup", "1"}});
    Build();
    struct Counter {
        int calls = 0;
        void Changed() { ++calls; }
    } counter;
    const ZQ::CFunctor<void()> functor(&counter, &Counter::Changed);
    EXPECT_EQ(controller->SubscribeStreamChanged(functor), 1);
    server->Set("inputselectionIpGroup", COid(0), "2");
    EXPECT_EQ(counter.calls, 1);
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".2.1.1.1"), "239.9.9.9")}));
    EXPECT_EQ(counter.calls, 2);
    // Group 1's video changes tell nobody here.
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".1.1.1.1"), "239.9.9.8")}));
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(controller->UnsubscribeStreamChanged(functor), 0);
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".2.1.1.1"), "239.9.9.7")}));
    EXPECT_EQ(counter.calls, 2);
}

TEST_F(InputControllerTest, NoGeneratorFlowIsOffered)
{
    MakeUnit(2);
    Build();
    FlowReceiver_t receiver;
    for (InputType_e type : {INPUT_TYPE_TEST_GENERATOR, INPUT_TYPE_HDMI}) {
        EXPECT_FALSE(controller->SubscribeFlow(type, 0, receiver));
        EXPECT_FALSE(controller->UnsubscribeFlow(type, 0, receiver));
    }
}

TEST_F(InputControllerTest, NothingRunsAfterTheController)
{
    MakeUnit(1);
    Build();
    controller.reset();
    server->Set("videodecodeNativeChromaFormat", COid(1), "2");
    journal.ClearJournal();
    clock.Advance(10000);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_TRUE(Writes(InputController::CHROMA_REG).empty());
}

} // namespace
