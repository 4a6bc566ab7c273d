#include "virivi/src/core/ptp_slave.h"

int ptp_slave_rcv_Sync(const ptp_rcv_context_t*)
{
    return 0;
}

int ptp_slave_rcv_Follow_Up(const ptp_rcv_context_t*)
{
    return 0;
}

int ptp_slave_rcv_Delay_Resp(const ptp_rcv_context_t*)
{
    return 0;
}

void ptp_slave_cycle_send_Delay_Req(void) {}
