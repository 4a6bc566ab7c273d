/*
 * Ranks the masters that compete to be followed and derives the port state from the ranking. An
 * Announce finds its sender's record or inserts one into a small array ordered by ptp_bmc_compare.
 * Two identical Announces in one window qualify a record, and only qualified records can be the
 * best. The window resets the counts of unqualified records, while the receipt timeout resets or
 * removes the qualified ones. Records move between slots, so an index holds only until the next
 * insertion, sort or removal.
 */
#include "virivi/src/core/ptp_bmc_table.h"

#include "virivi/src/core/ptp_misc.h"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

// The first of the pairs that differs decides; the smaller value is better.
int decide(std::initializer_list<std::pair<uint64_t, uint64_t>> pairs, int all_equal)
{
    // With priority1 128 on both sides and clockClass 6 against 248, the first pair ties and the
    // second returns PTP_BMC_A_BETTER; the later pairs are not looked at.
    for (const auto& p : pairs)
        if (p.first != p.second)
            return p.first < p.second ? PTP_BMC_A_BETTER : PTP_BMC_B_BETTER;
    return all_equal;
}

void swap_records(ptp_foreignMasterDS_t* t, uint32_t i, uint32_t j)
{
    std::swap(t->rec[i], t->rec[j]);
}

// Identical records are not worse than each other, so the sorting loops stop at a tie instead of
// swapping.
bool worse(const ptp_master_record_t* a, const ptp_master_record_t* b)
{
    return ptp_bmc_compare(a, b) == PTP_BMC_B_BETTER;
}

// Contents of a known record changed: move it down while the next one is
// better, else up while the previous one is worse. Returns its new index.
uint32_t resort(ptp_foreignMasterDS_t* t, uint32_t j)
{
    const uint32_t start = j;
    while (j + 1 < t->rec_num && worse(&t->rec[j], &t->rec[j + 1])) {
        swap_records(t, j, j + 1);
        ++j;
    }
    if (j == start)
        while (j > 0 && worse(&t->rec[j - 1], &t->rec[j])) {
            swap_records(t, j - 1, j);
            --j;
        }
    return j;
}

void new_record(ptp_master_record_t* slot, const ptp_master_record_t* heard)
{
    *slot = *heard;
    slot->q_num = 1;
    slot->q_num_checked = 0;
    slot->is_q = 0;
    slot->selected = 0;
}

int insert(ptp_foreignMasterDS_t* t, const ptp_master_record_t* heard)
{
    uint32_t k = 0;
    // Passes over records better than or equal to heard, so on a tie the older record stays in
    // front.
    while (k < t->rec_num && !worse(&t->rec[k], heard))
        ++k;
    if (k == t->rec_num) {
        if (t->rec_num == PTP_FOREIGN_MASTER_MAX)
            return -1;
        new_record(&t->rec[t->rec_num++], heard);
        return static_cast<int>(k);
    }
    // Only a full table pushes a record out; the followed one stays.
    if (t->rec_num == PTP_FOREIGN_MASTER_MAX && t->rec[PTP_FOREIGN_MASTER_MAX - 1].selected)
        return -1;
    const uint32_t last = t->rec_num < PTP_FOREIGN_MASTER_MAX ? t->rec_num : PTP_FOREIGN_MASTER_MAX - 1;
    // Copies from the back so that no record is overwritten before it has moved. With 3 records
    // and k = 1, slots 2 and 1 move to 3 and 2 and rec_num becomes 4; with 5 records and k = 2,
    // the old slot 4 is lost.
    for (uint32_t i = last; i > k; --i)
        t->rec[i] = t->rec[i - 1];
    new_record(&t->rec[k], heard);
    if (t->rec_num < PTP_FOREIGN_MASTER_MAX)
        ++t->rec_num;
    return static_cast<int>(k);
}

void remove(ptp_foreignMasterDS_t* t, uint32_t i)
{
    for (; i + 1 < t->rec_num; ++i)
        t->rec[i] = t->rec[i + 1];
    --t->rec_num;
    memset(&t->rec[t->rec_num], 0, sizeof(t->rec[0]));
}

} // namespace

int ptp_bmc_compare(const ptp_master_record_t* a, const ptp_master_record_t* b)
{
    // Different grandmasters are ranked by their own quality with the identity as the last
    // tie-break. It differs here, so this branch cannot end in PTP_BMC_IDENTICAL.
    if (a->grandmasterIdentity != b->grandmasterIdentity) {
        const ptp_ClockQuality_t& qa = a->grandmasterClockQuality;
        const ptp_ClockQuality_t& qb = b->grandmasterClockQuality;
        return decide({{a->grandmasterPriority1, b->grandmasterPriority1},
                       {qa.clockClass, qb.clockClass},
                       {qa.clockAccuracy, qb.clockAccuracy},
                       {qa.offsetScaledLogVariance, qb.offsetScaledLogVariance},
                       {a->grandmasterPriority2, b->grandmasterPriority2},
                       {a->grandmasterIdentity, b->grandmasterIdentity}},
                      PTP_BMC_IDENTICAL);
    }
    // With the same grandmaster the path decides: fewer steps win, then the lower sender identity,
    // port number and eth_num.
    return decide({{a->stepsRemoved, b->stepsRemoved},
                   {a->sourcePortIdentity.clockIdentity, b->sourcePortIdentity.clockIdentity},
                   {a->sourcePortIdentity.portNumber, b->sourcePortIdentity.portNumber},
                   {a->eth_num, b->eth_num}},
                  PTP_BMC_IDENTICAL);
}

bool ptp_bmc_same_sender(const ptp_master_record_t* a, const ptp_master_record_t* b)
{
    return ptp_cmp_PortIdentity(&a->sourcePortIdentity, &b->sourcePortIdentity) == 0 && a->eth_num == b->eth_num;
}

// A new originTimestamp or address alone leaves the Announce the same, and the stored values of
// those two are then not refreshed.
bool ptp_bmc_same_announce(const ptp_master_record_t* a, const ptp_master_record_t* b)
{
    const ptp_ClockQuality_t& qa = a->grandmasterClockQuality;
    const ptp_ClockQuality_t& qb = b->grandmasterClockQuality;
    return a->currentUtcOffset == b->currentUtcOffset && a->grandmasterPriority1 == b->grandmasterPriority1 &&
           qa.clockClass == qb.clockClass && qa.clockAccuracy == qb.clockAccuracy &&
           qa.offsetScaledLogVariance == qb.offsetScaledLogVariance &&
           a->grandmasterPriority2 == b->grandmasterPriority2 && a->grandmasterIdentity == b->grandmasterIdentity &&
           a->stepsRemoved == b->stepsRemoved && a->timeSource == b->timeSource && a->flagField == b->flagField;
}

// Leaves the sender's identity, the counts and the is_q and selected flags alone, so callers first
// match the records with ptp_bmc_same_sender.
void ptp_bmc_take_announce(ptp_master_record_t* to, const ptp_master_record_t* from)
{
    to->address = from->address;
    to->originTimestamp = from->originTimestamp;
    to->currentUtcOffset = from->currentUtcOffset;
    to->grandmasterPriority1 = from->grandmasterPriority1;
    to->grandmasterClockQuality = from->grandmasterClockQuality;
    to->grandmasterPriority2 = from->grandmasterPriority2;
    to->grandmasterIdentity = from->grandmasterIdentity;
    to->stepsRemoved = from->stepsRemoved;
    to->timeSource = from->timeSource;
    to->flagField = from->flagField;
}

int ptp_fm_best_index(const ptp_foreignMasterDS_t* t)
{
    for (uint32_t i = 0; i < t->rec_num; ++i)
        if (t->rec[i].is_q)
            return static_cast<int>(i);
    return -1;
}

// Returns a copy of the identity rather than an index, so the result can be held across a table
// change and compared afterwards.
ptp_bmc_best_t ptp_fm_best(const ptp_foreignMasterDS_t* t)
{
    ptp_bmc_best_t best = {};
    const int i = ptp_fm_best_index(t);
    if (i >= 0) {
        best.valid = 1;
        best.identity = t->rec[i].sourcePortIdentity;
        best.eth_num = t->rec[i].eth_num;
    }
    return best;
}

bool ptp_fm_best_changed(const ptp_bmc_best_t* before, const ptp_bmc_best_t* after)
{
    if (before->valid != after->valid)
        return true;
    return before->valid && (ptp_cmp_PortIdentity(&before->identity, &after->identity) != 0 ||
                             before->eth_num != after->eth_num);
}

int ptp_fm_announce(ptp_foreignMasterDS_t* t, const ptp_master_record_t* heard, bool* selected_changed)
{
    *selected_changed = false;
    for (uint32_t j = 0; j < t->rec_num; ++j) {
        ptp_master_record_t& r = t->rec[j];
        if (!ptp_bmc_same_sender(&r, heard))
            continue;
        if (ptp_bmc_same_announce(&r, heard)) {
            if (++r.q_num >= 2)
                r.is_q = 1;
            return static_cast<int>(j);
        }
        ptp_bmc_take_announce(&r, heard);
        if (!r.is_q) {
            // The count restarts with this Announce; an identical one must follow in the same
            // window to qualify the record.
            r.q_num = 1;
            return static_cast<int>(j);
        }
        *selected_changed = r.selected != 0;
        // The sort can put another record into the slot r refers to, so the selected flag has to
        // be read before it.
        return static_cast<int>(resort(t, j));
    }
    return insert(t, heard);
}

// One Announce before the reset and one after leave q_num at 1, which does not qualify. Qualified
// records are skipped because their count serves the receipt timeout.
void ptp_fm_window(ptp_foreignMasterDS_t* t)
{
    for (uint32_t i = 0; i < t->rec_num; ++i)
        if (!t->rec[i].is_q)
            t->rec[i].q_num = 0;
}

uint32_t ptp_fm_receipt_timeout(ptp_foreignMasterDS_t* t)
{
    uint32_t removed = 0;
    // A record that moves into a freed slot waits for the next expiry.
    for (uint32_t i = 0; i < t->rec_num; ++i) {
        ptp_master_record_t& r = t->rec[i];
        if (!r.is_q)
            continue;
        if (r.q_num > 0) {
            r.q_num = 0;
        } else {
            remove(t, i);
            ++removed;
        }
    }
    return removed;
}

void ptp_fm_select(ptp_foreignMasterDS_t* t, int i)
{
    // Walks all slots, so -1 matches none and clears every mark. The index must be taken after the
    // last reordering.
    for (uint32_t j = 0; j < PTP_FOREIGN_MASTER_MAX; ++j)
        t->rec[j].selected = static_cast<int>(j) == i ? 1 : 0;
}

uint8_t ptp_fm_recommended_state(const ptp_foreignMasterDS_t* t)
{
    const int best = ptp_fm_best_index(t);
    if (best < 0)
        return gp_defaultDS->slaveOnly ? PTP_PORT_STATE_LISTENING : PTP_PORT_STATE_MASTER;
    if (gp_defaultDS->slaveOnly)
        return PTP_PORT_STATE_SLAVE;
    // The own clock presented as an Announce.
    ptp_master_record_t own = {};
    own.sourcePortIdentity = gp_portDS->portIdentity;
    own.grandmasterIdentity = gp_defaultDS->clockIdentity;
    own.grandmasterPriority1 = gp_defaultDS->priority1;
    own.grandmasterClockQuality = gp_defaultDS->clockQuality;
    own.grandmasterPriority2 = gp_defaultDS->priority2;
    if (ptp_bmc_compare(&t->rec[best], &own) == PTP_BMC_B_BETTER)
        return PTP_PORT_STATE_MASTER;
    // A clock of clockClass 127 or below does not become a slave in IEEE 1588, so it goes PASSIVE
    // when it loses; one with 248 becomes SLAVE.
    return gp_defaultDS->clockQuality.clockClass > 127 ? PTP_PORT_STATE_SLAVE : PTP_PORT_STATE_PASSIVE;
}
