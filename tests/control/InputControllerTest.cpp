// The input controller: its settings, commits and seamless switching, the
// status it publishes every 200 ms and the programming of the input
// picture, on a manual clock (InputControllerFixture.h).

#include "InputControllerFixture.h"

#include "LogCapture.h"

#include "hal/TimingBlock.h"

namespace {

using namespace ControlTest;

constexpr unsigned INPUT_CFG = 0x9002c;
constexpr unsigned CLOCK_CFG = 0x90030;
// The picture's timing block starts here, one word every 4 bytes. Its first word carries the pixel
// format, so a single journalled write to this address stands for one programming of the picture.
constexpr unsigned PICTURE_BLOCK = 0x90150;

// The display type for 1920x1080 at 60 Hz comes from the translation table, so expected strings
// are built from the result and do not hard-code its number.
DisplayType_e Hd60()
{
    return IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080, VIDEO_FRAME_RATE_60);
}

class InputControllerTest : public InputControllerFixture {};

// Each switching register is expected twice with the same value, once from the constructor and
// once from the first commit, which runs when Build flushes the engine and the due schedule. Build
// clears the journal beforehand, so the fixture's own setup of the switch register is not counted.
TEST_F(InputControllerTest, ReceiverProgramsSeamlessSwitchingOnConstructionAndFirstCommit)
{
    MakeUnit(1);
    // A bit set beforehand shows that the control register is modified and not overwritten: 0x10
    // must survive next to the 0x4 that the controller adds, giving 0x14 at the end.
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

// The switch register has two contributors, the controller and the scaler, and reads 1 while
// either wants it on. The fixture registers the scaler's share as off, so the first 1 below comes
// from seamless switching alone.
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
        // Switched on again in each pass, so that the later "2" is a real change from on to off
        // whatever the pass before left behind.
        ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "1")}));
        fpga.WriteCommonSwitchReg(SWITCH_REG, SCALER, scaler);
        ASSERT_TRUE(Txn({COp("inputselectionSeamlessSwitchingState", COid(0), "2")}));
        // With the controller's share gone, a scaler flag of true leaves 1 and false leaves 0. The
        // display register returns to 1 in both passes, although the stored switching display is
        // still "2".
        EXPECT_EQ(Last(SWITCH_REG), scaler ? 1u : 0u);
        EXPECT_EQ(Last(InputController::SWITCH_DISPLAY_REG), 1u);
    }
}

TEST_F(InputControllerTest, ManualSwitchoverSwitchesOncePerTransaction)
{
    // Primary and secondary name different sources, 1 and 3, so the published active source tells
    // which of the two slots is in use.
    MakeUnit(1, {{"inputselectionPrimary", "1"}, {"inputselectionSecondary", "3"}});
    Build();
    // Two switchover requests in one transaction must count as one. Were each of them to switch,
    // the active input would go from 1 to 2 and back to 1, and the next check would fail.
    ASSERT_TRUE(Txn({COp("inputSelectionManualSwitchover", COid(0), "1"),
                     COp("inputSelectionManualSwitchover", COid(0), "1")}));
    EXPECT_EQ(Read("inputSelectionActive.0"), "2");
    // The active slot changes with the transaction, but the source behind it is published by the
    // status tick, so the clock has to move before it is read.
    Tick();
    EXPECT_EQ(Read("inputselectionActiveSrc.0"), "3");
    // A second transaction, this time with the value 0, goes back to the primary.
    ASSERT_TRUE(Txn({COp("inputSelectionManualSwitchover", COid(0), "0")}));
    EXPECT_EQ(Read("inputSelectionActive.0"), "1");
    Tick();
    EXPECT_EQ(Read("inputselectionActiveSrc.0"), "1");
}

TEST_F(InputControllerTest, AnActiveInputOtherThanOneOrTwoBecomesThePrimary)
{
    MakeUnit(2);
    // Stored before Build, so the controller meets the out-of-range value while it starts and not
    // as a later change.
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
    // A marker that no input reports here. It is set after the HDMI status, so reading 2 later
    // proves that the transaction below republished the status and that it was not left over from
    // the line above.
    server->Set("inputselectionActiveInputStatus", COid(0), "7");
    journal.ClearJournal();
    // The primary is already 1, so this writes the same value again; the republishing does not
    // depend on a change.
    ASSERT_TRUE(Txn({COp("inputselectionPrimary", COid(0), "1")}));
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
    // A commit on a receiver writes the chroma register, so an empty journal for it means that
    // none took place.
    EXPECT_TRUE(Writes(InputController::CHROMA_REG).empty()) << "committed";

    // The IP group republishes only while the primary is the network input.
    server->Set("ipmxinputConnectionStatus", COid(".2.1.1.1"), "1");
    // Group 2 is connected (1) and HDMI is not (2). While the primary is still HDMI the group
    // change leaves 2 in place; only choosing source 3 brings up group 2's 1.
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
    // All cases run on one controller in table order, so each starts from the chroma the one
    // before left. That is why the second "4" writes nothing; reordering the rows changes what
    // they expect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        journal.ClearJournal();
        // The event goes straight to the handler on this thread, and the register is checked
        // without a tick or flush between, so the write has to happen inside the call.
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
    // These are the registers a receiver writes on construction and commit. On a transmitter they
    // must stay untouched through construction, the seamless switching settings and the chroma
    // event, since the journal has not been cleared after Build emptied it.
    for (unsigned reg : {InputController::SWITCH_MODE_REG, InputController::SWITCH_DELAY_REG, SWITCH_REG,
                         InputController::SWITCH_DISPLAY_REG, InputController::CHROMA_REG,
                         InputController::SWITCH_CONTROL_REG})
        EXPECT_TRUE(Writes(reg).empty()) << std::hex << reg;

    // The encoder's test mode (the decoder's is not followed here).
    server->Set("testmodedecodeEnable", COid(1), "1");
    Tick();
    // rfind with position 0 tests for a prefix. The space after the number keeps a longer number
    // that begins with the same digits from matching.
    EXPECT_NE(ActiveVideo().rfind(TRM::NumberToText(Hd60()) + " ", 0), 0u);
    server->Set("testmodeencodeEnable", COid(1), "1");
    server->Set("hdmiinputVideoTimingStandard", COid(1), "1");
    journal.ClearJournal();
    Tick();
    EXPECT_EQ(ActiveVideo(), TRM::NumberToText(Hd60()) + " 1 4 1");
    // The picture and the input clock for it, once.
    const IpmxCommon::VideoClockInfo_t clockInfo = IpmxCommon::GetVideoClockInfo(Hd60(), VideoTimingStandard_e(1));
    ASSERT_EQ(Writes(CLOCK_CFG).size(), 1u);
    // The divider occupies bits 4 to 11 of the clock register, so the written word is shifted and
    // masked before it is compared.
    EXPECT_EQ((Last(CLOCK_CFG) >> 4) & 0xff, clockInfo.divider & 0xff);
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
    // Nothing changed since the last tick, so the count stays at one: the picture is programmed on
    // a change and not on every tick.
    Tick();
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
}

// The active input's timing standard changes alone (display type, chroma
// and depth as they were): the input picture gets the new standard's
// raster, and the input clock its divider, once.
TEST_F(InputControllerTest, ATimingStandardChangeAloneReprogramsThePicture)
{
    const DisplayType_e type = DisplayType_e(43); // 1920x1200: its DMT and CVT-RB rasters differ
    const IpmxCommon::VideoTimingInfo_t dmt = IpmxCommon::GetVideoTimingInfo(type, VIDEO_TIMING_STANDARD_DMT);
    IpmxCommon::VideoTimingInfo_t rb = IpmxCommon::GetVideoTimingInfo(type, VIDEO_TIMING_STANDARD_CVT_RB);
    // Guards the premise of the test: with equal rasters, the writes expected below would not show
    // which standard was used.
    ASSERT_NE(dmt.hTotal, rb.hTotal);
    MakeUnit(2, {{"inputselectionPrimary", "1"}});
    Build();
    server->Set("hdmiinputVideoFormat", COid(1), "43");
    server->Set("hdmiinputVideoTimingStandard", COid(1), std::to_string(VIDEO_TIMING_STANDARD_DMT));
    server->Set("hdmiinputVideoChromaFormat", COid(1), "3");
    server->Set("hdmiinputVideoBitDepth", COid(1), "1");
    Tick();
    // The depth was stored as 1 but is published as 3, because a 4:2:2 source (chroma 3) is always
    // reported at 12 bits. The second field is the DMT standard, 5, and becomes 3 for CVT-RB
    // below.
    EXPECT_EQ(ActiveVideo(), "43 5 3 3");
    // Chroma and depth do not change in this test, so the pixel format now in the block's first
    // word is carried over into the expected raster.
    const unsigned pixelFormat = fpga.Read(PICTURE_BLOCK);
    journal.ClearJournal();

    server->Set("hdmiinputVideoTimingStandard", COid(1), std::to_string(VIDEO_TIMING_STANDARD_CVT_RB));
    Tick();
    EXPECT_EQ(ActiveVideo(), "43 3 3 3");
    rb.pixelFormat = pixelFormat;
    const auto words = Fpga::PackTimingBlock(rb);
    // Every word of the block must be written exactly once, including those whose value is the
    // same for both standards.
    for (unsigned i = 0; i < Fpga::TIMING_BLOCK_WORDS; ++i)
        EXPECT_EQ(Writes(PICTURE_BLOCK + 4 * i), (Words{words[i]})) << "word " << i;
    const IpmxCommon::VideoClockInfo_t clock = IpmxCommon::GetVideoClockInfo(type, VIDEO_TIMING_STANDARD_CVT_RB);
    ASSERT_EQ(Writes(CLOCK_CFG).size(), 1u);
    EXPECT_EQ((Last(CLOCK_CFG) >> 4) & 0xff, clock.divider & 0xff);
    Tick(2);
    EXPECT_EQ(Writes(PICTURE_BLOCK).size(), 1u);
}

TEST_F(InputControllerTest, ReceiverWithoutSignalShowsTheFallbackPictureOnce)
{
    MakeUnit(1, {{"inputselectionPrimary", "3"}, {"inputselectionIpGroup", "1"}});
    server->Set("videodecodeNativeFormat", COid(1), TRM::NumberToText(Hd60()));
    Build();
    server->Set("ipmxinputConnectionStatus", COid(".1.1.1.1"), "2");
    // The lost connection is published with the notification itself, before any tick; the fallback
    // picture follows on the next one.
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "2");
    journal.ClearJournal();
    Tick();
    EXPECT_EQ(ActiveVideo(), "60 1 3 2");
    // The first word holds the chroma code in its low bits and the depth code from bit 4 up; the
    // shift binds tighter than the OR. Both match the published "3 2", 4:2:2 at 10 bits.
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
        // Format, timing, chroma and depth as published. The 12-bit rule goes by the source's
        // chroma and not the published one: 4:2:0 at depth 1 comes out as "3 1", while 4:2:2 at
        // depth 1 becomes "3 3". Primaries 0 and 4 give a fixed fallback whatever the sources
        // report.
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
        // MakeUnit tears down the previous unit and controller first, so no case sees values
        // stored by the one before.
        MakeUnit(c.unitMode, {{"inputselectionPrimary", c.primary}});
        Build();
        for (const char* prefix : {"hdmiinputVideo", "videodecodeNative"}) {
            // The two groups name their depth variable differently, BitDepth for HDMI and
            // ColorDepth for the decoded stream; the first letter of the prefix picks the right
            // one.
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
        // The fields are source type, sample rate, bit depth, channel number, channel layout and
        // number layout. For IPMX the first is the mode itself. Layout 13 has six channels in the
        // 8-channel class, so mode 1 gives 6 as the channel number and modes 2 and 4 give 8, while
        // the last field is 8 in all three.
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
        // Cases without a mode leave the IPMX audio variables unset.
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
    // The starting value against which the ignored events are judged: had HDMI or group 2 been
    // taken for the active input, their "2" would replace it.
    server->Set("inputselectionActiveInputStatus", COid(0), "1");
    Event("hdmiinputConnectionStatus", COid(1), "2");
    Event("ipmxinputConnectionStatus", COid(".2.1.1.1"), "2");
    EXPECT_EQ(Read("inputselectionActiveInputStatus.0"), "1");
    EXPECT_TRUE(log.Contains("unsupport inst .2.1.1.1 for input ip group 1"));
    // A value of "false" is ignored even for the active input's own instance, so the status does
    // not move.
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
    // The functor points at the local counter, and the same object is passed to subscribe and
    // unsubscribe, so the subscription ends before the counter goes out of scope.
    const ZQ::CFunctor<void()> functor(&counter, &Counter::Changed);
    EXPECT_EQ(controller->SubscribeStreamChanged(functor), 1);
    // Selecting group 2 already counts as a stream change, so the counter stands at 1 before any
    // address is touched.
    server->Set("inputselectionIpGroup", COid(0), "2");
    EXPECT_EQ(counter.calls, 1);
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".2.1.1.1"), "239.9.9.9")}));
    EXPECT_EQ(counter.calls, 2);
    // Group 1's video changes tell nobody here.
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".1.1.1.1"), "239.9.9.8")}));
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(controller->UnsubscribeStreamChanged(functor), 0);
    // A new address again, so this would have been reported as the earlier one was; the count
    // staying at 2 shows that the subscription has ended.
    ASSERT_TRUE(Txn({COp("ipmxinputIpAddress", COid(".2.1.1.1"), "239.9.9.7")}));
    EXPECT_EQ(counter.calls, 2);
}

TEST_F(InputControllerTest, NoGeneratorFlowIsOffered)
{
    MakeUnit(2);
    Build();
    FlowReceiver_t receiver;
    // Both subscribing and unsubscribing are refused, and for the HDMI type as well as for the
    // test generator.
    for (InputType_e type : {INPUT_TYPE_TEST_GENERATOR, INPUT_TYPE_HDMI}) {
        EXPECT_FALSE(controller->SubscribeFlow(type, 0, receiver));
        EXPECT_FALSE(controller->UnsubscribeFlow(type, 0, receiver));
    }
}

TEST_F(InputControllerTest, NothingRunsAfterTheController)
{
    MakeUnit(1);
    Build();
    // Only the controller goes; the engine, the schedule and the simulated window live on, so
    // anything it left registered could still be called.
    controller.reset();
    server->Set("videodecodeNativeChromaFormat", COid(1), "2");
    journal.ClearJournal();
    clock.Advance(10000);
    // The clock moved 10 s, which is 50 status periods of 200 ms. Zero jobs run means that the
    // controller took its periodic work off the shared schedule when it was destroyed.
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_TRUE(Writes(InputController::CHROMA_REG).empty());
}

} // namespace
