// The receiver's decoder controller on an in-process engine and the shared
// schedule on a manual clock: which decoder the input selection picks, what
// it is handed and when it commits, the status it publishes, the unlock
// watchdog of the JPEG XS decoder (its core resets in the register journal)
// and the stream-changed notice of the AVC/HEVC decoder.

#include "control/DecoderController.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/MemDevice.h"
#include "trm/DataEngine.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "CodecRecorders.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "TestEngine.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ControlTest::RecordingDecoder;
using TRM::COid;
using TRM::COp;

constexpr unsigned DEC_RESET1 = 0x91880;
constexpr unsigned DEC_VALID = 0x91898;
constexpr unsigned DEC_INPUT_RATE = 0x918a4;
const COid MONITORED_ROW(std::vector<uint32_t>{1, 1, 1, 1});

const char* const STATUS_LABELS[] = {
    "videodecodeOutputFormat", "videodecodeOutputTimingStandard", "videodecodeOutputChromaFormat",
    "videodecodeOutputColorDepth", "videodecodeConvertOutputChromaFormat", "videodecodeConvertOutputColorDepth",
    "videodecodeCodec", "videodecodeWidth", "videodecodeHeight", "videodecodeScanType", "videodecodeFrameRate",
    "videodecodeStatus", "videodecodeInBitrateStatus", "videodecodeOutBitrateStatus"};

// The setters a decoder serving the selection gets, in order, then a commit.
std::vector<std::string> Configured(unsigned state, unsigned chroma, unsigned manual = 0)
{
    return {"SetState " + std::to_string(state),
            "SetNativeFormat 0",
            "SetNativeTimingStd 0",
            "SetNativeChromaFormat 0",
            "SetNativeColorDepth 0",
            "SetFormatMode 0",
            "SetManualFormat " + std::to_string(manual),
            "SetColorMode 0",
            "SetChromaFormat " + std::to_string(chroma),
            "SetColorDepth 0",
            "CommitConfig"};
}

class Decoding : public ::testing::Test {
protected:
    // A unit of the mode with the input selection and the test mode as
    // their owners publish them and the JPEG XS stream's row.
    // Settings given are stored in the decoder group before the controller
    // takes it over.
    void MakeUnit(unsigned unitMode, const std::string& activeSrc = "3", const std::string& ipGroup = "1",
                  std::initializer_list<std::pair<const char*, std::string>> settings = {})
    {
        controller.reset();
        server.reset(); // its root first
        server.reset(new CoreTest::UnitServer(unitMode));
        if (settings.size() > 0)
            server->Group("VideoDecode", COid(1), settings);
        server->Group("InputSelection", COid(0),
                      {{"inputselectionActiveSrc", activeSrc}, {"inputselectionIpGroup", ipGroup}});
        server->Group("TestModeDecode", COid(1), {{"testmodedecodeEnable", "2"}});
        server->Engine().CreateList("IpmxInput", COid(0), nullptr);
        server->Engine().InsertRow("IpmxInput", COid(0), MONITORED_ROW);
        server->Set("ipmxinputConnectionStatus", MONITORED_ROW, "1");
        server->Set("ipmxinputContinuityStatus", MONITORED_ROW, "1");
    }
    // The controller with recording decoders, or the real ones.
    void Build(bool recording = true)
    {
        DecoderController::DecoderFactory factory;
        if (recording)
            factory = [this](unsigned index) {
                ++made;
                return decoders[index];
            };
        else
            EXPECT_TRUE(MemDevice::CreateSim());
        controller.reset(new DecoderController(COid(1), server->Server(), schedule, ipmx, factory));
    }
    void TearDown() override
    {
        controller.reset();
        server.reset();
    }
    // Moves the clock on in steps of 100 ms, running what falls due.
    void Run(unsigned ms)
    {
        for (unsigned t = 0; t < ms; t += 100) {
            clock.Advance(100);
            schedule.RunDue();
        }
        server->Engine().Flush();
    }
    void Txn(const std::string& label, const std::string& value)
    {
        ASSERT_TRUE(server->Txn({COp(label, COid(1), value)}).IsSuccess()) << label;
    }
    void Clear()
    {
        for (auto& d : decoders)
            d->Clear();
    }
    size_t CoreResets() { return Count(regs.WritesTo(DEC_RESET1), 1u); }
    static size_t Count(const std::vector<unsigned>& values, unsigned value)
    {
        size_t n = 0;
        for (unsigned v : values)
            n += v == value;
        return n;
    }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel regs;
    IpmxFpgaHal ipmx{regs};
    FpgaMemAdapter& window = TestSupport::SimFpgaWindow(); // the AVC/HEVC decoder's
    std::shared_ptr<RecordingDecoder> decoders[2] = {std::make_shared<RecordingDecoder>(),
                                                     std::make_shared<RecordingDecoder>()};
    unsigned made = 0;
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<DecoderController> controller;
};

TEST_F(Decoding, TheSelectionPicksTheDecoderAndTheFirstRunCommitsBothForAnIpmxInput)
{
    const struct {
        const char* activeSrc;
        const char* ipGroup;
        int selected; // decoder entry, -1 none
    } cases[] = {{"3", "1", 0}, {"3", "2", 1}, {"3", "0", 1}, {"1", "1", -1}, {"0", "0", -1}, {"4", "2", -1}};
    // Both decoders report nothing decoded while their stream is there.
    decoders[0]->status.status = 2;
    decoders[1]->status.status = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.activeSrc) + "/" + c.ipGroup);
        Clear();
        MakeUnit(1, c.activeSrc, c.ipGroup, {{"videodecodeState", "1"}, {"videodecodeMonitorEnable", "1"}});
        Build();
        EXPECT_EQ(server->Read("videodecodeStatus.1"), "0");
        schedule.RunDue(); // the first run, at 0 ms
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            if (i == c.selected)
                EXPECT_EQ(decoders[i]->Calls(), Configured(1, 0));
            else if (c.selected >= 0)
                EXPECT_EQ(decoders[i]->Calls(), (std::vector<std::string>{"SetState 0", "CommitConfig"}));
            else
                EXPECT_EQ(decoders[i]->Calls(), std::vector<std::string>{"SetState 0"});
        }
        // No watchdog: nothing was changed yet.
        Run(10000);
        EXPECT_EQ(decoders[0]->Count("ResetDecoder"), 0u);
        // Status only from the decoder of an IPMX selection.
        EXPECT_EQ(server->Read("videodecodeStatus.1"), c.selected >= 0 ? "2" : "0");

        // A change of the output chroma format alone commits only the
        // enabled decoder.
        Clear();
        Txn("videodecodeChromaFormat", "4");
        Run(200);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            if (i == c.selected)
                EXPECT_EQ(decoders[i]->Calls(), Configured(1, 4));
            else
                EXPECT_EQ(decoders[i]->Calls(), std::vector<std::string>{"SetState 0"});
        }
        controller.reset();
    }
}

TEST_F(Decoding, ChangesWithin200MsGiveOneRunWithTheLastValues)
{
    MakeUnit(1, "3", "2");
    Build();
    schedule.RunDue();
    Clear();
    Txn("videodecodeState", "1");
    Run(100);
    Txn("videodecodeChromaFormat", "1");
    Run(100);
    // The input changes its group and back on the way, and the RTCP
    // controller publishes the native format: followed, not committed yet.
    server->Set("inputselectionIpGroup", COid(0), "1");
    server->Set("inputselectionIpGroup", COid(0), "2");
    server->Set("videodecodeNativeFormat", COid(1), "58");
    Txn("videodecodeChromaFormat", "4");
    Run(100);
    EXPECT_TRUE(decoders[1]->Calls().empty());
    Run(100);
    std::vector<std::string> expected = Configured(1, 4);
    expected[1] = "SetNativeFormat 58";
    EXPECT_EQ(decoders[1]->Calls(), expected);
    EXPECT_EQ(decoders[0]->Calls(), std::vector<std::string>{"SetState 0"});
    // A follower's value that did not change schedules nothing.
    Clear();
    server->Set("videodecodeNativeFormat", COid(1), "58");
    server->Set("videodecodeNativeFormat", COid(1), " 58x");
    Run(400);
    EXPECT_EQ(decoders[1]->Count("CommitConfig"), 0u);
}

TEST_F(Decoding, ManualResolutionAndFrameRateGiveTheManualFormat)
{
    MakeUnit(1);
    Build();
    schedule.RunDue();
    Txn("videodecodeState", "1");
    Txn("videodecodeManualResolution", "1");
    Txn("videodecodeManualFrameRate", "8");
    Clear();
    Run(200);
    const DisplayType_e hd720p60 = IpmxCommon::GetTranslateVideoFormat(IpmxCommon::VideoInfo_t{
        1280, 720, VIDEO_FRAME_RATE_60, VIDEO_SCAN_TYPE_PROGRESSIVE});
    ASSERT_NE(hd720p60, DISPLAY_TYPE_NONE);
    EXPECT_EQ(decoders[0]->Calls(), Configured(1, 0, hd720p60));
}

TEST_F(Decoding, StatusOfTheSelectedDecoderEvery200MsUntilItIsDisabled)
{
    MakeUnit(1, "3", "2");
    auto& s = decoders[1]->status;
    s.outputFormat = DISPLAY_TYPE_3840x2160P_6000;
    s.outputTimingStandard = static_cast<VideoTimingStandard_e>(1);
    s.outputChromaFormat = VIDEO_CHROMA_FORMAT_YCBCR422;
    s.outputColorDepth = VIDEO_COLOR_DEPTH_10BIT;
    s.convertOutputChromaFormat = VIDEO_CHROMA_FORMAT_YCBCR444;
    s.convertOutputColorDepth = VIDEO_COLOR_DEPTH_8BIT;
    s.codec = VIDEO_CODEC_HEVC;
    s.width = 3840;
    s.height = 2160;
    s.scanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
    s.frameRate = VIDEO_FRAME_RATE_60;
    s.status = 1;
    s.inBitrate = 3000000000u;
    s.outBitrate = 4000000000u;
    Build();
    TestSupport::Follower published(server->Engine(),
                                    std::vector<std::string>(std::begin(STATUS_LABELS), std::end(STATUS_LABELS)),
                                    ".1");
    schedule.RunDue();
    Txn("videodecodeState", "1");
    Run(200); // the commit
    EXPECT_TRUE(published.Events().empty());
    Run(200);
    const std::vector<std::string> first = published.Events();
    const char* const values[] = {"60", "1", "3", "2", "4", "1", "2", "3840", "2160", "2", "8", "1",
                                  "3000000000", "4000000000"};
    ASSERT_EQ(first.size(), 14u);
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(first[i], std::string(STATUS_LABELS[i]) + "=" + values[i]);
    // Every 200 ms (a value that moves shows each pass).
    for (uint32_t rate = 1; rate <= 3; ++rate) {
        s.inBitrate = rate;
        Run(200);
        EXPECT_EQ(server->Read("videodecodeInBitrateStatus.1"), std::to_string(rate));
    }
    // Disabled: no status any more.
    Txn("videodecodeState", "2");
    Run(200);
    s.inBitrate = 77;
    Run(1000);
    EXPECT_EQ(server->Read("videodecodeInBitrateStatus.1"), "3");
}

TEST_F(Decoding, TheWatchdogResetsAnUnlockedJpegXsDecoderAndGivesUpAfterSixResets)
{
    TestSupport::LogCapture log("qrl.DecoderController");
    MakeUnit(1);
    Build(false);
    schedule.RunDue();
    ASSERT_TRUE(server->Txn({COp("videodecodeState", COid(1), "1"), COp("videodecodeMonitorEnable", COid(1), "1")})
                    .IsSuccess());
    Run(200); // the commit arms the watchdog
    regs.ClearLog();
    // The core reports nothing decoded (its registers read 0): status 2.
    // Eight checks, then one with the decoder locked: the count starts again.
    Run(8000);
    EXPECT_EQ(CoreResets(), 0u);
    regs.Preset(DEC_VALID, 1);
    regs.Preset(DEC_INPUT_RATE, 1000);
    Run(1000);
    EXPECT_EQ(server->Read("videodecodeStatus.1"), "1");
    regs.Preset(DEC_VALID, 0);
    Run(8000);
    EXPECT_EQ(CoreResets(), 0u);
    // The ninth unlocked check resets the core.
    Run(1000);
    EXPECT_EQ(CoreResets(), 1u);
    EXPECT_EQ(log.Count("need to reset decoder to recovery"), 1u);
    // A stream that is not continuous clears both counts.
    Run(8000);
    server->Set("ipmxinputContinuityStatus", MONITORED_ROW, "2");
    Run(1000);
    server->Set("ipmxinputContinuityStatus", MONITORED_ROW, "1");
    Run(8000);
    EXPECT_EQ(CoreResets(), 1u);
    // Six resets in a row, 9 s apart; after the sixth the watchdog stops.
    Run(1000);
    EXPECT_EQ(CoreResets(), 2u);
    Run(5 * 9000);
    EXPECT_EQ(CoreResets(), 7u);
    EXPECT_EQ(log.Count("need to reset decoder to recovery"), 7u);
    EXPECT_EQ(log.Count("it can't recovery, stopped checking."), 1u);
    Run(20000);
    EXPECT_EQ(CoreResets(), 7u);
}

TEST_F(Decoding, TheWatchdogIsArmedOnlyWithMonitoringOnAndTheTestPatternOff)
{
    const struct {
        const char* monitor;
        const char* testMode;
        bool armed;
    } cases[] = {{"1", "2", true}, {"2", "2", false}, {"1", "1", false}};
    decoders[0]->status.status = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.monitor) + "/" + c.testMode);
        Clear();
        MakeUnit(1);
        Build();
        schedule.RunDue();
        server->Set("testmodedecodeEnable", COid(1), c.testMode);
        ASSERT_TRUE(server->Txn({COp("videodecodeState", COid(1), "1"), COp("videodecodeMonitorEnable", COid(1),
                                                                           c.monitor)})
                        .IsSuccess());
        Run(200);
        Run(9000);
        EXPECT_EQ(decoders[0]->Count("ResetDecoder"), c.armed ? 1u : 0u);
        controller.reset();
    }
}

TEST_F(Decoding, TheStreamChangedNoticeReachesTheAvcHevcDecoder)
{
    TestSupport::LogCapture avc("qrl.vcuAvcHevcDecoder", true);
    TestSupport::LogCapture own("qrl.DecoderController");
    MakeUnit(1, "3", "2");
    Build(false);
    schedule.RunDue();
    controller->ReceiveStreamStopped();
    EXPECT_EQ(avc.Count("recieve stream changed"), 1u);
    EXPECT_EQ(own.Count("expect VcuDecoder"), 0u);
    controller.reset();

    // Entry 1 is not the AVC/HEVC decoder.
    MakeUnit(1);
    Build();
    controller->ReceiveStreamStopped();
    EXPECT_EQ(own.Count("expect VcuDecoder"), 1u);
}

TEST_F(Decoding, OutsideTheReceiverNothingIsBuiltOrScheduled)
{
    for (unsigned mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        MakeUnit(mode);
        Build();
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(schedule.Pending(), 0u);
        EXPECT_EQ(server->Read("videodecodeStatus.1"), "");
        server->Set("inputselectionIpGroup", COid(0), "2");
        controller->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
        EXPECT_EQ(schedule.Pending(), 0u);
        controller.reset();
    }
}

TEST_F(Decoding, NothingRunsOrArrivesAfterTheDestructor)
{
    MakeUnit(1);
    Build(false);
    schedule.RunDue();
    ASSERT_TRUE(server->Txn({COp("videodecodeState", COid(1), "1"), COp("videodecodeMonitorEnable", COid(1), "1")})
                    .IsSuccess());
    Run(400);
    Txn("videodecodeChromaFormat", "4"); // an apply pending
    controller.reset();
    server->Set("inputselectionIpGroup", COid(0), "2");
    server->Set("videodecodeNativeFormat", COid(1), "60");
    clock.Advance(60000);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(schedule.Pending(), 0u);
}

} // namespace
