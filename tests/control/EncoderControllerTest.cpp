// The transmitter's encoder controller on an in-process engine and the
// shared schedule on a manual clock: which encoder an operation reaches,
// the relay of the active input's format, commits after event 7, the status
// every 2000 ms, the bit-rate report and the GOP restart.

#include "control/EncoderController.h"
#include "common/IpmxCommon.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/MemDevice.h"
#include "sys/CommandRunner.h"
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
#include <tuple>
#include <vector>

namespace {

using ControlTest::RecordingEncoder;
using TRM::COid;
using TRM::COp;

// A commit writes 0, 1, 0 to this register, so its write log counts commits when the controller
// runs its own encoders.
constexpr unsigned ENC_RESET1 = 0x91030;
constexpr unsigned ENC_OUTPUT_RATE = 0x91054; // in units of 64 bit/s

// Sets up a controller in the order it needs: MakeUnit() creates the engine with its variables, a
// test may then change them, and Build() constructs the controller, which reads them. From there
// on, changes come in through the engine, and the controller's commits and status passes wait in
// the shared schedule until RunDue() or Run() is called. The results are read back from the
// recording encoders, the register model or the engine's variables.
class Encoding : public ::testing::Test {
protected:
    // A unit of the mode with the active input's format and the HDMI
    // input's colorimetry as their owners publish them; settings given are
    // stored in both encoder instances before the controller takes them.
    void MakeUnit(unsigned unitMode, std::initializer_list<std::pair<const char*, std::string>> settings = {})
    {
        // The controller was built on the server's root, so it has to go before the server.
        controller.reset();
        server.reset(); // its root first
        // The old server is already gone here: reset() with a new object alone would construct the
        // second one while the first still lived.
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", COid(0),
                      {{"inputselectionActiveVideoFormat", "0"}, {"inputselectionActiveVideoTimingStandard", "0"},
                       {"inputselectionActiveVideoChromaFormat", "0"}, {"inputselectionActiveVideoColorDepth", "0"}});
        server->Group("HdmiInput", COid(1), {{"hdmiinputVideoColorimetry", "0"}});
        if (settings.size() > 0) {
            server->Group("VideoEncode", COid(1), settings);
            server->Group("VideoEncode", COid(2), settings);
        }
    }
    // With recording, the factory hands out the fixture's recorders, and a test sees each call.
    // Without it the factory stays empty and the controller makes its own encoders, whose effects
    // show in the register model and the published variables; these need the simulated memory
    // device.
    void Build(bool recording = true)
    {
        EncoderController::EncoderFactory factory;
        if (recording)
            factory = [this](unsigned index) {
                ++made;
                return encoders[index];
            };
        else
            EXPECT_TRUE(MemDevice::CreateSim());
        controller.reset(new EncoderController(COid(1), server->Server(), schedule, ipmx, factory));
    }
    // The command journal is reached through a static call and outlives the fixture, so it is
    // emptied here to keep one test's commands out of the next.
    void TearDown() override
    {
        controller.reset();
        server.reset();
        Sys::CommandRunner::ClearJournal();
    }
    // Moves time in steps of 100 ms and runs what is due after each, so a periodic job gets its
    // turns one by one as it would in operation. A time that is no multiple of 100 is rounded up.
    // The final flush lets the engine finish before a test reads variables.
    void Run(unsigned ms)
    {
        for (unsigned t = 0; t < ms; t += 100) {
            clock.Advance(100);
            schedule.RunDue();
        }
        server->Engine().Flush();
    }
    void Clear()
    {
        for (auto& e : encoders)
            e->Clear();
    }
    size_t Commits(unsigned index) { return encoders[index]->Count("CommitConfig"); }

    // The order of these members matters: the schedule points to the clock and the HAL refers to
    // the registers, so each is declared after what it uses. The controller stands last and is
    // destroyed first.
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel regs;
    IpmxFpgaHal ipmx{regs};
    FpgaMemAdapter& window = TestSupport::SimFpgaWindow(); // the AVC/HEVC encoder's
    // Shared with the controller, so the recorded calls can still be read after it is gone.
    std::shared_ptr<RecordingEncoder> encoders[2] = {std::make_shared<RecordingEncoder>(),
                                                     std::make_shared<RecordingEncoder>()};
    // Counts the factory's calls, which shows whether encoders were asked for at all.
    unsigned made = 0;
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<EncoderController> controller;
};

TEST_F(Encoding, ConstructionHandsTheStoredSettingsAndTheInputToBothEncodersAndCommitsThem)
{
    // Resolution and frame rate are two settings but reach the encoder as one call,
    // SetManualFormat, with the format translated from both. The negative bitrate has to arrive
    // with its sign.
    MakeUnit(2, {{"videoencodeState", "1"}, {"videoencodeCodec", "4"}, {"videoencodeColorMode", "2"},
                 {"videoencodeChromaFormat", "3"}, {"videoencodeColorDepth", "2"}, {"videoencodeBitrateMode", "6"},
                 {"videoencodeTicoBpp", "7"}, {"videoencodeFormatMode", "2"}, {"videoencodeManualResolution", "2"},
                 {"videoencodeManualFrameRate", "8"}, {"videoencodeBitrate", "-3"}});
    // Only format, timing standard and colorimetry get a value. The input's chroma format and
    // colour depth stay 0, meaning no input: the chroma format is still published as "0", but
    // neither gives a call in the expected list.
    server->Set("inputselectionActiveVideoFormat", COid(0), "58");
    server->Set("inputselectionActiveVideoTimingStandard", COid(0), "1");
    server->Set("hdmiinputVideoColorimetry", COid(1), "2");
    Build();
    const std::string hd1080p60 = std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080,
                                                                                      VIDEO_FRAME_RATE_60));
    const std::vector<std::string> expected = {
        "SetState 1",         "SetCodec 4",          "SetColorMode 2",      "SetChromaFormat 3",
        "SetColorDepth 2",    "SetBitrateMode 6",    "SetBitsPerPixel 7",   "SetFormatMode 2",
        "SetManualFormat " + hd1080p60, "SetBitrate -3", "SetInputFormat 58", "SetInputTimingStd 1",
        "SetInputColorimetery 2"};
    // The whole list is compared, so the order counts too. It holds no CommitConfig yet: the
    // constructor leaves the commit to the schedule.
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(encoders[i]->Calls(), expected);
        EXPECT_EQ(server->Read(std::string("videoencodeInputFormat.") + std::to_string(i + 1)), "58");
        EXPECT_EQ(server->Read(std::string("videoencodeInputChromaFormat.") + std::to_string(i + 1)), "0");
    }
    // The clock has not moved, so both commits and the first status pass are due immediately.
    schedule.RunDue();
    EXPECT_EQ(Commits(0), 1u);
    EXPECT_EQ(Commits(1), 1u);
    EXPECT_EQ(server->Read("videoencodeStatus.1"), "0") << "the status at once";
}

TEST_F(Encoding, AnOperationReachesOnlyTheEncoderOfItsInstance)
{
    TestSupport::LogCapture log("qrl.EncoderController");
    MakeUnit(2);
    Build();
    schedule.RunDue();
    // Stores the frame rate in both instances beforehand. The last case then changes the
    // resolution alone and must combine it with this stored 8.
    ASSERT_TRUE(server->Txn({COp("videoencodeManualFrameRate", COid(1), "8"),
                             COp("videoencodeManualFrameRate", COid(2), "8")})
                    .IsSuccess());
    schedule.RunDue();
    const std::string hd1080p60 = std::to_string(IpmxCommon::GetTranslateVideoFormat(VIDEO_RESOLUTION_1920x1080,
                                                                                      VIDEO_FRAME_RATE_60));
    // State 2 is switched to 0 on its way to the encoder; the other single settings pass their
    // number unchanged.
    const struct {
        const char* label;
        const char* value;
        std::string call;
    } cases[] = {{"videoencodeState", "1", "SetState 1"},
                 {"videoencodeState", "2", "SetState 0"},
                 {"videoencodeCodec", "3", "SetCodec 3"},
                 {"videoencodeColorMode", "2", "SetColorMode 2"},
                 {"videoencodeChromaFormat", "4", "SetChromaFormat 4"},
                 {"videoencodeColorDepth", "1", "SetColorDepth 1"},
                 {"videoencodeBitrateMode", "4", "SetBitrateMode 4"},
                 {"videoencodeTicoBpp", "5", "SetBitsPerPixel 5"},
                 {"videoencodeFormatMode", "2", "SetFormatMode 2"},
                 {"videoencodeBitrate", "-7", "SetBitrate -7"},
                 {"videoencodeManualResolution", "2", "SetManualFormat " + hd1080p60}};
    // Instances count from 1 and encoders from 0, so 1 and 2 reach encoders 0 and 1. Instances 0
    // and 3 fall just outside on either side and become the indexes -1 and 2 named in the log.
    for (unsigned inst = 0; inst <= 3; ++inst) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + "." + std::to_string(inst));
            Clear();
            log.Clear();
            if (inst == 1 || inst == 2) {
                ASSERT_TRUE(server->Txn({COp(c.label, COid(inst), c.value)}).IsSuccess());
            } else {
                // No such group instance: handed in as the engine would.
                TRM::COpS op(COp(c.label, COid(inst), c.value));
                TRM::CTxnS txn("test");
                controller->ExecuteOp(op, txn, server->Engine());
                // No transaction ran for this operation, so its event 7 is delivered by hand. A
                // refused operation must leave nothing to commit even then.
                controller->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
            }
            schedule.RunDue();
            // Both recorders are checked in each case: the one not addressed must see neither the
            // setting nor a commit.
            for (unsigned i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                if (inst == i + 1)
                    EXPECT_EQ(encoders[i]->Calls(), (std::vector<std::string>{c.call, "CommitConfig"}));
                else
                    EXPECT_TRUE(encoders[i]->Calls().empty());
            }
            if (inst == 0 || inst == 3) {
                EXPECT_EQ(log.Count(inst == 0 ? "inst index -1 should be less than 2"
                                              : "inst index 2 should be less than 2"),
                          1u);
            }
        }
    }
}

// These values change through the variables of other owners and not by operations on the encoder,
// so the relay has to ask for the commit itself. The colorimetry is handed to the encoders but has
// no published counterpart.
TEST_F(Encoding, TheActiveInputIsRelayedToBothEncodersAndCommittedWithoutATransaction)
{
    MakeUnit(2);
    Build();
    schedule.RunDue();
    const struct {
        const char* label;
        const char* inst;
        const char* value;
        const char* published; // the relay variable, "" for none
        const char* call;      // "" for none
    } cases[] = {
        {"inputselectionActiveVideoFormat", ".0", "60", "videoencodeInputFormat", "SetInputFormat 60"},
        {"inputselectionActiveVideoTimingStandard", ".0", "2", "videoencodeInputTimingStandard",
         "SetInputTimingStd 2"},
        {"inputselectionActiveVideoChromaFormat", ".0", "1", "videoencodeInputChromaFormat",
         "SetInputChromaFormat 1"},
        {"inputselectionActiveVideoColorDepth", ".0", "3", "videoencodeInputColorDepth", "SetInputColorDepth 3"},
        {"hdmiinputVideoColorimetry", ".1", "4", "", "SetInputColorimetery 4"},
        // No input: published, not handed on.
        {"inputselectionActiveVideoFormat", ".0", "0", "videoencodeInputFormat", ""},
        {"inputselectionActiveVideoColorDepth", ".0", "0", "videoencodeInputColorDepth", ""},
        {"hdmiinputVideoColorimetry", ".1", "0", "", ""},
    };
    // The rows share one controller and build on each other: the closing zeros follow real values,
    // so they show that losing the input overwrites the published value while the encoders keep
    // their last setting and get no commit.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + "=" + c.value);
        Clear();
        server->Set(c.label, COid(c.inst), c.value);
        schedule.RunDue();
        for (unsigned i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            if (*c.published) {
                EXPECT_EQ(server->Read(std::string(c.published) + "." + std::to_string(i + 1)), c.value);
            }
            if (*c.call)
                EXPECT_EQ(encoders[i]->Calls(), (std::vector<std::string>{c.call, "CommitConfig"}));
            else
                EXPECT_TRUE(encoders[i]->Calls().empty());
        }
    }
}

TEST_F(Encoding, TwoEventsBeforeTheScheduleRunsCommitOnce)
{
    MakeUnit(2);
    Build();
    schedule.RunDue();
    Clear();
    // Each bitrate is handed to the encoder during its own transaction, in order. Only the commit
    // waits for the schedule, and the second event finds one already pending.
    ASSERT_TRUE(server->Txn({COp("videoencodeBitrate", COid(1), "20")}).IsSuccess());
    ASSERT_TRUE(server->Txn({COp("videoencodeBitrate", COid(1), "30")}).IsSuccess());
    schedule.RunDue();
    EXPECT_EQ(encoders[0]->Calls(), (std::vector<std::string>{"SetBitrate 20", "SetBitrate 30", "CommitConfig"}));
    EXPECT_EQ(Commits(1), 0u);
    // Event 7 with nothing changed commits nothing.
    Clear();
    // The commit before this used up the pending change, so an event alone has nothing to apply.
    controller->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
    schedule.RunDue();
    EXPECT_EQ(Commits(0), 0u);
}

TEST_F(Encoding, StatusOfBothEncodersEvery2000Ms)
{
    MakeUnit(2, {{"videoencodeChromaFormat", "3"}, {"videoencodeColorMode", "2"}, {"videoencodeColorDepth", "2"},
                 {"videoencodeBitrateMode", "6"}, {"videoencodeTicoBpp", "7"}});
    // The controller's own encoders are used here, so the variables below come from real settings
    // and register values.
    Build(false);
    schedule.RunDue();
    server->Engine().Flush();
    EXPECT_EQ(server->Read("videoencodeOutputProfile.1"), "High444.12");
    EXPECT_EQ(server->Read("videoencodeOutputLevel.1"), "4k-2");
    EXPECT_EQ(server->Read("videoencodeOutputSublevel.1"), "Sublev4bpp");
    EXPECT_EQ(server->Read("videoencodeOutputChromaFormat.1"), "3");
    // Profile, level and sublevel are reported for the first instance, the JPEG XS encoder; the
    // second leaves them empty although it was given the same settings.
    for (const char* label : {"videoencodeOutputProfile", "videoencodeOutputLevel", "videoencodeOutputSublevel"})
        EXPECT_EQ(server->Read(std::string(label) + ".2"), "") << label;
    // The status is 2 while no output rate is seen. For the first instance it turns to 1 below, in
    // the same pass that reads a rate.
    EXPECT_EQ(server->Read("videoencodeStatus.1"), "2");
    EXPECT_EQ(server->Read("videoencodeStatus.2"), "2");
    // The JPEG XS core's output rate, seen at the next pass, 2000 ms on.
    regs.Preset(ENC_OUTPUT_RATE, 10000);
    // The first pass ran at time 0, so at 1900 ms the new register value is not yet visible. The
    // 100 ms after that reach the next pass, which publishes 10000 x 64 = 640000.
    Run(1900);
    EXPECT_EQ(server->Read("videoencodeOutBitrateStatus.1"), "0");
    Run(100);
    EXPECT_EQ(server->Read("videoencodeOutBitrateStatus.1"), "640000");
    EXPECT_EQ(server->Read("videoencodeStatus.1"), "1");
    regs.Preset(ENC_OUTPUT_RATE, 20000);
    Run(2000);
    EXPECT_EQ(server->Read("videoencodeOutBitrateStatus.1"), "1280000");
    // A commit restarts the status cycle at once.
    regs.ClearLog();
    // The clock stands still from here on, so the 30000 x 64 = 1920000 read below can only come
    // from a pass started by the commit.
    regs.Preset(ENC_OUTPUT_RATE, 30000);
    ASSERT_TRUE(server->Txn({COp("videoencodeTicoBpp", COid(1), "5")}).IsSuccess());
    schedule.RunDue();
    server->Engine().Flush();
    EXPECT_EQ(regs.WritesTo(ENC_RESET1), (std::vector<unsigned>{0, 1, 0})) << "one commit";
    EXPECT_EQ(server->Read("videoencodeOutBitrateStatus.1"), "1920000");
}

TEST_F(Encoding, LargeMovesOfTheJpegXsOutputBitrateAreReported)
{
    MakeUnit(2);
    Build();
    std::vector<std::tuple<std::string, std::string, std::string>> reports;
    // The functor keeps a pointer to this local object, while the controller lives on until
    // TearDown(). The subscription therefore has to end inside the test.
    struct Subscriber {
        std::vector<std::tuple<std::string, std::string, std::string>>* reports;
        void Report(const std::string& label, const std::string& inst, const std::string& value)
        {
            reports->emplace_back(label, inst, value);
        }
    } subscriber{&reports};
    const EncoderController::UpdateVarsFunctor functor(&subscriber, &Subscriber::Report);
    EXPECT_EQ(controller->SubscribeUpdateVars(functor), 1);
    schedule.RunDue();
    // A report needs a move of at least 1000000 from the last value reported, in either direction,
    // starting from 0. So 999999 is silent and 1000000 is reported, though it is just 1 above the
    // pass before. From 1000000 the value 1999999 is 999999 away and silent, as is 4000001 from
    // 5000000. The drop to 0 is reported once and not repeated.
    const struct {
        uint32_t bitrate;
        const char* reported; // nullptr for none
    } cases[] = {{999999, nullptr}, {1000000, "1000000"}, {1999999, nullptr}, {5000000, "5000000"},
                 {4000001, nullptr}, {0, "0"}, {0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitrate);
        reports.clear();
        encoders[0]->status.outBitrate = c.bitrate;
        // The second encoder stays at a rate that would qualify by itself, which shows that its
        // moves are left out of the reports.
        encoders[1]->status.outBitrate = 9000000; // never reported
        Run(2000);
        if (c.reported)
            EXPECT_EQ(reports, (std::vector<std::tuple<std::string, std::string, std::string>>{
                                   {"videoencodeOutBitrateStatus", ".1", c.reported}}));
        else
            EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(controller->UnsubscribeUpdateVars(functor), 0);
    reports.clear();
    // The last value reported was 0, so 7000000 would be reported if the subscription still stood.
    encoders[0]->status.outBitrate = 7000000;
    Run(2000);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Encoding, TheGopRestartReachesTheAvcHevcEncoder)
{
    TestSupport::LogCapture log("qrl.EncoderController");
    MakeUnit(2);
    // With the controller's own encoders the second one is the type the restart expects, and
    // nothing is logged.
    Build(false);
    schedule.RunDue();
    controller->RestartVcuStreamGop();
    schedule.RunDue();
    EXPECT_EQ(log.Count("expect VcuEncoder"), 0u);

    // The same call with recorders in place: the second encoder is now another type, so the
    // restart logs it and returns without harm. The log is not cleared in between, and the first
    // half left the count at 0.
    MakeUnit(2);
    Build();
    controller->RestartVcuStreamGop();
    EXPECT_EQ(log.Count("expect VcuEncoder"), 1u);
}

TEST_F(Encoding, OutsideTheTransmitterNothingIsBuiltOrFollowed)
{
    TestSupport::LogCapture log("qrl.EncoderController");
    // Mode 2, used by the other tests, is the transmitter. In modes 0 and 1 the constructor asks
    // for no encoder, schedules nothing and follows no variable, so the input's format is not
    // relayed.
    for (unsigned mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        log.Clear();
        MakeUnit(mode);
        Build();
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(schedule.Pending(), 0u);
        EXPECT_EQ(server->Read("videoencodeStatus.1"), "");
        server->Set("inputselectionActiveVideoFormat", COid(0), "60");
        EXPECT_EQ(server->Read("videoencodeInputFormat.1"), "");
        // An operation handed in anyway names no encoder.
        TRM::COpS op(COp("videoencodeBitrate", COid(1), "5"));
        TRM::CTxnS txn("test");
        controller->ExecuteOp(op, txn, server->Engine());
        EXPECT_EQ(log.Count("inst index 0 should be less than 0"), 1u);
        // Event 7 and the GOP restart have to cope with having no encoders, and neither may put
        // work on the schedule.
        controller->HandleTrmEvent(TRM::ITrmHandler::TRM_EVENT_TXN_COMMITTED);
        controller->RestartVcuStreamGop();
        EXPECT_EQ(schedule.Pending(), 0u);
    }
}

TEST_F(Encoding, NothingRunsOrArrivesAfterTheDestructor)
{
    MakeUnit(2);
    Build(false);
    schedule.RunDue();
    // At this point the schedule holds a commit as well as the next status pass, and the
    // destructor must withdraw both.
    ASSERT_TRUE(server->Txn({COp("videoencodeBitrate", COid(1), "20")}).IsSuccess()); // a commit pending
    controller.reset();
    // The variables the controller followed and an operation of its group change after its end. A
    // subscription or handler left behind would call into the destroyed object here.
    server->Set("inputselectionActiveVideoFormat", COid(0), "60");
    server->Set("hdmiinputVideoColorimetry", COid(1), "3");
    server->Txn({COp("videoencodeBitrate", COid(2), "20")});
    // Five status periods pass at once, so a job still registered would be due and counted by
    // RunDue().
    clock.Advance(10000);
    EXPECT_EQ(schedule.RunDue(), 0u);
    EXPECT_EQ(schedule.Pending(), 0u);
}

} // namespace
