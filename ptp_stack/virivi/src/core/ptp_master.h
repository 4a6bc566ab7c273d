#pragma once
// Master port: Sync followed by Follow_Up (always two-step) at the sync
// interval, and a Delay_Resp for every Delay_Req. Owns the sync interval,
// which the slave follows from its master's Sync. Everything runs on the
// stack thread or under sem_app.

#include "virivi/src/core/ptp_message.h"

#include <cstdint>

// Programs timer 1. 0.
int ptp_master_open(void);
void ptp_master_close(void);
// Receive time stamps queued before MASTER are dropped on entry.
void ptp_master_change_portState(uint8_t oldState, uint8_t newState);
// -7..-1, else -5; a new value reprograms timer 1 and rescales the servo. 0.
int ptp_set_logSyncInterval(int8_t logSyncInterval);

// Handler of cycle timer 1.
void ptp_master_cycle_send_Sync(void);
// The Delay_Req handler of the receive dispatch. 0.
int ptp_master_rcv_Delay_Req(const ptp_rcv_context_t* context);
