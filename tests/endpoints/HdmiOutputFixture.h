#pragma once
// The HDMI output in process, as the output controller will build it: a
// framework server of the unit mode with the groups the output follows, the
// simulated board's HDMI chips (models on the I2C buses, reset lines on
// sysfs GPIO), the MIPI block and the output's own registers on the
// process's simulated FPGA window with the hot-plug counter model attached,
// and the shared schedule on a manual clock.

#include "endpoints/HdmiOutput.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/Lt86121exControlHal.h"
#include "hal/Lt8668sxControlHal.h"
#include "hal/Lt9611uxcControlHal.h"
#include "hal/MipiControlHal.h"
#include "i2c/I2cCommunicator.h"
#include "simboard/BoardDevices.h"
#include "simboard/OutputHotPlugModel.h"
#include "simboard/SysfsGpio.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "LogCapture.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace EndpointsTest {

class HdmiOutputFixture : public ::testing::Test {
protected:
    using Values = std::vector<std::pair<const char*, std::string>>;

    HdmiOutputFixture() : window(TestSupport::SimFpgaWindow()), hotPlug(TestSupport::SimFpgaWindowModel())
    {
        TestSupport::SimFpgaWindowModel().Preset(SimBoard::OutputHotPlugModel::COUNT, 0);
        log4cpp::Category::getInstance("qrl.HdmiOutput.1").setPriority(log4cpp::Priority::DEBUG);
    }
    ~HdmiOutputFixture() override
    {
        output.reset();
        log4cpp::Category::getInstance("qrl.HdmiOutput.1").setPriority(log4cpp::Priority::NOTSET);
    }

    // The unit with the groups of the output's neighbours and their values
    // (all on ".0" or ".1" as the label's group has them), its board, then
    // the output; the chips' and the window's journals start after the
    // output's construction (its first commit has not run yet).
    void Build(unsigned unitMode, const Values& values = {})
    {
        TearDown();
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", TRM::COid(0));
        server->Group("Output", TRM::COid(0));
        server->Group("TestModeDecode", TRM::COid(1));
        server->Group("VideoDecode", TRM::COid(1));
        server->Group("HdmiInput", TRM::COid(1));
        server->Group("HdmiOutput", TRM::COid(1));
        sysfs.reset(new SimBoard::SysfsGpio);
        devices.reset(new SimBoard::BoardDevices);
        devices->ConnectResetLines(*sysfs);
        bus0.reset(new I2cCommunicator("/dev/i2c-0"));
        bus1.reset(new I2cCommunicator("/dev/i2c-1"));
        gpio.reset(new GpioController);
        receiver.reset(new Lt8668sxControlHal(*bus1, *gpio));
        lt9611uxc.reset(new Lt9611uxcControlHal(*bus0, *gpio));
        lt86121ex.reset(new Lt86121exControlHal(*bus0, *gpio));
        mipi.reset(new MipiControlHal(window, *gpio, *receiver));
        Rebuild(values);
    }
    // A new output on the same unit and board (the chips are slow to make),
    // after the values are written.
    void Rebuild(const Values& values = {})
    {
        output.reset();
        for (const auto& v : values)
            Set(v.first, v.second);
        output.reset(new HdmiOutput(server->Server(), TRM::COid(1), schedule, *mipi, *lt9611uxc, *lt86121ex));
        server->Engine().Flush();
        ClearJournals();
        log.Clear();
    }
    void TearDown() override
    {
        output.reset();
        mipi.reset();
        lt86121ex.reset();
        lt9611uxc.reset();
        receiver.reset();
        gpio.reset();
        bus1.reset();
        bus0.reset();
        devices.reset();
        sysfs.reset();
        server.reset();
    }

    // A variable of another owner (or the output's own), written as its
    // owner writes it; the followers are told before it returns.
    void Set(const std::string& label, const std::string& value)
    {
        const bool own = label.compare(0, 10, "hdmioutput") == 0 || label.compare(0, 8, "testmode") == 0 ||
                         label.compare(0, 11, "videodecode") == 0 || label.compare(0, 9, "hdmiinput") == 0;
        server->Set(label, TRM::COid(own ? 1 : 0), value);
    }
    // A followed change as the engine hands it over, on this thread.
    void Event(const std::string& label, const std::string& value)
    {
        output->HandleEvent(label, TRM::COid(1), "", value, TRM::CParam());
    }
    std::string Read(const std::string& path) { return server->Read(path); }

    // Runs what is due now, then moves the clock on by ms and runs again.
    void Run(uint64_t ms = 0)
    {
        schedule.RunDue();
        if (ms) {
            clock.Advance(ms);
            schedule.RunDue();
        }
        server->Engine().Flush();
    }

    void ClearJournals()
    {
        TestSupport::SimFpgaWindowModel().ClearJournal();
        sysfs->ClearJournal();
        m_Commands = devices->Lt86121ex().Commands().size();
        m_CecFrames = devices->Lt9611uxc().CecFrames().size();
        m_Timings = devices->Lt9611uxc().TimingsTaken().size();
        devices->Lt9611uxc().ClearJournal();
    }
    // What the chips took since the journals were cleared.
    std::vector<std::vector<uint8_t>> Commands(char code) const
    {
        std::vector<std::vector<uint8_t>> found;
        const auto all = devices->Lt86121ex().Commands();
        for (size_t i = m_Commands; i < all.size(); ++i)
            if (all[i][2] == static_cast<uint8_t>(code))
                found.push_back(all[i]);
        return found;
    }
    std::vector<std::vector<uint8_t>> CecFrames() const
    {
        const auto all = devices->Lt9611uxc().CecFrames();
        return {all.begin() + static_cast<long>(m_CecFrames), all.end()};
    }
    std::vector<std::vector<uint8_t>> Timings() const
    {
        const auto all = devices->Lt9611uxc().TimingsTaken();
        return {all.begin() + static_cast<long>(m_Timings), all.end()};
    }
    // The LT9611UXC's YUV 4:4:4 packing register (page 0xB0, 0x2B) as written.
    std::vector<uint8_t> Packing() const { return devices->Lt9611uxc().WrittenValues(0xB0, 0x2B); }
    std::vector<unsigned> FpgaWrites(unsigned offset) const
    {
        return TestSupport::SimFpgaWindowModel().WritesTo(offset);
    }
    // The levels a reset line was driven to ("0"/"1").
    std::string Levels(unsigned gpio) const
    {
        std::string levels;
        for (const auto& w : sysfs->Journal())
            if (w.gpio == gpio && w.attribute == "value")
                levels += w.text;
        return levels;
    }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    FpgaMemAdapter& window;
    SimBoard::OutputHotPlugModel hotPlug;
    TestSupport::LogCapture log{"qrl.HdmiOutput.1", true};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<SimBoard::SysfsGpio> sysfs;
    std::unique_ptr<SimBoard::BoardDevices> devices;
    std::unique_ptr<I2cCommunicator> bus0;
    std::unique_ptr<I2cCommunicator> bus1;
    std::unique_ptr<GpioController> gpio;
    std::unique_ptr<Lt8668sxControlHal> receiver;
    std::unique_ptr<Lt9611uxcControlHal> lt9611uxc;
    std::unique_ptr<Lt86121exControlHal> lt86121ex;
    std::unique_ptr<MipiControlHal> mipi;
    std::unique_ptr<HdmiOutput> output;

private:
    size_t m_Commands = 0;
    size_t m_CecFrames = 0;
    size_t m_Timings = 0;
};

} // namespace EndpointsTest
