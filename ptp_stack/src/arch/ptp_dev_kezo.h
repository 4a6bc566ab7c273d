#pragma once
// The stack's time-stamp device: transmit and receive time stamps of PTP
// event messages from the first MAC unit of ll_api, and the epoch counter
// (set, step, frequency) through ll_api's timer object. One interface.
// Results are 0 or a negative stack code.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

// FIFO reads a drain takes at most before it gives up.
#define PTP_DEV_DRAIN_LIMIT 256u
// Polls of the transmit FIFO, 1 ms apart, for the time stamp of a message.
#define PTP_DEV_SND_TOD_POLLS 10u
// The nominal frequency coefficient: 1.0 with 50 fraction bits.
#define PTP_DEV_COEF_ONE (uint64_t{1} << 50)

int ptp_dev_kezo_open(void);
int ptp_dev_kezo_close(void);
int ptp_dev_start(void);
void ptp_dev_stop(void);
// Empties the MAC unit's receive FIFO and the receive time-stamp queue.
void ptp_dev_enable_timestamp(void);
void ptp_dev_disable_timestamp(void);
void ptp_dev_kezo_clear_rcv_tod_buffer(void);
// How many times the receive time stamps were cleared so far: a message
// that came before a clear and is read after it has lost its time stamp.
uint32_t ptp_dev_kezo_rcv_tod_clears(void);

// Transmit time stamp of the message just queued; the sequenceId the unit
// captured with it is handed back for the caller to compare. 0, -9 (an
// interface other than 0) or -10 (none found).
int ptp_dev_kezo_get_snd_tod(ptp_int128_t* tod, uint8_t messageType, uint16_t sequenceId, uint32_t eth_num,
                             uint16_t* capturedSequenceId);
// Receive time stamp of a received message: moves what the receive FIFO
// holds into the queue, then looks the message up. 0 or -10.
int ptp_dev_kezo_get_rcv_tod(ptp_int128_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                             uint16_t sequenceId, uint32_t eth_num);

// Epoch frequency 10^8 Hz x coef / 2^50; applied gets what the hardware
// achieves in the same scale. -9 when the frequency is refused.
int ptp_dev_set_coef(uint64_t coef, uint64_t* applied);
int ptp_dev_set_epoch(const ptp_int128_t* time);
// Steps the epoch by the time (seconds limited to 0x7FFFFFFF); sub steps
// back. -9 on refusal.
int ptp_dev_add_epoch(const ptp_int128_t* time);
int ptp_dev_sub_epoch(const ptp_int128_t* time);
// Not supported: -14.
int ptp_dev_get_epoch(ptp_int128_t* time);
void ptp_dev_kezo_set_lock_stage(uint32_t stage);

// A pulse generator could not start at the time asked; ask again later.
#define PTP_DEV_PULSE_TOO_LATE (-13)

// Accepted and ignored: the hardware filters nothing and makes no pulse
// through this layer. Each returns 0.
int ptp_dev_set_lock_status(uint32_t status);
// Starts generator channel at the time start with m pulses per n x 10 ns.
int ptp_dev_set_pulse_gen(uint32_t channel, const ptp_int128_t* start, uint32_t m, uint32_t n);
int ptp_dev_filter_alt_master_flag(uint8_t on);
int ptp_dev_filter_domainNumber(uint8_t domainNumber);
int ptp_dev_filter_master_ip_addr(uint32_t ip);
int ptp_dev_filter_own_portIdentity_for_dreq(const ptp_PortIdentity_t* identity);

// Test seam: replaces the epoch read, the lock-status report and the pulse
// generator of this layer (a null member or a null seam keeps the layer's
// own). Set and cleared by tests while the stack is idle.
struct ptp_dev_test_seam_t {
    int (*get_epoch)(ptp_int128_t* time);
    int (*set_lock_status)(uint32_t status);
    int (*set_pulse_gen)(uint32_t channel, const ptp_int128_t* start, uint32_t m, uint32_t n);
};
void ptp_dev_set_test_seam(const ptp_dev_test_seam_t* seam);
