/*
 * The handlers collect timestamps in the shared context s_ctx, which yields two differences:
 * msDiff from a Sync and its origin time in pair(), and smDiff from a Delay_Req and its answer in
 * rcv_Delay_Resp(). compute() waits for both, halves their sum for the delay, takes the delay off
 * msDiff for the offset and hands the offset to the servo. ptp_slave_open must set the context
 * before the handlers, the Delay_Req cycle or the unicast and two-step accessors run. Entry into
 * SLAVE zeroes the context, so no half pair survives a change of master.
 */
#include "virivi/src/core/ptp_slave.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_servo.h"

#include <cstring>

namespace {

const uint32_t SYNC_BODY_LENGTH = PTP_SYNC_LENGTH - PTP_HEADER_LENGTH;
const uint32_t FOLLOW_UP_BODY_LENGTH = PTP_FOLLOW_UP_LENGTH - PTP_HEADER_LENGTH;
const uint32_t DELAY_RESP_BODY_LENGTH = PTP_DELAY_RESP_LENGTH - PTP_HEADER_LENGTH;

// The block belongs to the caller of ptp_slave_open and must stay alive until ptp_slave_close;
// outside that span the pointer is null.
ptp_slave_context_t* s_ctx = nullptr;

void set_timer_delayReqInterval()
{
    ptp_cycle_set_interval_ms(PTP_CYCLE_DELAY_REQ, ptp_conv_logInterval_to_ms(gp_portDS->logMinDelayReqInterval));
}

// Only 16-bit sequence ids pass through here, so the casts keep their value; the signed delay in
// compute() goes to the callback directly.
void notify(int32_t kind, uint32_t value1, uint32_t value2)
{
    ptp_callback_execute(kind, static_cast<int32_t>(value1), static_cast<int32_t>(value2));
}

ptp_int128_t from_timestamp(const ptp_Timestamp_t& ts)
{
    ptp_int128_t r;
    ptp_calc_conv_from_Timestamp(&r, &ts);
    return r;
}

// The field counts nanoseconds times 2^16, so 65536 is 1 ns; it has to be converted before it can
// be added to a timestamp.
ptp_int128_t from_correction(int64_t correctionField)
{
    ptp_int128_t r;
    ptp_calc_conv_from_TimeInterval(&r, correctionField);
    return r;
}

bool servo_normal()
{
    return gp_origDS->servoMode == PTP_SERVO_NORMAL;
}

// What every handler checks first, in order; false ends the handling.
bool common_checks(const ptp_rcv_context_t* context, const char* name, uint32_t body_length, int short_level,
                   const char* other_master)
{
    const ptp_header_t& h = *context->header;
    PTP_DEBUG("Received message: %s\n", name);
    PTP_DEBUG("  --> sequenceId: %u\n", h.sequenceId);
    if (context->eth_num != gp_origDS->masterEthNum) {
        PTP_DEBUG("  --> Received %s: From another eth_num rcv=%u wait=%u\n", name, context->eth_num,
                  gp_origDS->masterEthNum);
        return false;
    }
    // Checked before a handler reads the body. A longer body passes, so trailing octets do no
    // harm.
    if (context->body_length < body_length) {
        if (short_level == PTP_LOG_LEVEL_INFO)
            PTP_INFO("  --> Received %s: Incorrect messege length\n", name);
        else
            PTP_NOTICE("  --> Received %s: Incorrect messege length\n", name);
        return false;
    }
    if (ptp_cmp_PortIdentity(&h.sourcePortIdentity, &gp_parentDS->parentPortIdentity) != 0) {
        PTP_DEBUG("  --> Received %s: %s\n", name, other_master);
        return false;
    }
    return true;
}

// A repeat ends the handling; a gap is reported and the message taken.
// The first message after a reset has nothing to follow.
bool sequence_check(uint16_t sequenceId, uint16_t* last, uint8_t* valid, const char* name, int32_t same_kind,
                    int32_t gap_kind)
{
    if (*valid) {
        // Only the latest id is remembered. After 10 and 12, a late 11 is no repeat: it is
        // reported as a gap with 13 expected, and is handled.
        if (sequenceId == *last) {
            PTP_DEBUG("  --> Received %s: same sequenceId id=%u\n", name, sequenceId);
            notify(same_kind, sequenceId, 0);
            return false;
        }
        // The cast wraps the sum to 16 bits: after 65535 the expected id is 0. Without it the sum
        // would be 65536 and each wrap would report a false gap.
        const uint16_t expected = static_cast<uint16_t>(*last + 1);
        if (sequenceId != expected)
            notify(gap_kind, sequenceId, expected);
    }
    *valid = 1;
    *last = sequenceId;
    return true;
}

// Mean path delay and offset, once a pair and a delay measurement are in.
void compute()
{
    ptp_slave_context_t& c = *s_ctx;
    // smReady stays set after a computation, so one delay measurement serves the following Sync
    // pairs until a new answer replaces it. msReady is cleared at the end, so a pair gives at most
    // one offset.
    if (!c.msReady || !c.smReady)
        return;
    ptp_int128_t delay;
    // Adding the two directions cancels the clock offset. With the slave 100 ns ahead and a path
    // of 40 ns, msDiff is 140 and smDiff is -60: the sum 80 gives a delay of 40, and 140 - 40
    // gives the offset 100. This holds for a path equally long both ways.
    ptp_calc_add(&delay, &c.msDiff, &c.smDiff);
    ptp_calc_div_by_uint32(&delay, &delay, 2);
    if (ptp_calc_is_negative(&delay)) {
        const int32_t ns = ptp_calc_conv_to_int32_limited(&delay);
        PTP_LOG("Delay isn't a positive number[%d] : use 0 delay\n", ns);
        ptp_callback_execute(PTP_CB_NEGATIVE_DELAY, ns, 0);
        // The offset is then the whole msDiff. With msDiff 10 and smDiff -30 the delay would be
        // -10 and the offset 20; with 0 it is 10.
        delay = {0, 0};
    }
    ptp_int128_t offset;
    ptp_calc_sub(&offset, &c.msDiff, &delay);
    ptp_calc_conv_to_TimeInterval(&gp_currentDS->meanPathDelay, &delay);
    ptp_calc_conv_to_TimeInterval(&gp_currentDS->offsetFromMaster, &offset);
    PTP_LOG("[Sample Delay] ");
    ptp_log_counter(PTP_LOG_LEVEL_LOG, &delay);
    PTP_LOG("[Sample Offset] ");
    ptp_log_counter(PTP_LOG_LEVEL_LOG, &offset);
    // Receive times taken before a step of the clock are stale, and so is the
    // delay measurement: its t3 was read on the clock before the step, and
    // combined with the next pair it would step the clock again by half the
    // old offset. The next Delay_Resp after the step gives a new one.
    if (ptp_servo_set_sample_offset(&offset) == 1) {
        ptp_net_clear_timestamp_buffer();
        c.smReady = 0;
        // An answer still on its way is then reported as unasked and not combined with the old t3.
        c.delayReqPending = 0;
    }
    c.msReady = 0;
}

// A Sync and its origin time are both in: one (t1, t2) pair.
void pair()
{
    ptp_slave_context_t& c = *s_ctx;
    if (!c.t2Valid || !c.t1Valid)
        return;
    ptp_int128_t t1;
    // Corrections are time the message spent inside devices on its way, so adding them to t1 takes
    // that time out of msDiff: t1 1000, corrections 30 and 5 and t2 1140 leave 105.
    ptp_calc_add(&t1, &c.t1, &c.syncCorrection);
    ptp_calc_add(&t1, &t1, &c.followUpCorrection);
    ptp_calc_sub(&c.msDiff, &c.t2, &t1);
    c.msReady = 1;
    // Frequency sampling gets each completed pair, even while no delay measurement exists yet;
    // only the control step in compute() needs both.
    ptp_servo_set_t1_t2(&t1, &c.t2);
    // Both halves are used up here. The handlers read a flag that is still set as a half waiting
    // for its partner.
    c.t2Valid = 0;
    c.t1Valid = 0;
}

void rcv_Sync(const ptp_rcv_context_t* context)
{
    ptp_slave_context_t& c = *s_ctx;
    const ptp_header_t& h = *context->header;
    if (!common_checks(context, "Sync", SYNC_BODY_LENGTH, PTP_LOG_LEVEL_INFO, "From another master"))
        return;
    // The interval and the twoStep flag are taken before the servo mode and the sequence id are
    // tested, so they follow the master in the other modes too.
    ptp_set_logSyncInterval(h.logMessageInterval);
    c.twoStep = (h.flagField & PTP_FLAG_TWO_STEP) ? 1 : 0;
    if (!servo_normal())
        return;
    if (!sequence_check(h.sequenceId, &c.lastSyncSeq, &c.syncSeqValid, "Sync", PTP_CB_SYNC_SAME_SEQ,
                        PTP_CB_SYNC_SEQ_GAP))
        return;
    c.syncCorrection = from_correction(h.correctionField);
    if (c.twoStep) {
        PTP_DEBUG("  --> Sync is two step mode\n");
        if (c.t2Valid) {
            // pair() clears both flags once both are set, so this state is not expected; both
            // halves are dropped together with this message.
            if (c.t1Valid) {
                c.t1Valid = 0;
                c.t2Valid = 0;
                return;
            }
            // The previous Sync never got its Follow_Up. Its t2 needs no clearing, as this Sync's
            // receive time overwrites it below.
            notify(PTP_CB_FOLLOW_UP_MISSING, c.pairSeq, 0);
        } else if (c.t1Valid) {
            // A Follow_Up that overtook its Sync keeps its t1, and pair() completes below. With
            // another id the t1 belongs to a different Sync and would put the interval between the
            // two into msDiff.
            if (c.pairSeq == h.sequenceId) {
                notify(PTP_CB_FOLLOW_UP_FIRST, h.sequenceId, 0);
            } else {
                notify(PTP_CB_T1_DISCARDED, c.pairSeq, 0);
                c.t1Valid = 0;
            }
        }
    } else {
        PTP_DEBUG("  --> Sync is one step mode\n");
        ptp_Timestamp_t origin;
        ptp_message_get_body_Sync(&origin, context->body);
        c.t1 = from_timestamp(origin);
        c.t1Valid = 1;
        PTP_LOG("  --> Emb Sync Timestamp: ");
        ptp_log_counter(PTP_LOG_LEVEL_LOG, &c.t1);
    }
    // Set only after the branches above, which still need the t2Valid left by the previous Sync.
    c.t2 = from_timestamp(*context->tod);
    c.t2Valid = 1;
    PTP_LOG("  --> Rcv Sync Timestamp: ");
    ptp_log_counter(PTP_LOG_LEVEL_LOG, &c.t2);
    c.pairSeq = h.sequenceId;
    pair();
    compute();
}

void rcv_Follow_Up(const ptp_rcv_context_t* context)
{
    ptp_slave_context_t& c = *s_ctx;
    const ptp_header_t& h = *context->header;
    if (!servo_normal())
        return;
    if (!common_checks(context, "Follow_Up", FOLLOW_UP_BODY_LENGTH, PTP_LOG_LEVEL_NOTICE,
                       "Received from another master"))
        return;
    if (!sequence_check(h.sequenceId, &c.lastFollowUpSeq, &c.followUpSeqValid, "Follow_Up",
                        PTP_CB_FOLLOW_UP_SAME_SEQ, PTP_CB_FOLLOW_UP_SEQ_GAP))
        return;
    if (c.t2Valid) {
        if (c.t1Valid) {
            c.t1Valid = 0;
            c.t2Valid = 0;
            return;
        }
        // The waiting Sync loses its t2, but this t1 is kept: with Sync 7 waiting and Follow_Up 8
        // arriving, 7 is reported missing and the t1 of 8 waits for Sync 8.
        if (c.pairSeq != h.sequenceId) {
            notify(PTP_CB_FOLLOW_UP_MISSING, c.pairSeq, 0);
            c.t2Valid = 0;
        }
    } else if (c.t1Valid) {
        notify(PTP_CB_T1_DISCARDED, c.pairSeq, 0);
    }
    ptp_Timestamp_t precise;
    ptp_message_get_body_Follow_Up(&precise, context->body);
    c.t1 = from_timestamp(precise);
    c.t1Valid = 1;
    PTP_DEBUG("  --> Emb Follow_Up Timestamp: ");
    ptp_log_counter(PTP_LOG_LEVEL_DEBUG, &c.t1);
    c.pairSeq = h.sequenceId;
    c.followUpCorrection = from_correction(h.correctionField);
    pair();
    compute();
}

void rcv_Delay_Resp(const ptp_rcv_context_t* context)
{
    ptp_slave_context_t& c = *s_ctx;
    const ptp_header_t& h = *context->header;
    if (!servo_normal())
        return;
    if (!common_checks(context, "Delay_Resp", DELAY_RESP_BODY_LENGTH, PTP_LOG_LEVEL_NOTICE,
                       "Received from another master"))
        return;
    ptp_Delay_Resp_t resp;
    ptp_message_get_body_Delay_Resp(&resp, context->body);
    // Answers can be multicast, so those for other slaves arrive here too; they must change
    // neither the request rate nor the sequence state.
    if (ptp_cmp_PortIdentity(&resp.requestingPortIdentity, &gp_portDS->portIdentity) != 0) {
        PTP_DEBUG("  --> Received Delay_Resp: Received for another slave\n");
        return;
    }
    // The master's Delay_Req rate; 0x7F (none asked) is refused there.
    ptp_set_logMinDelayReqInterval(h.logMessageInterval);
    if (c.delayRespSeqValid && h.sequenceId == c.lastDelayRespSeq) {
        notify(PTP_CB_DELAY_RESP_SAME_SEQ, h.sequenceId, 0);
        return;
    }
    c.delayRespSeqValid = 1;
    c.lastDelayRespSeq = h.sequenceId;
    if (!c.delayReqPending) {
        notify(PTP_CB_DELAY_RESP_UNASKED, h.sequenceId, 0);
        return;
    }
    // The request stays pending, so its own answer can still come. If 6 went unanswered and 7 was
    // sent, a late answer to 6 is reported as (6, 7) and 7 is still matched.
    if (h.sequenceId != c.delayReqSeq) {
        notify(PTP_CB_DELAY_RESP_OTHER_REQ, h.sequenceId, c.delayReqSeq);
        return;
    }
    const ptp_int128_t t4 = from_timestamp(resp.receiveTimestamp);
    PTP_LOG("  --> Rcv Delay_Rsp Timestamp: ");
    ptp_log_counter(PTP_LOG_LEVEL_LOG, &t4);
    const ptp_int128_t correction = from_correction(h.correctionField);
    // Here the correction lengthens t4 - t3, so it is subtracted: t3 500, t4 560 and a correction
    // of 20 leave 40.
    ptp_calc_sub(&c.smDiff, &t4, &correction);
    ptp_calc_sub(&c.smDiff, &c.smDiff, &c.t3);
    c.smReady = 1;
    c.delayReqPending = 0;
    // Gives an offset at once only if a pair is already waiting, as with the first answer;
    // otherwise smDiff serves the next pair.
    compute();
}

} // namespace

int ptp_slave_open(ptp_slave_context_t* context)
{
    s_ctx = context;
    set_timer_delayReqInterval();
    return PTP_RET_OK;
}

void ptp_slave_close(void)
{
    s_ctx = nullptr;
}

void ptp_slave_change_portState(uint8_t oldState, uint8_t newState)
{
    // This test has to come first: SLAVE to SLAVE also meets the second condition, which would
    // switch the timestamps off.
    if (newState == PTP_PORT_STATE_SLAVE) {
        const uint8_t unicast = s_ctx->unicastDelayReq;
        memset(s_ctx, 0, sizeof(*s_ctx));
        s_ctx->unicastDelayReq = unicast;
        ptp_dev_enable_timestamp();
    } else if (oldState == PTP_PORT_STATE_SLAVE) {
        ptp_dev_disable_timestamp();
    }
}

// The work sits in a separate function so that each of its early returns still comes back here and
// lowers the pin. The result is OK even for a dropped message.
int ptp_slave_rcv_Sync(const ptp_rcv_context_t* context)
{
    ptp_debug_set_gpio_0(1);
    rcv_Sync(context);
    ptp_debug_set_gpio_0(0);
    return PTP_RET_OK;
}

int ptp_slave_rcv_Follow_Up(const ptp_rcv_context_t* context)
{
    ptp_debug_set_gpio_0(1);
    rcv_Follow_Up(context);
    ptp_debug_set_gpio_0(0);
    return PTP_RET_OK;
}

int ptp_slave_rcv_Delay_Resp(const ptp_rcv_context_t* context)
{
    ptp_debug_set_gpio_0(1);
    rcv_Delay_Resp(context);
    ptp_debug_set_gpio_0(0);
    return PTP_RET_OK;
}

void ptp_slave_cycle_send_Delay_Req(void)
{
    ptp_debug_set_gpio_0(1);
    ptp_slave_context_t& c = *s_ctx;
    if (servo_normal()) {
        PTP_DEBUG("Sent message: Delay_Req\n");
        // Only one request is outstanding at a time: an answer has until the next cycle, then its
        // request is given up.
        if (c.delayReqPending) {
            notify(PTP_CB_DELAY_REQ_UNANSWERED, c.delayReqSeq, 0);
            c.delayReqPending = 0;
        }
        if (c.unicastDelayReq)
            PTP_INFO("Delay_Req use unicast\n");
        else
            PTP_INFO("Delay_Req use multicast\n");
        uint8_t msg[PTP_DELAY_REQ_LENGTH];
        const ptp_Timestamp_t zero = {0, 0};
        ptp_message_create_Delay_Req(msg, &zero, c.unicastDelayReq);
        ptp_int128_t t3 = {0, 0};
        uint16_t sequenceId = 0;
        // The message carries a zero origin time; the real transmit time comes back in t3, and the
        // sequence id from the send as well. If the send fails, nothing is pending and the old t3
        // is not used.
        const int ret = ptp_net_snd_event_message(msg, PTP_DELAY_REQ_LENGTH, &t3,
                                                  c.unicastDelayReq ? &gp_origDS->masterAddress : nullptr,
                                                  gp_origDS->masterEthNum, &sequenceId);
        if (ret != 0) {
            PTP_DEBUG("  --> Sent Delay_Req : Can't send message: ret=%d\n", ret);
        } else {
            c.delayReqPending = 1;
            c.t3 = t3;
            PTP_LOG("  --> Snd Delay_Req Timestamp: ");
            ptp_log_counter(PTP_LOG_LEVEL_LOG, &t3);
            c.delayReqSeq = sequenceId;
            PTP_DEBUG("  --> Sent Delay_Req : sequenceId: %u\n", sequenceId);
        }
    }
    ptp_debug_set_gpio_0(0);
}

int ptp_set_logMinDelayReqInterval(int8_t logMinDelayReqInterval)
{
    if (logMinDelayReqInterval < -7 || logMinDelayReqInterval > 4)
        return PTP_RET_BAD_ARG;
    // Each accepted Delay_Resp calls this with the master's rate, so the timer is programmed only
    // when the value differs.
    if (logMinDelayReqInterval != gp_portDS->logMinDelayReqInterval) {
        gp_portDS->logMinDelayReqInterval = logMinDelayReqInterval;
        set_timer_delayReqInterval();
    }
    return PTP_RET_OK;
}

void ptp_slave_set_unicast_delay_req(uint8_t enable)
{
    PTP_LOG("ptp_slave_set_unicast_delay_req() enable=%d\n", enable);
    s_ctx->unicastDelayReq = enable;
}

uint8_t ptp_slave_get_unicast_delay_req(void)
{
    return s_ctx->unicastDelayReq;
}

// Tells of the last Sync that passed the common checks; 0 from entry into SLAVE until one has.
uint8_t ptp_slave_curr_sync_is_two_step(void)
{
    return s_ctx->twoStep;
}
