#pragma once
// The audio controller on a unit of a chosen mode: a framework server with
// the groups of the other owners the controller follows, the register model
// under the FPGA blocks, the HDMI transmitter class on the simulated board's
// chip model, and the Dante init script answered as the service would (a
// fixture may make the Dante components and answer with the service model
// instead). The
// shared schedule is driven by the test on a manual clock; the controller's
// private schedule runs on the same clock with its own thread.

#include "audio/AudioController.h"
#include "audio/DanteDep.h"
#include "gpio/GpioController.h"
#include "hal/AnalogAudioHal.h"
#include "hal/DanteAudioHal.h"
#include "hal/DigitalAudioHal.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/MemDevice.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "sys/CommandRunner.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace AudioTest {

using TRM::COid;
using TRM::COp;
using Values_t = std::initializer_list<std::pair<const char*, std::string>>;

// The hardware blocks over the register model, the Dante window on the
// simulated "/dev/mem" of the test's root; the HDMI transmitter class on
// its chip model (built after the reset lines are wired).
struct AudioBoard {
    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    const bool wired = (devices.ConnectResetLines(sysfs), true);
    I2cCommunicator bus0{"/dev/i2c-0"};
    GpioController gpio;
    Lt86121exControlHal transmitter{bus0, gpio};
    TestSupport::RegisterModel mem;
    const bool simulatedMemory = MemDevice::CreateSim();
    IpFpgaHal ip{mem};
    IpmxFpgaHal ipmx{mem};
    DigitalAudioHal digital{mem, transmitter};
    AnalogAudioHal analog{mem, gpio};
    DanteAudioHal dante{mem};
};

class AudioFixture : public ::testing::Test {
protected:
    // Makes the unit and the followed groups (values as their owners wrote
    // them before the start: Dante send off, outputs on), then the
    // controller, and runs its start-up passes.
    void Build(unsigned unitMode, Values_t values = {})
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        board.reset(new AudioBoard);
        server->Group("InputSelection", COid(0));
        server->Group("Output", COid(0), {{"outputState", "1"}});
        server->Group("HdmiInput", COid(1));
        server->Group("HdmiOutput", COid(1));
        MakeDanteGroups();
        server->Group(unitMode == 2 ? "AudioEncode" : "AudioDecode", COid(1));
        for (const auto& v : values)
            Set(v.first, v.second);
        server->Root().Write(DanteDep::CONFIG_FILE,
                             R"({"product": {"devicePrefix": "OLD"}, "network": {"interfaces": ["eth9"]}})");
        Sys::CommandRunner::ClearJournal();
        AnswerDanteScript();
        board->devices.Lt86121ex().ClearJournal();
        controller.reset(new AudioController(COid(1), server->Server(), schedule, board->ipmx, board->digital,
                                             board->analog, board->dante));
        // The start-up passes: reads, initialisation, the first commit.
        EXPECT_EQ(schedule.RunDue(), 3u);
        WaitDanteRuns(1);
    }
    // The groups of the Dante components, written as their owners would
    // (Dante send off); nobody owns them here.
    virtual void MakeDanteGroups()
    {
        server->Group("DanteAudioInput", COid(1));
        server->Group("DanteAudioOutput", COid(1), {{"danteaudiooutputEnable", "2"}});
    }
    // The Dante script, answered as the service would: it only runs or not.
    virtual void AnswerDanteScript()
    {
        Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, [this](const Sys::Argv& argv, std::string&) {
            const std::string command = argv.size() > 1 ? argv[1] : "";
            if (command == "check")
                return serviceRunning ? 0 : 1;
            serviceRunning = command == "start";
            return 0;
        });
    }
    void TearDown() override
    {
        controller.reset();
        board.reset();
        server.reset();
        Sys::CommandRunner::SetSimAnswer(DanteDep::SCRIPT, nullptr);
        Sys::CommandRunner::ClearJournal();
    }

    // "label" at its owner's instance (".0" for the unit-wide groups), as
    // the owner writes it; followers are told before it returns.
    static COid InstOf(const std::string& label)
    {
        return label.rfind("inputselection", 0) == 0 || label == "outputState" ? COid(0) : COid(1);
    }
    void Set(const std::string& label, const std::string& value) { server->Set(label, InstOf(label), value); }
    std::string Read(const std::string& label) { return server->Read(label + InstOf(label).OidStr()); }
    // A client's write of an owned setting.
    bool Write(const std::string& label, const std::string& value)
    {
        return server->Txn({COp(label, COid(1), value)}).IsSuccess();
    }

    // Runs what is due on the shared schedule. Without a move of the clock
    // only commits are due; each queues one Dante supervision run, which is
    // waited for unless the test moved the clock (status tasks queue none).
    size_t Run(bool onlyCommits = true)
    {
        ZQ::CSchedule& dante = controller->GetDanteSchedule();
        const uint64_t before = dante.Runs();
        const size_t ran = schedule.RunDue();
        if (onlyCommits)
            WaitDanteRuns(before + ran);
        return ran;
    }
    void WaitDanteRuns(uint64_t runs)
    {
        ZQ::CSchedule& dante = controller->GetDanteSchedule();
        EXPECT_TRUE(TestSupport::WaitFor([&] { return dante.Runs() >= runs; }, 10000));
    }
    // Moves the clock one idle period and waits for the supervision run it
    // makes due; false when none was due.
    bool IdlePeriod()
    {
        ZQ::CSchedule& dante = controller->GetDanteSchedule();
        const uint64_t before = dante.Runs();
        const bool armed = dante.Pending() != 0;
        clock.Advance(AudioController::DANTE_IDLE_PERIOD_MS);
        if (!armed)
            return false;
        dante.Wake();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dante.Runs() == before && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        return dante.Runs() != before;
    }

    // The Dante script's commands since the last call.
    static std::vector<std::string> DanteCommands()
    {
        std::vector<std::string> commands;
        for (const auto& argv : Sys::CommandRunner::Journal())
            if (argv.size() == 2 && argv[0] == DanteDep::SCRIPT)
                commands.push_back(argv[1]);
        Sys::CommandRunner::ClearJournal();
        return commands;
    }
    std::vector<unsigned> WritesTo(unsigned offset) const { return board->mem.WritesTo(offset); }
    unsigned Peek(unsigned offset) const { return board->mem.Peek(offset); }
    void ClearWrites() { board->mem.ClearLog(); }

    TestSupport::LogCapture log{"qrl.audioController", true};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::atomic<bool> serviceRunning{false};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<AudioBoard> board;
    std::unique_ptr<AudioController> controller;
};

} // namespace AudioTest
