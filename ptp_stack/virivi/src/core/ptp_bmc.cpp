#include "virivi/src/core/ptp_bmc.h"

int ptp_bmc_rcv_Announce(const ptp_rcv_context_t*)
{
    return 0;
}

void ptp_bmc_cycle_send_Announce(void) {}

void ptp_bmc_cycle_foreign_master_window(void) {}

void ptp_bmc_cycle_announce_receipt_timeout(void) {}

void ptp_bmc_cycle_foreign_master_list_check(void) {}
