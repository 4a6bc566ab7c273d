#pragma once
// The master list: every master heard on any domain, keyed by its port
// identity and eth_num, reported to the application through the master
// callback as it comes, changes and goes. One list per open of the stack;
// touched on the stack thread or under sem_app, and the callback runs
// there too.

#include "virivi/src/core/ptp_dataset.h"

#include <cstdint>

#define PTP_MASTER_LIST_SIZE 128u

// Kinds of the master callback.
enum { PTP_MASTER_ADDED = 0, PTP_MASTER_REMOVED = 1, PTP_MASTER_CHANGED = 2 };

// In an entry of the list q_num counts the Announce messages since the
// entry was made, q_num_checked holds it at the last check and selected is
// the sync-master mark.
typedef void (*ptp_master_callback_fn_t)(void* user, const ptp_master_record_t* record, int32_t kind);

// Allocates the empty list: 0, or -7.
int ptp_bmc_list_open(void);
// Frees it; no entry is reported removed.
void ptp_bmc_list_close(void);
// The registration holds across opens.
void ptp_set_master_callback_fn(ptp_master_callback_fn_t fnc, void* user);

// An Announce: counted when its entry is unchanged, else reported changed;
// a new master takes the first free entry and is reported added (none
// free: not recorded).
void ptp_bmc_list_heard(const ptp_master_record_t* heard);
// Entries not heard since the last check are reported removed and freed.
void ptp_bmc_list_check(void);
// Marks every entry of the clock as the followed master, after clearing
// the last mark; -1 for none.
void ptp_bmc_list_sync_mark_on(uint64_t clockIdentity);
void ptp_bmc_list_sync_mark_off(void);
// Index of the last entry marked, -1 for none.
int32_t ptp_bmc_list_sync_index(void);
// The entry at an index, null when free or out of range (tests, dumps).
const ptp_master_record_t* ptp_bmc_list_entry(uint32_t index);
