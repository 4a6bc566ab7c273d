#pragma once
// Alignment-pulse lock: once the servo locks, starts the device's pulse
// generators in phase with PTP time, the module's own frequency channels on
// the next whole second and the profile's media channels on their next
// alignment points (profile/ptp_st2059), and reports the lock; stops them
// again when the servo unlocks. Runs on the stack thread or under sem_app.

#include <cstdint>

#define PTP_PULSE_CHANNELS 16u
// Channels 0 to 14 take part in locking; 15 can be set but never starts.
#define PTP_PULSE_LOCK_CHANNELS 15u

enum { PTP_PULSE_UNLOCKED = 0, PTP_PULSE_ATTEMPTED = 1, PTP_PULSE_LOCKED = 2 };

// Notification of the lock: (1, 0) locked, (0, 0) unlocked.
enum { PTP_CB_PULSE_LOCK = 5 };

struct ptp_pulse_channel_t {
    uint32_t m;   // pulses per 10^8 time units; 0 = off
    uint8_t aligned;
};

struct ptp_pulse_state_t {
    uint32_t lockState;
    ptp_pulse_channel_t channel[PTP_PULSE_CHANNELS];
};

extern ptp_pulse_state_t* gp_pulse;

int ptp_pulse_open(ptp_pulse_state_t* state);
void ptp_pulse_close(void);
int ptp_pulse_set_freq(uint32_t m, uint32_t channel);
// Runs the lock unless locked already.
void ptp_pulse_exec_lock(void);
void ptp_pulse_exec_unlock(void);
// Cycle timer 5: retries an incomplete lock.
void ptp_pulse_cycle_retry_align_pulse(void);
