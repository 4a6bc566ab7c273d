/*
 * Checks a received message, picks the handler for its type and the current port state from a
 * constant table, and calls it with a context describing the message. A failed check, a type
 * without a handler and a port state outside the row's mask all end in the message being dropped.
 */
#include "virivi/src/core/ptp_rcv.h"

#include "virivi/src/core/ptp_bmc.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_mng.h"
#include "virivi/src/core/ptp_slave.h"

namespace {

// Searched in this order; only the first row of a type counts.
const ptp_rcv_row_t s_table[] = {
    {PTP_MSG_SYNC, ptp_slave_rcv_Sync, 1u << PTP_PORT_STATE_SLAVE},
    {PTP_MSG_DELAY_REQ, ptp_master_rcv_Delay_Req, 1u << PTP_PORT_STATE_MASTER},
    {PTP_MSG_PDELAY_REQ, nullptr, 0},
    {PTP_MSG_PDELAY_RESP, nullptr, 0},
    {PTP_MSG_FOLLOW_UP, ptp_slave_rcv_Follow_Up, 1u << PTP_PORT_STATE_SLAVE},
    {PTP_MSG_DELAY_RESP, ptp_slave_rcv_Delay_Resp, 1u << PTP_PORT_STATE_SLAVE},
    {PTP_MSG_PDELAY_RESP_FOLLOW_UP, nullptr, 0},
    {PTP_MSG_ANNOUNCE, ptp_bmc_rcv_Announce, 0x168},
    {PTP_MSG_SIGNALING, nullptr, 0},
    {PTP_MSG_MANAGEMENT, ptp_mng_rcv_Management, 0x1FE},
};

} // namespace

const ptp_rcv_row_t* ptp_rcv_select(uint8_t messageType, uint8_t portState)
{
    for (const ptp_rcv_row_t& row : s_table) {
        if (row.messageType != messageType)
            continue;
        // The first row of the type decides alone. Mask 0x1FE, for example, takes states 1 to 8
        // and refuses state 0.
        return row.handler && ptp_check_enable_state(row.mask, portState) ? &row : nullptr;
    }
    return nullptr;
}

void ptp_rcv_handler(const ptp_net_rcv_message_t* record)
{
    ptp_header_t header;
    if (!ptp_message_check_and_get_header(&header, record->msg, record->length))
        return;
    const ptp_rcv_row_t* row = ptp_rcv_select(header.messageType, gp_portDS->portState);
    if (!row)
        return;
    // The context points to the local header and into the record, so a handler must copy whatever
    // it needs after it returns.
    ptp_rcv_context_t context;
    context.header = &header;
    context.body = record->msg + PTP_HEADER_LENGTH;
    context.body_length = header.messageLength - PTP_HEADER_LENGTH;
    context.tod = &record->tod;
    context.has_tod = record->has_tod;
    context.sender = record->sender;
    context.eth_num = record->eth_num;
    row->handler(&context);
}
