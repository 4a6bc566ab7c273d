#pragma once
// Best master clock: Announce messages, the foreign masters heard and the
// port state of the clock.

#include "virivi/src/core/ptp_message.h"

// The Announce handler of the receive dispatch. 0.
int ptp_bmc_rcv_Announce(const ptp_rcv_context_t* context);
// Handlers of cycle timers 0, 3, 4 and 7.
void ptp_bmc_cycle_send_Announce(void);
void ptp_bmc_cycle_foreign_master_window(void);
void ptp_bmc_cycle_announce_receipt_timeout(void);
void ptp_bmc_cycle_foreign_master_list_check(void);
