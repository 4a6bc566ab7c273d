/*
 * Runs the stack's timed work in two halves and holds notifications back for the application. The
 * system timer only counts milliseconds and marks expiries in the state block; the stack thread
 * later collects the marks and runs the handlers from the fixed table. Both halves meet in s_state
 * under sem_timer, which is released before a handler runs. Port-state changes start and stop the
 * timers, so ptp_cycle_open has to come first: without a state block they do nothing.
 */
#include "virivi/src/core/ptp_cycle.h"

#include "src/arch/ptp_net_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/profile/ptp_st2059.h"
#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_pulse.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_slave.h"

namespace {

const uint16_t MASK_MASTER = 1u << PTP_PORT_STATE_MASTER;
const uint16_t MASK_SLAVE = 1u << PTP_PORT_STATE_SLAVE;
// Bits 3, 5, 6 and 8: 0x08 + 0x20 + 0x40 + 0x100 = 0x168.
const uint16_t MASK_LISTENING_MASTER_PASSIVE_SLAVE = 0x168;
const uint16_t MASK_LISTENING_PASSIVE_SLAVE = 0x148;
// Bits 0 to 8. A change between two of these states neither starts nor stops a timer with this
// mask, so ptp_cycle_timer_enable has to start it.
const uint16_t MASK_EVERY_STATE = 0x1FF;

// Intervals of 0 are set by the owning module when it opens.
const ptp_cycle_row_t s_table[PTP_CYCLE_TIMERS] = {
    {ptp_bmc_cycle_send_Announce, 1, 0, 1, MASK_MASTER},
    {ptp_master_cycle_send_Sync, 1, 0, 1, MASK_MASTER},
    {ptp_slave_cycle_send_Delay_Req, 1, 0, 1, MASK_SLAVE},
    {ptp_bmc_cycle_foreign_master_window, 0, 0, 1, MASK_LISTENING_MASTER_PASSIVE_SLAVE},
    {ptp_bmc_cycle_announce_receipt_timeout, 0, 0, 1, MASK_LISTENING_PASSIVE_SLAVE},
    {ptp_pulse_cycle_retry_align_pulse, 0, 1000, 0, MASK_EVERY_STATE},
    {ptp_st2059_cycle_send_sm_tlv, 1, 1000, 1, MASK_MASTER},
    {ptp_bmc_cycle_foreign_master_list_check, 0, 3000, 1, MASK_LISTENING_PASSIVE_SLAVE},
};

// Null while closed. It changes under sem_timer because the system timer's callback reads it too,
// so no tick can straddle a close.
ptp_cycle_state_t* s_state;

struct callback_t {
    int32_t kind, value1, value2;
};

// Touched on the stack thread or under sem_app.
callback_t s_queue[PTP_CALLBACK_QUEUE_SLOTS];
uint8_t s_queue_count;
ptp_callback_fnc_t s_callback;

bool valid(uint8_t id)
{
    return s_state && id < PTP_CYCLE_TIMERS;
}

void cycle_timer_start(uint8_t id)
{
    if (!s_state->enabled[id]) {
        PTP_DEBUG("Timer start :timer_id=%d: This timer is disabled. \n", id);
        return;
    }
    ptp_cycle_timer_t& t = s_state->timer[id];
    ptp_sys_get_sem_timer();
    // A second start keeps the current count and does not run the handler again.
    if (t.running) {
        ptp_sys_put_sem_timer();
        PTP_DEBUG("Timer start :timer_id=%d: This timer is already running. \n", id);
        return;
    }
    t.running = 1;
    t.elapsed_ms = 0;
    ptp_sys_put_sem_timer();
    // Called after the semaphore is released, since a handler may call functions here that take
    // it.
    if (s_table[id].run_at_start)
        s_table[id].handler();
}

void cycle_timer_stop(uint8_t id)
{
    ptp_cycle_timer_t& t = s_state->timer[id];
    ptp_sys_get_sem_timer();
    const bool was_running = t.running;
    t.running = 0;
    // Also drops an expiry that the stack thread has not collected yet, so the handler does not
    // run after the stop.
    t.expired = 0;
    ptp_sys_put_sem_timer();
    if (!was_running)
        PTP_DEBUG("Timer stop :timer_id=%d: This timer is not running. \n", id);
}

} // namespace

const ptp_cycle_row_t* ptp_cycle_get_row(uint8_t id)
{
    return id < PTP_CYCLE_TIMERS ? &s_table[id] : nullptr;
}

int ptp_cycle_open(ptp_cycle_state_t* state)
{
    // The block is filled before s_state publishes it, so a tick never sees a half-set timer.
    for (uint8_t id = 0; id < PTP_CYCLE_TIMERS; ++id) {
        state->enabled[id] = s_table[id].enabled;
        state->timer[id] = ptp_cycle_timer_t{0, 0, s_table[id].interval_ms, 0};
    }
    ptp_sys_get_sem_timer();
    s_state = state;
    ptp_sys_put_sem_timer();
    return PTP_RET_OK;
}

void ptp_cycle_close(void)
{
    ptp_sys_get_sem_timer();
    s_state = nullptr;
    ptp_sys_put_sem_timer();
}

// Handlers are not run here; a tick only leaves marks for ptp_cycle_handler. One wake-up at the
// end serves however many timers expired.
void ptp_cycle_callback(uint8_t ms)
{
    if (!s_state)
        return;
    bool expired = false;
    for (ptp_cycle_timer_t& t : s_state->timer) {
        if (!t.running)
            continue;
        t.elapsed_ms += ms;
        // The count restarts from 0 and any surplus is dropped: with 8 ms ticks, 1000 ms expires
        // on tick 125 exactly, while 250 ms expires on tick 32, at 256 ms.
        if (t.elapsed_ms >= t.interval_ms) {
            t.expired = 1;
            t.elapsed_ms = 0;
            expired = true;
        }
    }
    if (expired)
        ptp_net_interrupt_rcv_message();
}

void ptp_cycle_handler(void)
{
    // s_state is tested again on each turn because a handler may have closed the module.
    for (uint8_t id = 0; id < PTP_CYCLE_TIMERS && s_state; ++id) {
        ptp_sys_get_sem_timer();
        const bool expired = s_state->timer[id].expired;
        // Cleared before the handler runs, so an expiry during the handler is kept for the next
        // pass. The mark is no counter: two expiries before a pass give one run.
        s_state->timer[id].expired = 0;
        ptp_sys_put_sem_timer();
        if (expired)
            s_table[id].handler();
    }
}

// A timer whose mask holds both states keeps its count. From LISTENING (3) to MASTER (5), mask
// 0x168 holds both and runs on, 0x148 holds only bit 3 and stops, and the master timers start.
void ptp_cycle_change_portState(uint8_t oldState, uint8_t newState)
{
    for (uint8_t id = 0; id < PTP_CYCLE_TIMERS && s_state; ++id) {
        if (!s_state->enabled[id])
            continue;
        const bool inOld = ptp_check_enable_state(s_table[id].mask, oldState);
        const bool inNew = ptp_check_enable_state(s_table[id].mask, newState);
        if (inOld && !inNew)
            cycle_timer_stop(id);
        else if (inNew && !inOld)
            cycle_timer_start(id);
    }
}

void ptp_cycle_set_interval_ms(uint8_t id, uint32_t ms)
{
    if (!valid(id))
        return;
    ptp_cycle_timer_t& t = s_state->timer[id];
    ptp_sys_get_sem_timer();
    // Leaving early lets a caller repeat the same interval without pushing the next expiry back.
    if (t.interval_ms == ms) {
        ptp_sys_put_sem_timer();
        return;
    }
    t.interval_ms = ms;
    const bool running = t.running;
    // The old count and any pending expiry belong to the old interval. A stopped timer needs no
    // reset here, as its start zeroes the count.
    if (running) {
        t.expired = 0;
        t.elapsed_ms = 0;
    }
    ptp_sys_put_sem_timer();
    if (running && s_table[id].run_at_start)
        s_table[id].handler();
}

void ptp_cycle_timer_disable(uint8_t id)
{
    if (!valid(id))
        return;
    if (!s_state->enabled[id]) {
        PTP_DEBUG("Timer disable :timer_id=%d: This timer is already disabled. \n", id);
        return;
    }
    s_state->enabled[id] = 0;
}

void ptp_cycle_timer_enable(uint8_t id)
{
    if (!valid(id))
        return;
    s_state->enabled[id] = 1;
    // Outside the mask, or with the datasets closed, only the flag is set; a later change into a
    // state of the mask starts the timer.
    if (gp_portDS && ptp_check_enable_state(s_table[id].mask, gp_portDS->portState))
        cycle_timer_start(id);
}

void ptp_cycle_timer_restart(uint8_t id)
{
    if (!valid(id))
        return;
    ptp_sys_get_sem_timer();
    const bool running = s_state->timer[id].running;
    ptp_sys_put_sem_timer();
    if (!running)
        return;
    // The stop has to come first, because a start leaves a running timer untouched.
    cycle_timer_stop(id);
    cycle_timer_start(id);
}

void ptp_callback_set_fnc(ptp_callback_fnc_t fnc)
{
    s_callback = fnc;
}

int ptp_callback_execute(int32_t kind, int32_t value1, int32_t value2)
{
    // The oldest entries win: with 16 waiting, the new one is dropped and the caller still gets
    // PTP_RET_OK.
    if (s_queue_count < PTP_CALLBACK_QUEUE_SLOTS)
        s_queue[s_queue_count++] = callback_t{kind, value1, value2};
    return PTP_RET_OK;
}

void ptp_callback_execute_queue(void)
{
    if (!s_callback)
        return;
    // The count is read anew on each turn, so a notification queued by the callback itself goes
    // out in the same pass while slots remain.
    for (uint8_t i = 0; i < s_queue_count; ++i)
        s_callback(s_queue[i].kind, s_queue[i].value1, s_queue[i].value2);
    s_queue_count = 0;
}
