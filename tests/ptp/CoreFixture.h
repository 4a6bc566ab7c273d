#pragma once
// The protocol core as the main loop opens it, on the network layer of the
// simulated board: the modules in the main loop's order, each on its part
// of one zeroed block.
// Messages are handed to the receive dispatch as the stack thread does;
// what the stack sends is taken from the send ring.

#include "NetFixture.h"
#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_main.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_mng.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_rcv.h"
#include "virivi/src/core/ptp_servo.h"
#include "virivi/src/core/ptp_slave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace PtpTest {

struct CoreFixture : NetFixture {
    // The unit's clock identity, from MAC0.
    static constexpr uint64_t OWN_ID = 0x02005EFFFE102030ull;
    static constexpr uint64_t MASTER_ID = 0x001DC1FFFE123456ull; // PtpBoard::MASTER
    static constexpr uint32_t SENDER_IP = 0xC0A80A01;             // 192.168.10.1
    static constexpr uint8_t SENDER_MAC[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};

    ptp_module_block_t block{};

    CoreFixture()
    {
        EXPECT_EQ(ptp_dataset_open(&block.defaultDS, &block.currentDS, &block.parentDS, &block.timePropertiesDS,
                                   &block.portDS, &block.origDS),
                  0);
        EXPECT_EQ(ptp_cycle_open(&block.cycle), 0);
        EXPECT_EQ(ptp_master_open(), 0);
        EXPECT_EQ(ptp_servo_open(&block.servo), 0);
        EXPECT_EQ(ptp_slave_open(&block.slave), 0);
        EXPECT_EQ(ptp_bmc_open(&block.foreignMasterDS), 0);
        EXPECT_EQ(ptp_mng_open(&block.mng), 0);
        EXPECT_EQ(ptp_profile_open(&block.profile), 0);
        EXPECT_EQ(ptp_pulse_open(&block.pulse), 0);
        DropNotifications();
    }
    ~CoreFixture() override
    {
        DropNotifications();
        ptp_pulse_close();
        ptp_profile_close();
        ptp_mng_close();
        ptp_bmc_close();
        ptp_slave_close();
        ptp_servo_close();
        ptp_master_close();
        ptp_cycle_close();
        ptp_dataset_close();
    }

    // Empties the callback queue and leaves no callback registered.
    static void DropNotifications()
    {
        ptp_callback_set_fnc([](int32_t, int32_t, int32_t) {});
        ptp_callback_execute_queue();
        ptp_callback_set_fnc(nullptr);
    }

    // One 8 ms tick of the system timer.
    static void Tick()
    {
        ptp_sys_get_sem_timer();
        ptp_cycle_callback(PTP_CYCLE_TICK_MS);
        ptp_sys_put_sem_timer();
    }

    // A message from the master's port 1 in the clock's domain: the header
    // with messageLength = length, the rest zero.
    std::vector<uint8_t> Incoming(uint8_t type, uint16_t sequenceId, size_t length) const
    {
        std::vector<uint8_t> m(length, 0);
        m[0] = type;
        m[1] = 2;
        ptp_conv_uint_to_array(m.data() + 2, length, 2);
        m[4] = block.defaultDS.domainNumber;
        ptp_conv_clockid_to_array(m.data() + 20, MASTER_ID);
        ptp_conv_uint_to_array(m.data() + 28, 1, 2);
        ptp_conv_uint_to_array(m.data() + 30, sequenceId, 2);
        return m;
    }

    // Hands the message to the receive dispatch as received on the
    // interface from the master's address.
    static void Deliver(const std::vector<uint8_t>& msg, uint32_t eth = 0)
    {
        ptp_net_rcv_message_t record{};
        memcpy(record.msg, msg.data(), msg.size());
        record.length = static_cast<uint32_t>(msg.size());
        record.sender.ip = SENDER_IP;
        memcpy(record.sender.mac, SENDER_MAC, 6);
        record.eth_num = eth;
        ptp_rcv_handler(&record);
    }

    // The PTP message of the next frame of the send ring; empty when none.
    static std::vector<uint8_t> TakeMessage(std::vector<uint8_t>* frame = nullptr, uint32_t* eth = nullptr)
    {
        std::vector<uint8_t> f = TakeFrame(eth);
        if (f.size() < PTP_NET_HEADER_LENGTH)
            return {};
        if (frame)
            *frame = f;
        return std::vector<uint8_t>(f.begin() + PTP_NET_HEADER_LENGTH, f.end());
    }
};

} // namespace PtpTest
