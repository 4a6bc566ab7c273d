#pragma once
// The HDMI output in process, as the output controller will build it: a
// framework server of the unit mode with the groups the output follows, the
// simulated board's HDMI chips (models on the I2C buses, reset lines on
// sysfs GPIO), the MIPI block and the output's own registers on the
// process's simulated FPGA window with the hot-plug counter model attached,
// and the shared schedule on a manual clock.

#include "endpoints/HdmiOutput.h"
#include "hal/FpgaMemAdapter.h"
#include "simboard/OutputHotPlugModel.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "HdmiChain.h"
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
        chain.reset(new TestSupport::HdmiChain);
        Rebuild(values);
    }
    // A new output on the same unit and board (the chips are slow to make),
    // after the values are written.
    void Rebuild(const Values& values = {})
    {
        output.reset();
        for (const auto& v : values)
            Set(v.first, v.second);
        output.reset(new HdmiOutput(server->Server(), TRM::COid(1), schedule, chain->mipi, chain->lt9611uxc,
                                    chain->lt86121ex));
        server->Engine().Flush();
        ClearJournals();
        log.Clear();
    }
    void TearDown() override
    {
        output.reset();
        chain.reset();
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
        chain->sysfs.ClearJournal();
        m_Commands = chain->devices.Lt86121ex().Commands().size();
        m_CecFrames = chain->devices.Lt9611uxc().CecFrames().size();
        m_Timings = chain->devices.Lt9611uxc().TimingsTaken().size();
        chain->devices.Lt9611uxc().ClearJournal();
    }
    // What the chips took since the journals were cleared.
    std::vector<std::vector<uint8_t>> Commands(char code) const
    {
        std::vector<std::vector<uint8_t>> found;
        const auto all = chain->devices.Lt86121ex().Commands();
        for (size_t i = m_Commands; i < all.size(); ++i)
            if (all[i][2] == static_cast<uint8_t>(code))
                found.push_back(all[i]);
        return found;
    }
    std::vector<std::vector<uint8_t>> CecFrames() const
    {
        const auto all = chain->devices.Lt9611uxc().CecFrames();
        return {all.begin() + static_cast<long>(m_CecFrames), all.end()};
    }
    std::vector<std::vector<uint8_t>> Timings() const
    {
        const auto all = chain->devices.Lt9611uxc().TimingsTaken();
        return {all.begin() + static_cast<long>(m_Timings), all.end()};
    }
    // The LT9611UXC's YUV 4:4:4 packing register (page 0xB0, 0x2B) as written.
    std::vector<uint8_t> Packing() const { return chain->devices.Lt9611uxc().WrittenValues(0xB0, 0x2B); }
    std::vector<unsigned> FpgaWrites(unsigned offset) const
    {
        return TestSupport::SimFpgaWindowModel().WritesTo(offset);
    }
    // The levels a reset line was driven to ("0"/"1").
    std::string Levels(unsigned gpio) const
    {
        std::string levels;
        for (const auto& w : chain->sysfs.Journal())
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
    std::unique_ptr<TestSupport::HdmiChain> chain;
    std::unique_ptr<HdmiOutput> output;

private:
    size_t m_Commands = 0;
    size_t m_CecFrames = 0;
    size_t m_Timings = 0;
};

} // namespace EndpointsTest
