#pragma once
// The RTCP controller in process: a framework server of the unit mode, the
// IPMX block over a register model of its own with the RTCP mailboxes
// attached (so the transmit buffers and the receive buffers are the
// model's) and the shared schedule on a manual clock.

#include "endpoints/RtcpController.h"
#include "hal/IpmxFpgaHal.h"
#include "simboard/RtcpMailboxModel.h"
#include "zq/Clock.h"
#include "zq/Schedule.h"

#include "RegisterModel.h"
#include "UnitServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace EndpointsTest {

// A directory of the test's own, removed at the end.
struct TempDir {
    TempDir()
    {
        char name[] = "/tmp/rtcp-link-XXXXXX";
        const char* made = mkdtemp(name);
        path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code error;
        if (!path.empty())
            std::filesystem::remove_all(path, error);
    }
    std::string path;
};

class RtcpFixture : public ::testing::Test {
protected:
    // Builds the controller (the server first, when none is there).
    void Build(unsigned unitMode)
    {
        if (!server)
            server.reset(new CoreTest::UnitServer(unitMode));
        controller.reset(new RtcpController(server->Server(), schedule, ipmx));
    }
    void TearDown() override
    {
        controller.reset();
        server.reset();
    }
    // Sets a followed sender value as the engine would hand it over.
    void Event(const std::string& label, unsigned inst, const std::string& value)
    {
        controller->HandleEvent(label, TRM::COid(inst), "", value, TRM::CParam());
    }

    ZQ::CManualClock clock;
    ZQ::CSchedule schedule{&clock};
    TestSupport::RegisterModel regs;
    TempDir link; // the packets the mailbox passes to the other unit
    SimBoard::RtcpMailboxModel mailbox{regs.Model(), link.path};
    IpmxFpgaHal ipmx{regs};
    std::unique_ptr<CoreTest::UnitServer> server;
    std::unique_ptr<RtcpController> controller;
};

} // namespace EndpointsTest
