#pragma once
// A unit of either mode with the groups the output side follows and the
// simulated board under its endpoints: the HDMI chips on their I2C buses
// with reset lines on sysfs GPIO, the MIPI, IP, IPMX and Dante blocks on the
// process's simulated FPGA window, and the shared schedule on a manual
// clock. The controllers under test are built by the tests.

#include "hal/DanteAudioHal.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/IpFpgaHal.h"
#include "hal/IpmxFpgaHal.h"
#include "trm/DataEngine.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "HdmiChain.h"
#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ControlTest {

// (label, value text) pairs, written in order.
using Values = std::vector<std::pair<std::string, std::string>>;

// Every value the labels take, as "label=value", in the order the engine
// delivers them.
class Recorder : public TRM::IManagedEventSink {
public:
    Recorder(TRM::CServerDataEngine& engine, std::vector<std::string> labels)
        : m_Engine(engine), m_Labels(std::move(labels))
    {
        for (const auto& l : m_Labels)
            m_Engine.Subscribe(l, this, ".%");
    }
    ~Recorder() override
    {
        for (const auto& l : m_Labels)
            m_Engine.Unsubscribe(l, this, ".%");
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    void HandleEvent(const std::string& label, const TRM::COid&, const std::string&, const std::string& newVal,
                     const TRM::CParam&) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Values.push_back(label + "=" + newVal);
    }
    std::vector<std::string> Take()
    {
        m_Engine.Flush();
        std::lock_guard<std::mutex> g(m_Lock);
        std::vector<std::string> taken;
        taken.swap(m_Values);
        return taken;
    }

private:
    TRM::CServerDataEngine& m_Engine;
    const std::vector<std::string> m_Labels;
    std::mutex m_Lock;
    std::vector<std::string> m_Values;
};

class OutputFixture : public ::testing::Test {
protected:
    using Values = ControlTest::Values;

    ~OutputFixture() override { DropBoard(); }

    // The unit and, unless it exists, its board; the neighbours' groups made, then the values
    // written (on ".0" for the output and input-selection groups, ".1" for
    // the others).
    void MakeUnit(unsigned unitMode, const Values& values = {})
    {
        server.reset(new CoreTest::UnitServer(unitMode));
        server->Group("InputSelection", TRM::COid(0));
        server->Group("HdmiInput", TRM::COid(1));
        server->Group("TestModeDecode", TRM::COid(1));
        server->Group("VideoDecode", TRM::COid(1));
        server->Group("VideoWall", TRM::COid(1));
        Set(values);
        if (!board) // the board of the previous unit (its chips are slow to make)
            board.reset(new TestSupport::HdmiChain);
    }
    // The controllers under test go before this.
    void DropBoard()
    {
        board.reset();
        server.reset();
    }

    static bool OwnInstanceZero(const std::string& label)
    {
        return label.compare(0, 6, "output") == 0 || label.compare(0, 14, "inputselection") == 0 ||
               label == "inputSelectionActive";
    }
    // Values of other owners as they write them; the followers are told
    // before it returns.
    void Set(const Values& values)
    {
        for (const auto& v : values)
            server->Set(v.first, TRM::COid(OwnInstanceZero(v.first) ? 0 : 1), v.second);
    }
    std::string Read(const std::string& path) { return server->Read(path); }


    // Runs what is due now, then moves the clock on by ms and runs again;
    // each time until the tasks that the notifications of the runs posted
    // have run too.
    void Run(uint64_t ms = 0)
    {
        Drain();
        if (ms) {
            clock.Advance(ms);
            Drain();
        }
    }
    void Drain()
    {
        do
            server->Engine().Flush();
        while (schedule.RunDue() > 0);
    }

    FpgaMemAdapter& window = TestSupport::SimFpgaWindow();
    SimBoard::FpgaWindowModel& journal = TestSupport::SimFpgaWindowModel();
    IpFpgaHal ip{window};
    IpmxFpgaHal ipmx{window};
    DanteAudioHal dante{window};
    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<TestSupport::HdmiChain> board;
};

} // namespace ControlTest
