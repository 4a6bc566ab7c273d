#pragma once
// Master port: Sync and Follow_Up, and the answers to Delay_Req.

#include "virivi/src/core/ptp_message.h"

// Handler of cycle timer 1.
void ptp_master_cycle_send_Sync(void);
// The Delay_Req handler of the receive dispatch. 0.
int ptp_master_rcv_Delay_Req(const ptp_rcv_context_t* context);
