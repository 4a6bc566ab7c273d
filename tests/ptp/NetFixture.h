#pragma once
// The stack's network layer as the stack opens it: system layer, device
// layer on the simulated board, the two interfaces' addresses and the PTP
// group and ports.

#include "LogSink.h"
#include "PtpBoard.h"
#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace PtpTest {

struct NetFixture : testing::Test {
    static constexpr uint8_t MAC0[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    static constexpr uint8_t MAC1[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
    static constexpr uint8_t IP0[4] = {192, 168, 10, 20};
    static constexpr uint8_t IP1[4] = {192, 168, 11, 21};
    static constexpr uint32_t GROUP = 0xE0000181; // 224.0.1.129

    LogSink log{PTP_LOG_LEVEL_INFO};
    PtpBoard board;

    NetFixture()
    {
        EXPECT_EQ(ptp_sys_linux_open(), 0);
        EXPECT_EQ(ptp_dev_kezo_open(), 0);
        EXPECT_EQ(ptp_net_kezo_open(MAC0, MAC1, IP0, IP1), 0);
        EXPECT_EQ(ptp_net_start(GROUP, 319, 320), 0);
    }
    ~NetFixture() override
    {
        ptp_net_kezo_close();
        ptp_dev_kezo_close();
        ptp_sys_linux_close();
    }

    // A message of the type and length with the master's identity (port 1)
    // and the sequenceId; the other octets count up.
    static std::vector<uint8_t> Message(uint8_t type, uint16_t sequenceId, size_t length = 44)
    {
        std::vector<uint8_t> m(length);
        for (size_t i = 0; i < length; ++i)
            m[i] = static_cast<uint8_t>(0x40 + i);
        if (length > 0)
            m[0] = type;
        const std::array<uint8_t, 8>& id = PtpBoard::MASTER;
        for (size_t i = 0; i < 8 && 20 + i < length; ++i)
            m[20 + i] = id[i];
        if (length >= 32) {
            m[28] = 0;
            m[29] = 1;
            m[30] = static_cast<uint8_t>(sequenceId >> 8);
            m[31] = static_cast<uint8_t>(sequenceId);
        }
        return m;
    }

    // The next frame of the send ring; empty when none came in time.
    static std::vector<uint8_t> TakeFrame(uint32_t* eth = nullptr)
    {
        std::vector<uint8_t> frame(PTP_NET_FRAME_MAX_LENGTH);
        uint32_t length = 0, interface = 0;
        if (ptp_net_kezo_get_snd_ptp_pkt(frame.data(), &length, &interface) != 1)
            return {};
        frame.resize(length);
        if (eth)
            *eth = interface;
        return frame;
    }
};

} // namespace PtpTest
