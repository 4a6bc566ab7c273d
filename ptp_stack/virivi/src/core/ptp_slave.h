#pragma once
// Slave port: Sync, Follow_Up and Delay_Resp of the followed master, and
// the Delay_Req messages to it.

#include "virivi/src/core/ptp_message.h"

// Message handlers of the receive dispatch. 0.
int ptp_slave_rcv_Sync(const ptp_rcv_context_t* context);
int ptp_slave_rcv_Follow_Up(const ptp_rcv_context_t* context);
int ptp_slave_rcv_Delay_Resp(const ptp_rcv_context_t* context);
// Handler of cycle timer 2.
void ptp_slave_cycle_send_Delay_Req(void);
