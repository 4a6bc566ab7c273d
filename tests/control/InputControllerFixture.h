#pragma once
// The input controller on an in-process engine and the simulated FPGA
// window (journal) under the switching and video-input registers; the input
// endpoints it builds run on the simulated board's receiver bridge and
// register models of the test. The shared schedule runs on a manual clock
// unless the test builds the controller on a schedule of its own.

#include "control/InputController.h"
#include "common/IpmxCommon.h"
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

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ControlTest {

using TRM::COid;
using TRM::COp;
using Values = std::initializer_list<std::pair<const char*, std::string>>;
using Words = std::vector<unsigned>;

constexpr unsigned SWITCH_REG = FpgaMemAdapter::VIDEO_SWITCH_REG;
const char* const SCALER = "VpssController";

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

class InputControllerFixture : public ::testing::Test {
protected:
    InputControllerFixture()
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
    void Build() { Build(schedule); }
    void Build(ZQ::CSchedule& on)
    {
        journal.ClearJournal();
        controller.reset(new InputController(server->Server(), on, board->ip, board->st20227, board->rx,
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

} // namespace ControlTest
