#pragma once
// The whole stack as the server runs it, in this process: the facade on
// the simulated board's register window, the log file under a private
// system root, the stack thread and its timer started by the facade.

#include "PtpBoard.h"
#include "TempRoot.h"
#include "WaitFor.h"
#include "src/app/VelmoraInterface.h"
#include "src/app/ptp_task_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_main.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace PtpTest {

struct StackFixture : testing::Test {
    static constexpr uint8_t MAC0[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    static constexpr uint8_t MAC1[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
    static constexpr uint8_t IP0[4] = {192, 168, 10, 20};
    static constexpr uint8_t IP1[4] = {192, 168, 11, 21};

    TestSupport::TempRoot root;
    PtpBoard board;
    VelmoraInterface facade;
    bool opened = false;

    StackFixture()
    {
        root.Write("/var/log/ptp.log", "");
        facade.SetLogLevel(IVelmoraInterface::VELMORA_LOG_DEBUG);
        facade.PtpInit(RegisterCallbacks::Read, RegisterCallbacks::Write, RegisterCallbacks::BlockRead,
                       PtpBoard::TIMER_BASE, PtpBoard::MAC_BASE);
    }
    ~StackFixture() override
    {
        // Back to closed whatever state the test left.
        if (opened) {
            virivi_stop();
            virivi_close();
            facade.PtpClose();
        }
        ptp_set_log_fnc(nullptr);
        ptp_set_log_level(0);
    }

    int Open()
    {
        const int ret = facade.PtpOpen(nullptr, nullptr, nullptr, MAC0, IP0, MAC1, IP1, 0);
        opened = ret == 0;
        return ret;
    }

    // The port state, or -1 while the library is not open.
    static int PortState()
    {
        uint8_t state = 0;
        return virivi_get_ptp_state(&state) == 0 ? state : -1;
    }

    // Reads the stack's datasets as the API does, under sem_app.
    template <typename Fn>
    static auto Locked(Fn fn)
    {
        ptp_sys_get_sem_app();
        auto value = fn();
        ptp_sys_put_sem_app();
        return value;
    }

    std::string Log() const { return root.Read("/var/log/ptp.log"); }

    // Threads of this process.
    static int ThreadCount()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Threads:", 0) == 0)
                return std::stoi(line.substr(8));
        return -1;
    }
};

} // namespace PtpTest
