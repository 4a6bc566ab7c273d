// The PTP receive path from the datagram socket in, on any frame: the
// first byte picks the port state, the rest is the Ethernet frame the
// interface's packet socket read. The frame is taken apart as the datagram
// socket does, its payload (empty ones too) queued and read into the PTP
// control adapter's buffer, handed to the stack's facade as the adapter
// hands it, and a message the stack took goes through the receive dispatch
// as the stack thread does. The time-stamp unit reads empty, so Sync
// messages find no receive time.

#include "FuzzRoot.h"
#include "src/app/VelmoraInterface.h"
#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "src/arch/velmora_ll_api.h"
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
#include "zq/PacketFilter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The PTP control adapter's receive buffer.
constexpr size_t RECEIVE_SIZE = 500;

int ReadZero(uint32_t, uint32_t* value)
{
    *value = 0;
    return 0;
}

int WriteNothing(uint32_t, uint32_t)
{
    return 0;
}

int BlockReadZero(uint32_t count, uint32_t*, uint32_t* values)
{
    std::fill(values, values + count, 0u);
    return 0;
}

// The stack as the main loop opens it, once.
bool Open()
{
    static const uint8_t mac0[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x0a};
    static const uint8_t mac1[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x0b};
    static const uint8_t ip0[4] = {192, 0, 2, 10};
    static const uint8_t ip1[4] = {192, 0, 2, 11};
    static ptp_module_block_t block{};
    ll_api.durvane[0].init(ReadZero, WriteNothing, BlockReadZero, 0x90400, 0);
    ll_api.ptp.init(ReadZero, WriteNothing, 0x90a00);
    return ptp_sys_linux_open() == 0 && ptp_dev_kezo_open() == 0 && ptp_net_kezo_open(mac0, mac1, ip0, ip1) == 0 &&
           ptp_net_start(0xE0000181, 319, 320) == 0 &&
           ptp_dataset_open(&block.defaultDS, &block.currentDS, &block.parentDS, &block.timePropertiesDS,
                            &block.portDS, &block.origDS) == 0 &&
           ptp_cycle_open(&block.cycle) == 0 && ptp_master_open() == 0 && ptp_servo_open(&block.servo) == 0 &&
           ptp_slave_open(&block.slave) == 0 && ptp_bmc_open(&block.foreignMasterDS) == 0 &&
           ptp_mng_open(&block.mng) == 0 && ptp_profile_open(&block.profile) == 0 && ptp_pulse_open(&block.pulse) == 0;
}

const uint8_t STATES[] = {PTP_PORT_STATE_LISTENING, PTP_PORT_STATE_UNCALIBRATED, PTP_PORT_STATE_SLAVE,
                          PTP_PORT_STATE_MASTER, PTP_PORT_STATE_PASSIVE, PTP_PORT_STATE_PRE_MASTER};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Setup();
    static const bool opened = Open();
    if (!opened)
        __builtin_trap();
    if (size < 1)
        return 0;
    ZQ::UdpFrame_t udp;
    if (!ZQ::ParseUdpFrame(data + 1, size - 1, udp))
        return 0;
    // Queued by the socket, read into the adapter's buffer, cut to it.
    const std::vector<uint8_t> datagram(udp.payload, udp.payload + udp.length);
    uint8_t buffer[RECEIVE_SIZE];
    const size_t n = std::min(sizeof(buffer), datagram.size());
    if (n > 0)
        std::memcpy(buffer, datagram.data(), n);
    if (n == 0)
        return 0;

    static VelmoraInterface facade;
    uint8_t mac[6];
    std::memcpy(mac, udp.sourceMac.Bytes().data(), sizeof(mac));
    if (facade.PtpRcvPkt(buffer, static_cast<uint32_t>(n), 0, udp.source.GetValue(), mac) != 0)
        return 0;
    static ptp_net_rcv_message_t record;
    if (ptp_net_rcv_message(&record) != 0 || record.length == 0)
        return 0;
    ptp_sys_get_sem_app();
    ptp_set_portState(STATES[data[0] % sizeof(STATES)]);
    ptp_rcv_handler(&record);
    ptp_sys_put_sem_app();
    // What the handlers queued to send or for the application is dropped.
    uint8_t frame[PTP_NET_FRAME_MAX_LENGTH];
    uint32_t length = 0, interface = 0;
    while (ptp_net_kezo_get_snd_ptp_pkt(frame, &length, &interface) == 1) {
    }
    ptp_callback_set_fnc([](int32_t, int32_t, int32_t) {});
    ptp_callback_execute_queue();
    return 0;
}
