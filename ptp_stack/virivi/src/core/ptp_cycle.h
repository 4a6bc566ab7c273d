#pragma once
// The stack's periodic work: eight cycle timers advanced by the 8 ms
// system timer and run by the stack thread, each only while the port is in
// one of the states of its mask; and the callback queue of the
// notifications the protocol modules raise for the application.

#include <cstdint>

#define PTP_CYCLE_TIMERS 8u
#define PTP_CYCLE_TICK_MS 8u

enum {
    PTP_CYCLE_ANNOUNCE = 0,
    PTP_CYCLE_SYNC = 1,
    PTP_CYCLE_DELAY_REQ = 2,
    PTP_CYCLE_FOREIGN_MASTER_WINDOW = 3,
    PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT = 4,
    PTP_CYCLE_RETRY_ALIGN_PULSE = 5,
    PTP_CYCLE_SM_TLV = 6,
    PTP_CYCLE_FOREIGN_MASTER_LIST_CHECK = 7,
};

typedef void (*ptp_cycle_fnc_t)(void);

// One row of the fixed timer table.
struct ptp_cycle_row_t {
    ptp_cycle_fnc_t handler;
    uint8_t run_at_start;   // the handler also runs when the timer starts
    uint32_t interval_ms;   // 0 for the intervals the owning module sets
    uint8_t enabled;
    uint16_t mask;          // bit n: the timer runs in port state n
};

struct ptp_cycle_timer_t {
    uint8_t running;
    uint8_t expired;
    uint32_t interval_ms;
    uint32_t elapsed_ms;
};

// The cycle-timer state of the module block. running, expired and elapsed
// change under sem_timer.
struct ptp_cycle_state_t {
    uint8_t enabled[PTP_CYCLE_TIMERS];
    ptp_cycle_timer_t timer[PTP_CYCLE_TIMERS];
};

// The row of timer id (below PTP_CYCLE_TIMERS).
const ptp_cycle_row_t* ptp_cycle_get_row(uint8_t id);

// Keeps the state location and sets it from the table; nothing runs. 0.
int ptp_cycle_open(ptp_cycle_state_t* state);
void ptp_cycle_close(void);
// The system timer's callback, with sem_timer held: advances the running
// timers by ms and wakes the stack thread when one expired.
void ptp_cycle_callback(uint8_t ms);
// The stack thread, under sem_app: runs the handlers of the expired
// timers in id order.
void ptp_cycle_handler(void);
// Stops the enabled timers whose mask holds the old state but not the new
// one and starts those whose mask holds the new but not the old.
void ptp_cycle_change_portState(uint8_t oldState, uint8_t newState);
// A new interval restarts the count of a running timer (running its
// handler at once when its row says so); the same interval changes nothing.
void ptp_cycle_set_interval_ms(uint8_t id, uint32_t ms);
// A disabled timer is no longer started or stopped by port-state changes;
// a running one keeps running.
void ptp_cycle_timer_disable(uint8_t id);
void ptp_cycle_timer_enable(uint8_t id);
void ptp_cycle_timer_restart(uint8_t id);

#define PTP_CALLBACK_QUEUE_SLOTS 16u

typedef void (*ptp_callback_fnc_t)(int32_t kind, int32_t value1, int32_t value2);

void ptp_callback_set_fnc(ptp_callback_fnc_t fnc);
// Queues one notification; a full queue drops it. 0.
int ptp_callback_execute(int32_t kind, int32_t value1, int32_t value2);
// Hands the queue to the application callback and empties it; without a
// callback the queue stays as it is.
void ptp_callback_execute_queue(void);
