#include "virivi/src/core/ptp_master.h"

void ptp_master_cycle_send_Sync(void) {}

int ptp_master_rcv_Delay_Req(const ptp_rcv_context_t*)
{
    return 0;
}
