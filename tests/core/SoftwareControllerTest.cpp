// The media composition root: what it builds in each unit mode and that
// its controllers leave nothing behind.

#include "core/SoftwareController.h"
#include "hal/AnalogAudioHal.h"
#include "hal/ClockRecoveryHal.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/St20227FpgaHal.h"
#include "hal/VideoInputFpgaHal.h"

#include "HdmiChain.h"
#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include "zq/Clock.h"
#include "zq/Schedule.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using TRM::COid;
using TRM::COp;

// The blocks and chips the software controller is built over.
struct Hardware {
    FpgaMemAdapter& window = TestSupport::SimFpgaWindow();
    IpmxFpgaHal ipmx{window};
    IpFpgaHal ip{window};
    St20227FpgaHal st20227{window};
    VideoInputFpgaHal videoInput{window};
    ClockRecoveryHal clockRecovery{window, videoInput};
    TestSupport::HdmiChain board;
    DigitalAudioHal digitalAudio{window, board.lt86121ex};
    AnalogAudioHal analogAudio{window, board.gpio};
    DanteAudioHal danteAudio{window};
};

TEST(SoftwareController, BuildsTheControllersOfEachUnitModeAndTearsThemDown)
{
    const struct {
        unsigned unitMode;
        const char* testModeEnable; // of the group built, "" for none
    } cases[] = {{1, "testmodedecodeEnable"}, {2, "testmodeencodeEnable"}, {0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unitMode);
        ZQ::CManualClock clock;
        ZQ::CSchedule schedule(&clock);
        CoreTest::UnitServer server(c.unitMode);
        server.Group("InputSelection", COid(0));
        Hardware hw;
        TestSupport::HdmiChain& board = hw.board;
        {
            SoftwareController software(server.Server(), schedule, hw.ipmx, hw.ip, hw.st20227, hw.clockRecovery,
                                        board.receiver, board.mipi, board.lt9611uxc, board.lt86121ex,
                                        hw.digitalAudio, hw.analogAudio, hw.danteAudio, hw.videoInput);
            EXPECT_EQ(software.GetUnitMode(), static_cast<UnitMode_e>(c.unitMode));
            if (c.unitMode == 1) {
                // No test sink exists: a flow is recorded, never joined.
                TestSupport::LogCapture log("qrl.SoftwareController");
                software.UpdateFlow(7, INPUT_TYPE_TEST_GENERATOR, 0, OUTPUT_TYPE_SOFTWARE_TEST, 0);
                EXPECT_EQ(log.Count("UpdateFlow()"), 1u);
                EXPECT_EQ(log.Count("Could not get FlowReceiver from output to subscribe."), 1u);
                software.UpdateFlow(7, INPUT_TYPE_HDMI, 0, OUTPUT_TYPE_SOFTWARE_TEST, 1);
                EXPECT_EQ(log.Count("Could not get FlowReceiver from output to unsubscribe."), 1u);
                EXPECT_EQ(log.Count("Could not get FlowReceiver from output to subscribe."), 2u);
            }
            EXPECT_EQ(server.Read("statusmonitorState.0"), "0");
            EXPECT_EQ(server.Read("testmodeencodeEnable.1"), c.unitMode == 2 ? "2" : "");
            EXPECT_EQ(server.Read("testmodedecodeEnable.1"), c.unitMode == 1 ? "2" : "");
            EXPECT_EQ(server.Read("edidUpdateFlag.1"), "0") << "the EDID library in every mode";
            EXPECT_EQ(server.Read("clockrecoveryMaxDiff.1"), c.unitMode == 1 ? "6291456" : "")
                << "the clock recovery on a receiver only";
            // The audio controller's groups: the IPMX audio side of the unit mode.
            EXPECT_EQ(server.Read("analogaudioDirection.1"), "2");
            EXPECT_EQ(server.Read("st2110outputaudioVolumeControl.1"), c.unitMode == 2 ? "100" : "");
            EXPECT_EQ(server.Read("st2110inputaudioSampleRate.1"), c.unitMode == 1 ? "3" : "");
            // The decoder group on a receiver, the encoder groups on a
            // transmitter, with the forwards to the encoder controller.
            EXPECT_EQ(server.Read("videodecodeStatus.1"), c.unitMode == 1 ? "0" : "");
            schedule.RunDue();
            EXPECT_EQ(server.Read("videoencodeStatus.1"), c.unitMode == 2 ? "2" : "");
            EXPECT_EQ(server.Read("videoencodeStatus.2"), c.unitMode == 2 ? "2" : "");
            struct Node {
                void Update(const std::string&, const std::string&, const std::string&) {}
            } node;
            const EncoderController::UpdateVarsFunctor update(&node, &Node::Update);
            EXPECT_EQ(software.SubscribeUpdateVars(update), c.unitMode == 2 ? 1 : 0);
            EXPECT_EQ(software.UnsubscribeUpdateVars(update), 0);
            software.RestartEncoderStreamGop();
        }
        // Nothing of them runs or is called afterwards.
        if (*c.testModeEnable) {
            EXPECT_TRUE(server.Txn({COp(c.testModeEnable, COid(1), "1")}));
        }
        EXPECT_TRUE(server.Txn({COp("statusmonitorState", COid(0), "1")}));
        server.Txn({COp("analogaudioOutputVolumeControl", COid(1), "7")});
        server.Set("inputselectionAudioSource", COid(0), "2");
        clock.Advance(10000);
        EXPECT_EQ(schedule.RunDue(), 0u);
    }
}

// On a receiver the RTCP controller's receive passes drive the clock
// recovery: the RTCP video clock the FPGA measures reaches its statistics.
TEST(SoftwareController, AReceiversRtcpPassesReachTheClockRecovery)
{
    constexpr unsigned RTCP_VIDEO_CLOCK = 0x920f4, RTCP_VIDEO_CLOCK_VALID = 0x920f8, RX_ACTIVITY = 0x92094;
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule(&clock);
    CoreTest::UnitServer server(1);
    server.Group("InputSelection", COid(0));
    Hardware hw;
    TestSupport::HdmiChain& board = hw.board;
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    {
        std::lock_guard<SimBoard::FpgaWindowModel> g(model);
        model.Preset(RTCP_VIDEO_CLOCK, 4 * 37125000u);
        model.Preset(RTCP_VIDEO_CLOCK_VALID, 1);
        model.Preset(RX_ACTIVITY, 20);
    }
    {
        SoftwareController software(server.Server(), schedule, hw.ipmx, hw.ip, hw.st20227, hw.clockRecovery,
                                    board.receiver, board.mipi, board.lt9611uxc, board.lt86121ex, hw.digitalAudio,
                                    hw.analogAudio, hw.danteAudio, hw.videoInput);
        ASSERT_TRUE(server.Txn({COp("inputselectionPrimary", COid(0), "3")}));
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] {
                schedule.RunDue();
                server.Engine().Flush();
                clock.Advance(100);
                return server.Read("clockrecoveryCurrentRtcpClock.1") == "37125000";
            },
            30000));
    }
    {
        std::lock_guard<SimBoard::FpgaWindowModel> g(model);
        model.Preset(RTCP_VIDEO_CLOCK_VALID, 0);
        model.Preset(RX_ACTIVITY, 0);
    }
    clock.Advance(10000);
    EXPECT_EQ(schedule.RunDue(), 0u) << "nothing runs after the controllers went";
}

// The Dante receive filter (239.255.0.0, port 4321) is on the stored Dante
// port from the first start on, although the Dante receive component is
// built before the audio controller makes the group that stores it.
TEST(SoftwareController, TheDanteFilterIsOnTheStoredDantePortFromTheStart)
{
    constexpr unsigned RX_NIC = 0x90310, RX_STROBE = 0x90340, RX_WORD1 = 0x90348, RX_ADDRESS = 0x90350,
                       RX_PORT = 0x90354;
    SimBoard::FpgaWindowModel& model = TestSupport::SimFpgaWindowModel();
    for (unsigned unitMode : {1u, 2u}) {
        SCOPED_TRACE(unitMode);
        ZQ::CManualClock clock;
        ZQ::CSchedule schedule(&clock);
        CoreTest::UnitServer server(unitMode);
        server.Root().Write("/var/config/save/DanteDevice.1", R"({"dantedeviceNic": "2"})");
        server.Group("InputSelection", COid(0));
        Hardware hw;
        TestSupport::HdmiChain& board = hw.board;
        // The Dante entry of each NIC as the FPGA latches it: enabled or not.
        std::map<unsigned, bool> dante;
        model.OnWrite(RX_STROBE, [&](unsigned value) {
            if (value == 1 && model.Peek(RX_ADDRESS) == 0xefff && model.Peek(RX_PORT) == 4321)
                dante[model.Peek(RX_NIC)] = (model.Peek(RX_WORD1) >> 31) != 0;
        });
        {
            SoftwareController software(server.Server(), schedule, hw.ipmx, hw.ip, hw.st20227, hw.clockRecovery,
                                        board.receiver, board.mipi, board.lt9611uxc, board.lt86121ex,
                                        hw.digitalAudio, hw.analogAudio, hw.danteAudio, hw.videoInput);
            schedule.RunDue();
            server.Engine().Flush();
            EXPECT_EQ(dante, (std::map<unsigned, bool>{{1, true}})) << "eth1 only";

            ASSERT_TRUE(server.Txn({COp("dantedeviceNic", COid(1), "3")}));
            schedule.RunDue();
            EXPECT_EQ(dante, (std::map<unsigned, bool>{{1, false}, {2, true}})) << "moved to eth2 at once";
        }
        model.OnWrite(RX_STROBE, nullptr);
    }
}

// On a transmitter the HDMI output's chip reset re-sends the audio set-up:
// the audio controller's digital configuration reaches the freshly reset
// transmitter once per switch-on.
TEST(SoftwareController, ATransmitterResendsTheAudioSetUpAfterTheHdmiChipsAreSwitchedOn)
{
    for (unsigned unitMode : {2u, 1u}) {
        SCOPED_TRACE(unitMode);
        ZQ::CManualClock clock;
        ZQ::CSchedule schedule(&clock);
        CoreTest::UnitServer server(unitMode);
        server.Group("InputSelection", COid(0));
        Hardware hw;
        TestSupport::HdmiChain& board = hw.board;
        SoftwareController software(server.Server(), schedule, hw.ipmx, hw.ip, hw.st20227, hw.clockRecovery,
                                    board.receiver, board.mipi, board.lt9611uxc, board.lt86121ex, hw.digitalAudio,
                                    hw.analogAudio, hw.danteAudio, hw.videoInput);
        auto settle = [&] {
            for (int i = 0; i < 4; ++i) {
                schedule.RunDue();
                server.Engine().Flush();
                clock.Advance(250);
            }
            schedule.RunDue();
        };
        // The audio mode commands the transmitter took.
        auto audioModes = [&] {
            size_t n = 0;
            for (const auto& frame : board.devices.Lt86121ex().Commands())
                n += frame[2] == Lt86121exControlHal::LT86121EX_CMD_AUDIO_MODE;
            return n;
        };
        // Past the inputs' first status (the HDMI input's after 2000 ms),
        // which the audio controller follows too.
        for (int i = 0; i < 3; ++i)
            settle();
        const unsigned dsiRestarts = board.devices.Lt9611uxc().RestartCount();
        const unsigned txRestarts = board.devices.Lt86121ex().RestartCount();
        const size_t modes = audioModes();

        ASSERT_TRUE(server.Txn({COp("hdmioutputEnable", COid(1), "1")}));
        if (unitMode == 2) {
            EXPECT_TRUE(TestSupport::WaitFor(
                [&] {
                    settle();
                    return audioModes() > modes;
                },
                20000));
            settle();
            EXPECT_EQ(board.devices.Lt9611uxc().RestartCount(), dsiRestarts + 1);
            EXPECT_EQ(board.devices.Lt86121ex().RestartCount(), txRestarts + 1);
            EXPECT_EQ(audioModes(), modes + 1);
        } else {
            settle();
            // A receiver's output does not switch its chips on this setting.
            EXPECT_EQ(board.devices.Lt86121ex().RestartCount(), txRestarts);
            EXPECT_EQ(audioModes(), modes);
        }
    }
}

} // namespace
