#pragma once
// The stack's timing hardware on the simulated board: the MAC time-stamp
// unit and the epoch counter with its media timers on one register window,
// handed to ll_api as PtpInit does. The epoch runs on a host clock the test
// moves by hand.

#include "RegisterCallbacks.h"
#include "simboard/PtpTimerModel.h"
#include "simboard/PtpTimestampModel.h"
#include "src/arch/velmora_ll_api.h"

#include <array>
#include <cstdint>

namespace PtpTest {

struct PtpBoard {
    static constexpr uint32_t TIMER_BASE = 0x90a00;
    static constexpr uint32_t MAC_BASE = 0x90400;
    static constexpr int64_t SECOND = 1000000000;

    TestSupport::RegisterModel mem;
    SimBoard::PtpTimestampModel mac{mem.Model(), MAC_BASE};
    int64_t host = 1700000000 * SECOND;
    SimBoard::PtpTimerModel timer{mem.Model(), TIMER_BASE, [this] { return host; }};
    RegisterCallbacks callbacks{mem};

    PtpBoard()
    {
        ll_api = velmora_ll_api{};
        ll_api.durvane[0].init(RegisterCallbacks::Read, RegisterCallbacks::Write, RegisterCallbacks::BlockRead,
                               MAC_BASE, 0);
        ll_api.ptp.init(RegisterCallbacks::Read, RegisterCallbacks::Write, TIMER_BASE);
    }
    ~PtpBoard()
    {
        ll_api = velmora_ll_api{};
    }

    using Fifo = SimBoard::PtpTimestampModel::Fifo;
    static constexpr std::array<uint8_t, 8> MASTER = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56};

    // A record of the unit, of the master's port 1 unless said otherwise.
    static SimBoard::PtpTimestampModel::Record Record(uint8_t messageType, uint16_t sequenceId, uint32_t seconds,
                                                      uint32_t nanoseconds, std::array<uint8_t, 8> identity = MASTER,
                                                      uint16_t portNumber = 1)
    {
        SimBoard::PtpTimestampModel::Record r;
        r.clockIdentity = identity;
        r.portNumber = portNumber;
        r.messageType = messageType;
        r.sequenceId = sequenceId;
        r.seconds = seconds;
        r.nanoseconds = nanoseconds;
        return r;
    }
};

} // namespace PtpTest
