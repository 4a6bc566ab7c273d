/*
 * Plays the master's part in the time exchange. On each sync timer expiry it sends a Sync, takes
 * the time at which it left and delivers that time in a Follow_Up; a Delay_Req is answered with
 * the time it arrived. The sync interval lives in gp_portDS, and changing it also reprograms the
 * cycle timer and informs the servo.
 */
#include "virivi/src/core/ptp_master.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_servo.h"

namespace {

// The Delay_Req body: its originTimestamp.
const uint32_t DELAY_REQ_BODY_LENGTH = PTP_DELAY_REQ_LENGTH - PTP_HEADER_LENGTH;

// The interval is a power of two in seconds: -3 is an eighth of a second, 125 ms.
void set_timer_syncInterval()
{
    ptp_cycle_set_interval_ms(PTP_CYCLE_SYNC, ptp_conv_logInterval_to_ms(gp_portDS->logSyncInterval));
}

} // namespace

int ptp_master_open(void)
{
    // The timer is programmed whatever the port state, and the send function below does not check
    // that state itself.
    set_timer_syncInterval();
    return PTP_RET_OK;
}

void ptp_master_close(void)
{
    PTP_LOG("ptp_master_close()\n");
}

// Acts only on entering or leaving MASTER; a change between two other states, or MASTER to MASTER,
// does nothing.
void ptp_master_change_portState(uint8_t oldState, uint8_t newState)
{
    if (oldState == PTP_PORT_STATE_MASTER && newState != PTP_PORT_STATE_MASTER)
        ptp_dev_disable_timestamp();
    else if (newState == PTP_PORT_STATE_MASTER && oldState != PTP_PORT_STATE_MASTER)
        ptp_dev_enable_timestamp();
}

int ptp_set_logSyncInterval(int8_t logSyncInterval)
{
    // From 128 Syncs a second at -7 to two a second at -1.
    if (logSyncInterval < -7 || logSyncInterval > -1)
        return PTP_RET_BAD_ARG;
    // An unchanged value must not restart the timer or disturb the servo.
    if (logSyncInterval == gp_portDS->logSyncInterval)
        return PTP_RET_OK;
    // Stored first, because set_timer_syncInterval reads it back from gp_portDS.
    gp_portDS->logSyncInterval = logSyncInterval;
    set_timer_syncInterval();
    ptp_servo_set_logSyncInterval();
    return PTP_RET_OK;
}

// A Sync whose transmit time is unknown gets no Follow_Up; the Sync
// counter moves on with the Follow_Up only, so the next Sync takes the
// same sequenceId.
void ptp_master_cycle_send_Sync(void)
{
    PTP_DEBUG("Sent message: Sync\n");
    uint8_t sync[PTP_SYNC_LENGTH];
    // The Sync carries zero; its true time is known only after sending.
    const ptp_Timestamp_t zero = {0, 0};
    ptp_message_create_Sync(sync, &zero);
    ptp_int128_t sent = {0, 0};
    uint16_t captured = 0;
    int ret = ptp_net_snd_event_message(sync, PTP_SYNC_LENGTH, &sent, nullptr, 0, &captured);
    if (ret != 0) {
        PTP_DEBUG("  --> Sent Sync: Can't send message: ret=%d\n", ret);
        return;
    }
    PTP_DEBUG("Sent message: Follow_Up\n");
    ptp_Timestamp_t precise;
    ptp_calc_conv_to_Timestamp(&precise, &sent);
    uint8_t followUp[PTP_FOLLOW_UP_LENGTH];
    // Building the Follow_Up moves the counter, even if sending it then fails: Sync 41, Follow_Up
    // 41, next Sync 42.
    ptp_message_create_Follow_Up(followUp, &precise);
    ret = ptp_net_snd_general_message(followUp, PTP_FOLLOW_UP_LENGTH, nullptr, 0);
    if (ret != 0) {
        PTP_DEBUG("  --> Sent Follow_Up: Can't send Follow_Up message: ret=%d\n", ret);
        return;
    }
    PTP_DEBUG("  --> sequenceId: %u\n", ptp_message_get_sequenceId(followUp));
    PTP_DEBUG("  --> Timestamp: ");
    ptp_log_counter(PTP_LOG_LEVEL_DEBUG, &sent);
}

// Returns PTP_RET_OK on every path; problems are only logged.
int ptp_master_rcv_Delay_Req(const ptp_rcv_context_t* context)
{
    PTP_DEBUG("Received message: Delay_Req\n");
    PTP_DEBUG("  --> sequenceId: %u\n", context->header->sequenceId);
    if (context->body_length < DELAY_REQ_BODY_LENGTH) {
        PTP_NOTICE("  --> Received Delay_Req: Incorrect messege length\n");
        return PTP_RET_OK;
    }
    // The answer carries the request's receive time; without one there is
    // nothing true to answer.
    if (!context->has_tod) {
        PTP_DEBUG("  --> Received Delay_Req: no receive time stamp, not answered\n");
        return PTP_RET_OK;
    }
    uint8_t msg[PTP_DELAY_RESP_LENGTH];
    ptp_message_create_Delay_Resp(msg, context->header, context->tod);
    // A unicast request is answered to its sender alone; otherwise the address is null, as for
    // Sync.
    const bool unicast = (context->header->flagField & PTP_FLAG_UNICAST) != 0;
    const int ret =
        ptp_net_snd_general_message(msg, PTP_DELAY_RESP_LENGTH, unicast ? &context->sender : nullptr, context->eth_num);
    if (ret != 0) {
        PTP_DEBUG("  --> can't send Delay_Resp message: ret=%d\n", ret);
        return PTP_RET_OK;
    }
    ptp_int128_t received;
    ptp_calc_conv_from_Timestamp(&received, context->tod);
    PTP_DEBUG("  --> Timestamp: ");
    ptp_log_counter(PTP_LOG_LEVEL_DEBUG, &received);
    return PTP_RET_OK;
}
