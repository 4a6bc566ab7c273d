/*
 * Chooses the port state and the master to follow from received Announce messages, and keeps the
 * datasets in step with the choice. Announces and the receipt timeout update the foreign-master
 * table s_fm, and a decision follows when its best record changed; LISTENING also decides at every
 * timeout. State changes run through update_DS_for_master, which updates the datasets, tells the
 * slave, master, cycle and servo modules and stores the new state last. A new best master while
 * SLAVE goes through reselect instead. The table must be handed over with ptp_bmc_open before
 * messages or timers arrive.
 */
#include "virivi/src/core/ptp_bmc.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_cycle.h"
#include "virivi/src/core/ptp_dataset.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_master.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"
#include "virivi/src/core/ptp_servo.h"
#include "virivi/src/core/ptp_slave.h"

#include <cstdlib>
#include <cstring>

namespace {

// The Announce body without the header.
const uint32_t ANNOUNCE_BODY_LENGTH = PTP_ANNOUNCE_LENGTH - PTP_HEADER_LENGTH;
// An Announce with 255 or more steps is dropped on receipt.
const uint16_t STEPS_REMOVED_MAX = 254;

// Borrowed from the caller of ptp_bmc_open and null while closed; the record indices used below
// refer to its rec array.
ptp_foreignMasterDS_t* s_fm = nullptr;

// Ties the foreign-master window to four announce intervals: with an interval of 1000 ms it ticks
// every 4000 ms. Must run again whenever logAnnounceInterval changes.
void set_timer_announceInterval()
{
    const uint32_t i = ptp_conv_logInterval_to_ms(gp_portDS->logAnnounceInterval);
    ptp_cycle_set_interval_ms(PTP_CYCLE_ANNOUNCE, i);
    ptp_cycle_set_interval_ms(PTP_CYCLE_FOREIGN_MASTER_WINDOW, 4 * i);
}

// The spread keeps units that start together from timing out together.
void set_timer_announceReceiptTimeout()
{
    const uint32_t i = ptp_conv_logInterval_to_ms(gp_portDS->logAnnounceInterval);
    // The random part covers 0 to one whole interval. With a timeout of 3 and an interval of 1000
    // ms the timer gets 3000 to 4000 ms. It is drawn only when the timer is set here and not at
    // each expiry.
    const uint32_t r = static_cast<uint32_t>(rand());
    ptp_cycle_set_interval_ms(PTP_CYCLE_ANNOUNCE_RECEIPT_TIMEOUT, gp_portDS->announceReceiptTimeout * i + r % (i + 1));
}

// Joins what the decision needs from three sources: identity, flags and domain from the header,
// interface and sender address from the reception, and the grandmaster data from the body.
ptp_master_record_t heard_from(const ptp_rcv_context_t* context, const ptp_Announce_t& a)
{
    ptp_master_record_t r = {};
    r.sourcePortIdentity = context->header->sourcePortIdentity;
    r.eth_num = context->eth_num;
    r.address = context->sender;
    r.originTimestamp = a.originTimestamp;
    r.currentUtcOffset = a.currentUtcOffset;
    r.grandmasterPriority1 = a.grandmasterPriority1;
    r.grandmasterClockQuality = a.grandmasterClockQuality;
    r.grandmasterPriority2 = a.grandmasterPriority2;
    r.grandmasterIdentity = a.grandmasterIdentity;
    r.stepsRemoved = a.stepsRemoved;
    r.timeSource = a.timeSource;
    r.flagField = context->header->flagField;
    r.domainNumber = context->header->domainNumber;
    return r;
}

// The datasets follow record i; with notify the application hears what
// changed, before anything does.
void update_DS_for_slave(uint32_t i, bool notify)
{
    const ptp_master_record_t& r = s_fm->rec[i];
    if (notify) {
        // The comparisons need the datasets of the former master, so they have to stay ahead of
        // the assignments below.
        if (ptp_cmp_PortIdentity(&gp_parentDS->parentPortIdentity, &r.sourcePortIdentity) != 0)
            ptp_callback_execute(PTP_CB_PARENT, 0, 0);
        if (gp_parentDS->grandmasterIdentity != r.grandmasterIdentity)
            ptp_callback_execute(PTP_CB_GRANDMASTER, 0, 0);
        if (gp_timePropertiesDS->timeSource != r.timeSource)
            ptp_callback_execute(PTP_CB_TIME_SOURCE, static_cast<int32_t>(r.timeSource),
                                 static_cast<int32_t>(gp_timePropertiesDS->timeSource));
        if (gp_origDS->masterEthNum != r.eth_num)
            ptp_callback_execute(PTP_CB_MASTER_ETH, static_cast<int32_t>(r.eth_num),
                                 static_cast<int32_t>(gp_origDS->masterEthNum));
    }
    // Offset and delay were measured against the former master and say nothing about this one, so
    // they start again from 0.
    gp_currentDS->offsetFromMaster = 0;
    gp_currentDS->meanPathDelay = 0;
    // One more than announced, for the hop from that master to this clock. Received values end at
    // 254, so the sum is at most 255.
    gp_currentDS->stepsRemoved = static_cast<uint16_t>(r.stepsRemoved + 1);

    gp_parentDS->parentPortIdentity = r.sourcePortIdentity;
    gp_parentDS->grandmasterIdentity = r.grandmasterIdentity;
    gp_parentDS->grandmasterClockQuality = r.grandmasterClockQuality;
    gp_parentDS->grandmasterPriority1 = r.grandmasterPriority1;
    gp_parentDS->grandmasterPriority2 = r.grandmasterPriority2;

    ptp_timePropertiesDS_t& t = *gp_timePropertiesDS;
    // The time properties sit in the low octet of flagField, one bit each from bit 0 for leap61 to
    // bit 5 for frequencyTraceable. A value of 0x3C sets all but the two leap flags.
    const uint8_t flags = static_cast<uint8_t>(r.flagField & 0xFF);
    t.currentUtcOffset = r.currentUtcOffset;
    t.timeSource = r.timeSource;
    t.leap61 = flags & 0x01;
    t.leap59 = (flags >> 1) & 1;
    t.currentUtcOffsetValid = (flags >> 2) & 1;
    t.ptpTimescale = (flags >> 3) & 1;
    t.timeTraceable = (flags >> 4) & 1;
    t.frequencyTraceable = (flags >> 5) & 1;

    gp_origDS->masterEthNum = r.eth_num;
    gp_origDS->masterAddress = r.address;
    // The device filter has to move along with the master; update_DS_for_own_clock sets it back to
    // 0.
    ptp_dev_filter_master_ip_addr(r.address.ip);
}

// Back to the own clock as parent and grandmaster.
void update_DS_for_own_clock()
{
    const ptp_defaultDS_t& d = *gp_defaultDS;
    gp_currentDS->offsetFromMaster = 0;
    gp_currentDS->meanPathDelay = 0;
    gp_currentDS->stepsRemoved = 0;
    // Port number 0 under the own clock identity marks that no other port is the parent.
    gp_parentDS->parentPortIdentity = {d.clockIdentity, 0};
    gp_parentDS->grandmasterIdentity = d.clockIdentity;
    gp_parentDS->grandmasterClockQuality = d.clockQuality;
    gp_parentDS->grandmasterPriority1 = d.priority1;
    gp_parentDS->grandmasterPriority2 = d.priority2;
    // Time properties and masterAddress are not touched here and keep their last values.
    gp_origDS->masterEthNum = 0;
    ptp_dev_filter_master_ip_addr(0);
}

// The port-state change, with record i followed in PASSIVE and SLAVE.
void update_DS_for_master(uint8_t state, uint32_t i)
{
    const uint8_t old = gp_portDS->portState;
    // A repeated state must not reach the modules below as a change.
    if (state == old)
        return;
    if (state == PTP_PORT_STATE_LISTENING || state == PTP_PORT_STATE_MASTER) {
        // With -1 no record is selected, so later Announces no longer carry their data into the
        // datasets.
        ptp_fm_select(s_fm, -1);
        ptp_bmc_list_sync_mark_off();
        update_DS_for_own_clock();
    } else if (state == PTP_PORT_STATE_PASSIVE || state == PTP_PORT_STATE_SLAVE) {
        ptp_fm_select(s_fm, static_cast<int>(i));
        ptp_bmc_list_sync_mark_on(s_fm->rec[i].sourcePortIdentity.clockIdentity);
        // Without notify, because the application learns of this change through PTP_CB_PORT_STATE.
        update_DS_for_slave(i, false);
    }
    // The datasets are already those of the new state, while gp_portDS->portState still holds the
    // old one until the end. The modules and the callback therefore get both states as arguments.
    ptp_slave_change_portState(old, state);
    ptp_master_change_portState(old, state);
    ptp_cycle_change_portState(old, state);
    ptp_servo_change_portState(old, state);
    PTP_LOG("change portState: new=%d old=%d\n", state, old);
    ptp_callback_execute(PTP_CB_PORT_STATE, state, old);
    gp_portDS->portState = state;
}

// Another master became the best while SLAVE.
void reselect(uint32_t b)
{
    // Same steps as entering SLAVE, but with notify, since no port-state callback tells the
    // application. Only the slave module is informed, with SLAVE as both old and new state; the
    // master, cycle and servo modules see no change.
    ptp_fm_select(s_fm, static_cast<int>(b));
    ptp_bmc_list_sync_mark_on(s_fm->rec[b].sourcePortIdentity.clockIdentity);
    update_DS_for_slave(b, true);
    ptp_slave_change_portState(PTP_PORT_STATE_SLAVE, PTP_PORT_STATE_SLAVE);
}

uint32_t best_or_first()
{
    // Without a best record index 0 is returned as a filler, which LISTENING and MASTER do not
    // use.
    const int b = ptp_fm_best_index(s_fm);
    return b < 0 ? 0 : static_cast<uint32_t>(b);
}

// After an Announce changed the best record. LISTENING goes to MASTER only
// at the receipt timeout.
void decide_on_announce()
{
    const uint32_t b = best_or_first();
    const uint8_t s = ptp_fm_recommended_state(s_fm);
    const uint8_t p = gp_portDS->portState;
    if (p == PTP_PORT_STATE_LISTENING) {
        // From here only PASSIVE or SLAVE can be entered at once. A recommendation of MASTER is
        // left for the receipt timeout, so a unit that has just started gives other masters time
        // to be heard.
        if (s != PTP_PORT_STATE_LISTENING && s != PTP_PORT_STATE_MASTER)
            update_DS_for_master(s, b);
    } else if (p != s) {
        // When the state stays the same, only SLAVE has something to do; MASTER and PASSIVE remain
        // as they are.
        update_DS_for_master(s, b);
    } else if (s == PTP_PORT_STATE_SLAVE) {
        reselect(b);
    }
}

// A changed setting: the decision runs again from LISTENING.
void restart_decision()
{
    const uint8_t p = gp_portDS->portState;
    // A port in another state has no decision to undo and stays where it is.
    if (p == PTP_PORT_STATE_MASTER || p == PTP_PORT_STATE_PASSIVE || p == PTP_PORT_STATE_SLAVE)
        update_DS_for_master(PTP_PORT_STATE_LISTENING, 0);
}

int set_and_restart(uint8_t* field, uint8_t value)
{
    // Writing the same value again must not throw a running port back to LISTENING.
    if (*field == value)
        return PTP_RET_OK;
    *field = value;
    restart_decision();
    return PTP_RET_OK;
}

} // namespace

int ptp_bmc_open(ptp_foreignMasterDS_t* table)
{
    // Comes first, so a failed allocation returns before the table is taken over or a timer is
    // set.
    if (ptp_bmc_list_open() != 0) {
        PTP_ERR("master list allocation failed\n");
        return PTP_RET_NO_SPACE;
    }
    s_fm = table;
    // Both timers are computed from gp_portDS, so the port dataset must be filled before this
    // call.
    set_timer_announceInterval();
    set_timer_announceReceiptTimeout();
    ptp_dev_filter_alt_master_flag(1);
    ptp_dev_filter_master_ip_addr(0);
    return PTP_RET_OK;
}

void ptp_bmc_close(void)
{
    s_fm = nullptr;
    ptp_bmc_list_close();
}

int ptp_bmc_rcv_Announce(const ptp_rcv_context_t* context)
{
    PTP_DEBUG("Received message: Announce\n");
    // Checked before the body is decoded. A short message is dropped with a notice, yet the result
    // is still 0.
    if (context->body_length < ANNOUNCE_BODY_LENGTH) {
        PTP_NOTICE("  --> Received Announce: Incorrect messege length\n");
        return PTP_RET_OK;
    }
    ptp_Announce_t announce;
    ptp_message_get_body_Announce(&announce, context->body);
    // Drops the clock's own Announces, which would otherwise make it a candidate master for
    // itself, and those from too many steps away.
    if (context->header->sourcePortIdentity.clockIdentity == gp_defaultDS->clockIdentity ||
        announce.stepsRemoved > STEPS_REMOVED_MAX)
        return PTP_RET_OK;
    const ptp_master_record_t heard = heard_from(context, announce);

    // Only the own domain takes part in the decision; Announces of other domains still reach the
    // master list at the end.
    if (context->header->domainNumber == gp_defaultDS->domainNumber) {
        // Taken before the table is updated, as the decision below depends on comparing the best
        // record before and after.
        const ptp_bmc_best_t before = ptp_fm_best(s_fm);
        bool selected_changed = false;
        const int j = ptp_fm_announce(s_fm, &heard, &selected_changed);
        // The followed master now announces other data, so the datasets take it over first.
        // Whether it is still the best is decided afterwards.
        if (selected_changed)
            update_DS_for_slave(static_cast<uint32_t>(j), true);
        // No decision before the first receipt timeout of the open.
        const ptp_bmc_best_t after = ptp_fm_best(s_fm);
        if (s_fm->receiptTimeoutFired && ptp_fm_best_changed(&before, &after))
            decide_on_announce();
    }
    ptp_bmc_list_heard(&heard);
    return PTP_RET_OK;
}

void ptp_bmc_cycle_send_Announce(void)
{
    // A clock that can only be a slave must not offer itself as a master.
    if (gp_defaultDS->slaveOnly)
        return;
    uint8_t msg[PTP_ANNOUNCE_LENGTH];
    ptp_message_create_Announce(msg, nullptr);
    const int ret = ptp_net_snd_general_message(msg, PTP_ANNOUNCE_LENGTH, nullptr, 0);
    if (ret != 0)
        PTP_DEBUG("can't send Announce message: ret=%d\n", ret);
    else
        PTP_DEBUG("Sent message: Announce\n");
}

void ptp_bmc_cycle_foreign_master_window(void)
{
    PTP_DEBUG("ptp_bmc_cycle_foreign_master_window()\n");
    ptp_fm_window(s_fm);
}

void ptp_bmc_cycle_announce_receipt_timeout(void)
{
    PTP_DEBUG("ptp_bmc_cycle_announce_receipt_timeout()\n");
    // Set before the decision and never cleared here: from the first expiry on, Announces may
    // trigger decisions as well.
    s_fm->receiptTimeoutFired = 1;
    const ptp_bmc_best_t before = ptp_fm_best(s_fm);
    ptp_fm_receipt_timeout(s_fm);
    const ptp_bmc_best_t after = ptp_fm_best(s_fm);
    const bool changed = ptp_fm_best_changed(&before, &after);
    // LISTENING decides at every expiry: this is where it becomes MASTER.
    if (!changed && gp_portDS->portState != PTP_PORT_STATE_LISTENING)
        return;
    const uint32_t b = best_or_first();
    const uint8_t s = ptp_fm_recommended_state(s_fm);
    // A different recommendation changes the state. Staying SLAVE with another best record only
    // switches the master.
    if (s != gp_portDS->portState)
        update_DS_for_master(s, b);
    else if (s == PTP_PORT_STATE_SLAVE && changed)
        reselect(b);
}

void ptp_bmc_cycle_foreign_master_list_check(void)
{
    ptp_bmc_list_check();
}

int ptp_set_portState(uint8_t state)
{
    // These two states are reached only through the decision on the table. Others are entered
    // directly, and PASSIVE then follows record 0.
    if (state == PTP_PORT_STATE_MASTER || state == PTP_PORT_STATE_SLAVE)
        return PTP_RET_BAD_ARG;
    update_DS_for_master(state, 0);
    return PTP_RET_OK;
}

int ptp_set_domainNumber(uint8_t domainNumber)
{
    if (gp_defaultDS->domainNumber == domainNumber)
        return PTP_RET_OK;
    // Dataset and device filter get the new domain before the decision restarts, so the Announces
    // that follow are judged by the new number.
    gp_defaultDS->domainNumber = domainNumber;
    ptp_dev_filter_domainNumber(domainNumber);
    PTP_LOG("DommainNumber=%u\n", domainNumber);
    restart_decision();
    return PTP_RET_OK;
}

int ptp_set_priority1(uint8_t priority1)
{
    return set_and_restart(&gp_defaultDS->priority1, priority1);
}

int ptp_set_priority2(uint8_t priority2)
{
    return set_and_restart(&gp_defaultDS->priority2, priority2);
}

int ptp_set_slaveOnly(uint8_t slaveOnly)
{
    // Turning the setting on also ends a running MASTER state, as the port goes back to LISTENING.
    return set_and_restart(&gp_defaultDS->slaveOnly, slaveOnly);
}

int ptp_set_logAnnounceInterval(int8_t logAnnounceInterval)
{
    // Log base 2 of seconds, so the range runs from 125 ms to 2 s.
    if (logAnnounceInterval < -3 || logAnnounceInterval > 1)
        return PTP_RET_BAD_ARG;
    PTP_DEBUG("logAnnounceInterval=%d\n", logAnnounceInterval);
    gp_portDS->logAnnounceInterval = logAnnounceInterval;
    // The send interval, the window and the receipt timeout all derive from this value, so both
    // functions have to run.
    set_timer_announceInterval();
    set_timer_announceReceiptTimeout();
    return PTP_RET_OK;
}

int ptp_set_announceReceiptTimeout(uint8_t announceReceiptTimeout)
{
    if (announceReceiptTimeout < 2 || announceReceiptTimeout > 10)
        return PTP_RET_BAD_ARG;
    gp_portDS->announceReceiptTimeout = announceReceiptTimeout;
    // Sets the timer anew with a fresh random part; the announce interval and the window do not
    // depend on this value.
    set_timer_announceReceiptTimeout();
    return PTP_RET_OK;
}

int ptp_bmc_get_master_info(ptp_master_info_t* info)
{
    // In a state other than SLAVE the caller gets zeros in all fields but portState.
    memset(info, 0, sizeof(*info));
    info->portState = gp_portDS->portState;
    if (info->portState != PTP_PORT_STATE_SLAVE)
        return PTP_RET_OK;
    const ptp_parentDS_t& p = *gp_parentDS;
    info->parentPortIdentity = p.parentPortIdentity;
    info->twoStep = ptp_slave_curr_sync_is_two_step();
    info->timeSource = gp_timePropertiesDS->timeSource;
    info->grandmasterIdentity = p.grandmasterIdentity;
    info->grandmasterPriority1 = p.grandmasterPriority1;
    info->grandmasterPriority2 = p.grandmasterPriority2;
    info->grandmasterClockQuality = p.grandmasterClockQuality;
    info->masterEthNum = gp_origDS->masterEthNum;
    const uint16_t steps = gp_currentDS->stepsRemoved;
    // Undoes the hop added in update_DS_for_slave, so the caller sees the number the master
    // announced. The test for 0 keeps the subtraction from wrapping to 65535.
    info->stepsRemoved = steps == 0 ? 0 : static_cast<uint16_t>(steps - 1);
    return PTP_RET_OK;
}

void ptp_bmc_dbg_print_foreignMasterDS(void)
{
    ptp_int128_t epoch = {0, 0};
    ptp_dev_get_epoch(&epoch);
    ptp_Timestamp_t now;
    ptp_calc_conv_to_Timestamp(&now, &epoch);
    ptp_log(PTP_LOG_LEVEL_DUMP, "%lldsec %dnsec rec_num=%u\n", static_cast<long long>(now.seconds), now.nanoseconds,
            s_fm->rec_num);
    ptp_log(PTP_LOG_LEVEL_DUMP, "------\n");
    // Walks every slot of the array, not just the first rec_num.
    for (const ptp_master_record_t& r : s_fm->rec)
        ptp_log(PTP_LOG_LEVEL_DUMP,
                "id=%#018llx.%#06x eth_num=%u gm_id=id=%#018llx pri1=%u pri2=%u q_num=%u is_q=%d\n",
                static_cast<unsigned long long>(r.sourcePortIdentity.clockIdentity), r.sourcePortIdentity.portNumber,
                r.eth_num, static_cast<unsigned long long>(r.grandmasterIdentity), r.grandmasterPriority1,
                r.grandmasterPriority2, r.q_num, r.is_q);
    ptp_log(PTP_LOG_LEVEL_DUMP, "------\n");
}
