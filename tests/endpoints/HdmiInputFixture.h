#pragma once
// The HDMI / USB-C input in process: a framework server of the unit mode,
// the simulated board's receiver bridge (status registers, InfoFrames,
// hot-plug registers and reset line set by the test), the MIPI and digital
// audio blocks over a register model of the test, and the shared schedule
// on a manual clock that the test moves in 100 ms steps.

#include "endpoints/HdmiInputSource.h"
#include "hal/DigitalAudioHal.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/MipiControlHal.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/SysfsGpio.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace EndpointsTest {

// The board below the server's system root.
struct HdmiInputBoard {
    HdmiInputBoard() { devices.ConnectResetLines(sysfs); }

    SimBoard::SysfsGpio sysfs;
    SimBoard::BoardDevices devices;
    SimBoard::Lt8668sxModel& chip = devices.Lt8668sx();
    I2cCommunicator bus0{"/dev/i2c-0"};
    I2cCommunicator bus1{"/dev/i2c-1"};
    GpioController gpio;
    TestSupport::RegisterModel regs;
};

class HdmiInputFixture : public ::testing::Test {
protected:
    static constexpr uint8_t CONTROL = 0xE0;
    static constexpr unsigned MIPI_RX_ENABLE = 0x901ac;
    static constexpr unsigned AUDIO_RX_ENABLE = 0x90688;
    static constexpr unsigned MIPI_RX_PATH_SELECT = 0x906c4;
    static constexpr unsigned MIPI_PATH_CONTROL = 0x90198;
    static constexpr unsigned MIPI_PORT0_FORMAT = 0x90180;
    static constexpr unsigned MIPI_PORT1_FORMAT = 0x90184;
    static constexpr unsigned PCM_RATE = 0x906b4;

    // The server with the settings' groups (values as their owners would
    // write them) and the board; the input is built by Build.
    void MakeUnit(unsigned unitMode, const std::string& outputState = "1", const std::string& decodeTestMode = "2")
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", TRM::COid(0));
        server->Group("Output", TRM::COid(0), {{"outputState", outputState}});
        server->Group("TestModeDecode", TRM::COid(1), {{"testmodedecodeEnable", decodeTestMode}});
        board.reset(new HdmiInputBoard);
        bridge.reset(new Lt8668sxControlHal(board->bus1, board->gpio));
        transmitter.reset(new Lt86121exControlHal(board->bus0, board->gpio));
        mipi.reset(new MipiControlHal(board->regs, board->gpio, *bridge));
        audio.reset(new DigitalAudioHal(board->regs, *transmitter));
    }
    // The input, told the active source as the input controller publishes
    // it; the first commit runs at once.
    void Build(unsigned inputType)
    {
        input.reset(new HdmiInputSource(server->Server(), TRM::COid(1), schedule, *bridge, *mipi, *audio));
        if (inputType != 0)
            Event("inputselectionActiveSrc", "0", std::to_string(inputType));
        schedule.RunDue();
    }
    void TearDown() override
    {
        input.reset();
        audio.reset();
        mipi.reset();
        transmitter.reset();
        bridge.reset();
        board.reset();
        server.reset();
    }

    // A followed change as the engine hands it over.
    void Event(const std::string& label, const std::string& oldVal, const std::string& newVal)
    {
        input->HandleEvent(label, TRM::COid(0), oldVal, newVal, TRM::CParam());
    }
    // Moves the clock in 100 ms steps, running what is due after each.
    void Advance(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 100) {
            clock.Advance(100);
            ++now;
            schedule.RunDue();
        }
    }
    uint64_t NowMs() const { return now * 100; }

    // The bridge's status registers of a source (page 0xE0); an empty map
    // leaves the video out (no active size).
    void SetSource(const std::map<uint8_t, uint8_t>& registers)
    {
        for (uint8_t reg = 0x85; reg <= 0xA2; ++reg)
            board->chip.Set(CONTROL, reg, 0);
        for (const auto& r : registers)
            board->chip.Set(CONTROL, r.first, r.second);
    }
    // 1920x1080 at 60 Hz (148.5 MHz over 2200 x 1125), 4:2:2, 10 bit; two
    // channels of PCM at 48 kHz, 16 bit.
    static std::map<uint8_t, uint8_t> Source1080p60()
    {
        return {{0x8C, 0x07}, {0x8D, 0x80}, {0x8E, 0x04}, {0x8F, 0x38}, {0x85, 0x02}, {0x86, 0x43},
                {0x87, 0xD4}, {0x88, 0x08}, {0x89, 0x98}, {0x8A, 0x04}, {0x8B, 0x65}, {0xA1, 2},
                {0xA2, 1},    {0x94, 0},    {0x9A, 0x01}, {0x9B, 0x0D}, {0x9D, 0x00}};
    }
    // An AVI InfoFrame whose colorimetry C1C0 is c (1 SMPTE 170, 2 BT.709).
    void SetAviColorimetry(unsigned c)
    {
        std::vector<uint8_t> avi(18, 0);
        avi[0] = 0x82;
        avi[5] = static_cast<uint8_t>(c << 6);
        board->chip.SetInfoFrame(0x82, avi);
    }
    size_t Reads(uint8_t reg) const { return board->chip.ReadCount(CONTROL, reg); }
    std::vector<unsigned> WritesTo(unsigned offset) const { return board->regs.WritesTo(offset); }
    std::string Read(const std::string& path) { return server->Read(path); }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    uint64_t now = 0; // steps of 100 ms
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<HdmiInputBoard> board;
    std::unique_ptr<Lt8668sxControlHal> bridge;
    std::unique_ptr<Lt86121exControlHal> transmitter;
    std::unique_ptr<MipiControlHal> mipi;
    std::unique_ptr<DigitalAudioHal> audio;
    std::unique_ptr<HdmiInputSource> input;
};

} // namespace EndpointsTest
