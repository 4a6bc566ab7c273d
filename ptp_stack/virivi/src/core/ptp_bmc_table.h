#pragma once
// The best master clock's candidate table (foreignMasterDS): the masters
// of the own domain, best first by the data-set comparison, with their
// qualification counts, and the state the port should take from them.
// Everything here works on the table alone; the port-state change, the
// datasets and the notifications belong to ptp_bmc.

#include "virivi/src/core/ptp_dataset.h"

#include <cstdint>

#define PTP_FOREIGN_MASTER_MAX 5u

// In a record of this table q_num counts the Announce messages of the
// current window, is_q marks it qualified and selected marks the record
// the port follows.
struct ptp_foreignMasterDS_t {
    ptp_master_record_t rec[PTP_FOREIGN_MASTER_MAX];
    uint32_t rec_num;              // records in use, from slot 0
    uint8_t receiptTimeoutFired;   // the receipt timeout expired since the open
};

// Results of the data-set comparison.
enum { PTP_BMC_A_BETTER = 0, PTP_BMC_B_BETTER = 1, PTP_BMC_IDENTICAL = 3 };

// Compares the Announce data of two records (sender port identity,
// eth_num and body); smaller is better throughout.
int ptp_bmc_compare(const ptp_master_record_t* a, const ptp_master_record_t* b);
// The same sender: clockIdentity, portNumber and eth_num.
bool ptp_bmc_same_sender(const ptp_master_record_t* a, const ptp_master_record_t* b);
// The Announce contents both tables compare: currentUtcOffset through
// timeSource and the flagField (not the originTimestamp).
bool ptp_bmc_same_announce(const ptp_master_record_t* a, const ptp_master_record_t* b);
// Copies the sender address, the Announce body and the flagField.
void ptp_bmc_take_announce(ptp_master_record_t* to, const ptp_master_record_t* from);

// The identity of the best qualified record, to tell whether it changed.
struct ptp_bmc_best_t {
    uint8_t valid;
    ptp_PortIdentity_t identity;
    uint32_t eth_num;
};

// Index of the first qualified record, -1 when none.
int ptp_fm_best_index(const ptp_foreignMasterDS_t* t);
ptp_bmc_best_t ptp_fm_best(const ptp_foreignMasterDS_t* t);
bool ptp_fm_best_changed(const ptp_bmc_best_t* before, const ptp_bmc_best_t* after);

// An Announce of the own domain from the sender of heard. Counts it when
// the record is known and unchanged, otherwise takes the new contents and
// keeps the table sorted; a new sender is inserted at its place unless the
// table is full of better records or the fifth one, which would be pushed
// out, is selected. Returns the record's index afterwards, -1 when it was
// not recorded. *selected_changed is set when the contents of the
// qualified, selected record changed.
int ptp_fm_announce(ptp_foreignMasterDS_t* t, const ptp_master_record_t* heard, bool* selected_changed);
// End of a qualification window: unqualified records count from 0 again.
void ptp_fm_window(ptp_foreignMasterDS_t* t);
// Receipt timeout: a qualified record heard since the last expiry counts
// from 0 again, one not heard is removed. Returns the records removed.
uint32_t ptp_fm_receipt_timeout(ptp_foreignMasterDS_t* t);
// Marks record i (or none for -1) as the one followed.
void ptp_fm_select(ptp_foreignMasterDS_t* t, int i);

// The state the port should take with this table (needs gp_defaultDS and
// gp_portDS): LISTENING or MASTER without a qualified record, SLAVE when
// slave-only, otherwise MASTER when the own clock is better than the best
// record, else SLAVE (clockClass above 127) or PASSIVE.
uint8_t ptp_fm_recommended_state(const ptp_foreignMasterDS_t* t);
