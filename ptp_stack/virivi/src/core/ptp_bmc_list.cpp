/*
 * Remembers masters in a fixed array of slots on the heap, where a parallel used flag tells a live
 * entry from a free one. An Announce raises the count of its entry, refreshes its contents or
 * fills a free slot; the check compares counts and frees the entries whose count stood still. A
 * separate mark shows which master is followed. Until the open has succeeded, Announces, checks
 * and marks are ignored.
 */
#include "virivi/src/core/ptp_bmc_list.h"

#include "virivi/src/core/ptp_bmc_table.h"
#include "virivi/src/core/ptp_ret.h"

#include <cstdlib>
#include <cstring>

namespace {

struct list_t {
    ptp_master_record_t entry[PTP_MASTER_LIST_SIZE];
    uint8_t used[PTP_MASTER_LIST_SIZE];
};

list_t* s_list = nullptr;
int32_t s_syncMasterIndex = -1;
ptp_master_callback_fn_t s_callback = nullptr;
void* s_callback_user = nullptr;

// The callback gets a pointer into the list itself, so a receiver that needs the data later must
// copy it: a removed slot is zeroed right after the report.
void report(const ptp_master_record_t* entry, int32_t kind)
{
    if (s_callback)
        s_callback(s_callback_user, entry, kind);
}

// Reads s_list without a test of its own; both callers have checked it for null.
void clear_mark()
{
    if (s_syncMasterIndex >= 0 && s_syncMasterIndex < static_cast<int32_t>(PTP_MASTER_LIST_SIZE)) {
        ptp_master_record_t& e = s_list->entry[s_syncMasterIndex];
        e.selected = 0;
        report(&e, PTP_MASTER_CHANGED);
    }
}

} // namespace

int ptp_bmc_list_open(void)
{
    s_list = static_cast<list_t*>(calloc(1, sizeof(list_t)));
    if (!s_list)
        return PTP_RET_NO_SPACE;
    s_syncMasterIndex = -1;
    return PTP_RET_OK;
}

void ptp_bmc_list_close(void)
{
    free(s_list);
    s_list = nullptr;
    s_syncMasterIndex = -1;
}

void ptp_set_master_callback_fn(ptp_master_callback_fn_t fnc, void* user)
{
    s_callback = fnc;
    s_callback_user = user;
}

void ptp_bmc_list_heard(const ptp_master_record_t* heard)
{
    if (!s_list)
        return;
    int free_index = -1;
    for (uint32_t i = 0; i < PTP_MASTER_LIST_SIZE; ++i) {
        ptp_master_record_t& e = s_list->entry[i];
        if (!s_list->used[i]) {
            if (free_index < 0)
                free_index = static_cast<int>(i);
            continue;
        }
        if (!ptp_bmc_same_sender(&e, heard))
            continue;
        if (ptp_bmc_same_announce(&e, heard)) {
            ++e.q_num;
        } else {
            // The counts and the selected mark are left as they are, so a followed master stays
            // marked when its contents change.
            ptp_bmc_take_announce(&e, heard);
            report(&e, PTP_MASTER_CHANGED);
        }
        return;
    }
    if (free_index < 0)
        return;
    ptp_master_record_t& e = s_list->entry[free_index];
    e = *heard;
    e.q_num = 1;
    e.q_num_checked = 0;
    e.is_q = 0;
    e.selected = 0;
    s_list->used[free_index] = 1;
    report(&e, PTP_MASTER_ADDED);
}

void ptp_bmc_list_check(void)
{
    if (!s_list)
        return;
    for (uint32_t i = 0; i < PTP_MASTER_LIST_SIZE; ++i) {
        if (!s_list->used[i])
            continue;
        ptp_master_record_t& e = s_list->entry[i];
        // A new entry has q_num 1 and q_num_checked 0, so it passes its first check, which stores
        // the 1. If q_num is still 1 at the second check, the entry goes.
        if (e.q_num != e.q_num_checked) {
            e.q_num_checked = e.q_num;
            continue;
        }
        report(&e, PTP_MASTER_REMOVED);
        // The freed slot is no longer the followed master's.
        if (s_syncMasterIndex == static_cast<int32_t>(i))
            s_syncMasterIndex = -1;
        memset(&e, 0, sizeof(e));
        s_list->used[i] = 0;
    }
}

void ptp_bmc_list_sync_mark_on(uint64_t clockIdentity)
{
    if (!s_list)
        return;
    clear_mark();
    for (uint32_t i = 0; i < PTP_MASTER_LIST_SIZE; ++i) {
        ptp_master_record_t& e = s_list->entry[i];
        if (!s_list->used[i] || e.sourcePortIdentity.clockIdentity != clockIdentity)
            continue;
        e.selected = 1;
        s_syncMasterIndex = static_cast<int32_t>(i);
        report(&e, PTP_MASTER_CHANGED);
    }
}

void ptp_bmc_list_sync_mark_off(void)
{
    if (!s_list)
        return;
    clear_mark();
    s_syncMasterIndex = -1;
}

int32_t ptp_bmc_list_sync_index(void)
{
    return s_syncMasterIndex;
}

const ptp_master_record_t* ptp_bmc_list_entry(uint32_t index)
{
    if (!s_list || index >= PTP_MASTER_LIST_SIZE || !s_list->used[index])
        return nullptr;
    return &s_list->entry[index];
}
