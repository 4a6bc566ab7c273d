#pragma once
// Slave port: the end-to-end delay request-response mechanism while the
// port is SLAVE. Pairs the Sync of the followed master with its origin
// time (the Sync itself or its Follow_Up), sends Delay_Req and matches its
// transmit time with the Delay_Resp, computes mean path delay and offset
// from master and feeds both the servo's frequency sampling and its clock
// control. Everything runs on the stack thread or under sem_app.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_message.h"

#include <cstdint>

// Notifications the module queues.
enum {
    PTP_CB_SYNC_SAME_SEQ = 7,             // (sequenceId, 0)
    PTP_CB_SYNC_SEQ_GAP = 8,              // (received, expected)
    PTP_CB_T1_DISCARDED = 9,              // (pairSeq, 0)
    PTP_CB_FOLLOW_UP_SAME_SEQ = 10,       // (sequenceId, 0)
    PTP_CB_FOLLOW_UP_SEQ_GAP = 11,        // (received, expected)
    PTP_CB_FOLLOW_UP_MISSING = 12,        // (pairSeq, 0)
    PTP_CB_FOLLOW_UP_FIRST = 13,          // (sequenceId, 0)
    PTP_CB_DELAY_RESP_SAME_SEQ = 14,      // (sequenceId, 0)
    PTP_CB_DELAY_RESP_UNASKED = 15,       // (sequenceId, 0)
    PTP_CB_DELAY_RESP_OTHER_REQ = 16,     // (received, delayReqSeq)
    PTP_CB_DELAY_REQ_UNANSWERED = 17,     // (delayReqSeq, 0)
    PTP_CB_NEGATIVE_DELAY = 18,           // (delay in ns, 0)
};

// The slave's part of the module block. Times are ns counters.
struct ptp_slave_context_t {
    ptp_int128_t msDiff;   // t2 - (t1 + corrections) of the last pair
    ptp_int128_t smDiff;   // (t4 - correction) - t3 of the last answer
    ptp_int128_t t2;
    ptp_int128_t t1;
    ptp_int128_t t3;
    ptp_int128_t syncCorrection;
    ptp_int128_t followUpCorrection;
    uint16_t pairSeq;      // of the Sync or Follow_Up waiting for its partner
    uint16_t delayReqSeq;
    uint16_t lastSyncSeq;
    uint16_t lastFollowUpSeq;
    uint16_t lastDelayRespSeq;
    uint8_t msReady;
    uint8_t smReady;
    uint8_t t2Valid;
    uint8_t t1Valid;
    uint8_t delayReqPending;
    uint8_t syncSeqValid;
    uint8_t followUpSeqValid;
    uint8_t delayRespSeqValid;
    uint8_t twoStep;
    uint8_t unicastDelayReq;
};

// Keeps the context and programs timer 2. 0.
int ptp_slave_open(ptp_slave_context_t* context);
void ptp_slave_close(void);
// Entering SLAVE (also SLAVE to SLAVE: another master) starts from a clear
// context, keeping the unicast choice, and drops stale receive times.
void ptp_slave_change_portState(uint8_t oldState, uint8_t newState);

// Message handlers of the receive dispatch. 0.
int ptp_slave_rcv_Sync(const ptp_rcv_context_t* context);
int ptp_slave_rcv_Follow_Up(const ptp_rcv_context_t* context);
int ptp_slave_rcv_Delay_Resp(const ptp_rcv_context_t* context);
// Handler of cycle timer 2.
void ptp_slave_cycle_send_Delay_Req(void);

// -7..4, else -5; a new value reprograms timer 2. 0.
int ptp_set_logMinDelayReqInterval(int8_t logMinDelayReqInterval);
void ptp_slave_set_unicast_delay_req(uint8_t enable);
uint8_t ptp_slave_get_unicast_delay_req(void);
uint8_t ptp_slave_curr_sync_is_two_step(void);
