// Alignment-pulse lock of the pulse channels, with the profile's channels.

#include "virivi/src/core/ptp_pulse.h"

#include "src/arch/ptp_dev_kezo.h"
#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_ret.h"

// Borrowed from the caller between ptp_pulse_open and ptp_pulse_close. The frequency, lock and
// unlock functions use it without a null check, so they may only be called in between.
ptp_pulse_state_t* gp_pulse = nullptr;

namespace {

const uint32_t TIMER_RETRY_ALIGN = 5;
const uint32_t TIMER_MASTER_LIST_CHECK = 7;
const uint32_t NS_PER_S = 1000000000u;
// The pulse channels' generator period base: 10^8 x 10 ns, one second.
const uint32_t PULSE_PERIOD = 100000000u;

// The next whole second after the device epoch (after 0 when the epoch
// cannot be read).
ptp_int128_t next_second()
{
    ptp_int128_t epoch = {0, 0};
    if (ptp_dev_get_epoch(&epoch) != PTP_RET_OK)
        epoch = {0, 0};
    // The division drops the fraction, so adding 1 lands beyond the epoch: 12.3 s gives 12, then
    // 13, and a start of 13000000000 ns. An epoch of exactly 12 s also gives 13.
    ptp_int128_t seconds;
    ptp_calc_div_by_uint32(&seconds, &epoch, NS_PER_S);
    ptp_calc_add_uint32(&seconds, &seconds, 1);
    ptp_int128_t start;
    ptp_calc_mul_by_uint32(&start, &seconds, NS_PER_S);
    return start;
}

// Starts every pulse channel not yet aligned; false when the generator
// could not meet two start times in a row.
bool start_pulse_channels()
{
    // Every channel gets this start, which keeps them in phase. After a late start the second
    // moves on for this channel and the following ones, while those already running keep the
    // earlier one; both are whole seconds, so the phase still matches. The single retry is shared
    // by the whole pass.
    ptp_int128_t start = next_second();
    bool retried = false;
    uint32_t ch = 0;
    while (ch < PTP_PULSE_LOCK_CHANNELS) {
        ptp_pulse_channel_t& c = gp_pulse->channel[ch];
        if (c.m == 0 || c.aligned) {
            ++ch;
            continue;
        }
        const int ret = ptp_dev_set_pulse_gen(ch, &start, c.m, PULSE_PERIOD);
        if (ret == PTP_DEV_PULSE_TOO_LATE) {
            if (retried)
                return false;
            // Once more from this channel, a second later.
            retried = true;
            ptp_calc_add_uint32(&start, &start, NS_PER_S);
            continue;
        }
        c.aligned = 1;
        if (ret != PTP_RET_OK)
            PTP_ERR("ptp_set_pulse_gen() error : ch_num=%u m=%u n=%u ret=%d", ch, c.m, PULSE_PERIOD, ret);
        ++ch;
    }
    return true;
}

void lock()
{
    // Both parts run in each attempt, and LOCKED needs both to succeed. Channels that did start
    // keep their aligned flag, so another attempt takes only the rest.
    const int profile = ptp_profile_exec_pulse_lock();
    const bool complete = start_pulse_channels();
    ptp_cycle_timer_disable(TIMER_RETRY_ALIGN);
    if (complete && profile == 1) {
        ptp_dev_set_lock_status(1);
        ptp_callback_execute(PTP_CB_PULSE_LOCK, 1, 0);
        gp_pulse->lockState = PTP_PULSE_LOCKED;
    } else {
        gp_pulse->lockState = PTP_PULSE_ATTEMPTED;
    }
}

} // namespace

int ptp_pulse_open(ptp_pulse_state_t* state)
{
    gp_pulse = state;
    return PTP_RET_OK;
}

void ptp_pulse_close(void)
{
    gp_pulse = nullptr;
}

int ptp_pulse_set_freq(uint32_t m, uint32_t channel)
{
    if (channel >= PTP_PULSE_CHANNELS)
        return PTP_RET_BAD_ARG;
    // Clearing aligned makes the next lock attempt program the new m. No attempt runs in state
    // LOCKED, so a change made then waits for an unlock and a new lock.
    gp_pulse->channel[channel].m = m;
    gp_pulse->channel[channel].aligned = 0;
    return PTP_RET_OK;
}

void ptp_pulse_exec_lock(void)
{
    if (gp_pulse->lockState != PTP_PULSE_LOCKED)
        lock();
}

void ptp_pulse_exec_unlock(void)
{
    // Lock status and notification are withdrawn only if they were given, which an incomplete
    // attempt never did. The aligned flags are cleared in both cases, so the next lock starts the
    // channels afresh.
    const uint32_t was = gp_pulse->lockState;
    if (was == PTP_PULSE_UNLOCKED)
        return;
    for (uint32_t ch = 0; ch < PTP_PULSE_LOCK_CHANNELS; ++ch)
        gp_pulse->channel[ch].aligned = 0;
    ptp_profile_exec_pulse_unlock();
    if (was == PTP_PULSE_LOCKED) {
        ptp_dev_set_lock_status(0);
        ptp_callback_execute(PTP_CB_PULSE_LOCK, 0, 0);
        ptp_cycle_timer_disable(TIMER_MASTER_LIST_CHECK);
    }
    ptp_cycle_timer_disable(TIMER_RETRY_ALIGN);
    gp_pulse->lockState = PTP_PULSE_UNLOCKED;
}

void ptp_pulse_cycle_retry_align_pulse(void)
{
    if (gp_pulse->lockState == PTP_PULSE_ATTEMPTED)
        lock();
    else
        ptp_cycle_timer_disable(TIMER_RETRY_ALIGN);
}
