/*
 * Keeps receive time stamps in a fixed ring so that one can later be looked up by sender identity,
 * message type, sequenceId and interface. A set overwrites the oldest slot once the ring has gone
 * round, and a get searches from the newest entry backwards. One static ring under one mutex
 * serves the whole process, so open must succeed before any other call and close must come last.
 */
#include "src/arch/rcv_tod_queue.h"

#include "virivi/src/core/ptp_log.h"

#include <pthread.h>

#include <cstring>

namespace {

struct entry_t {
    ptp_PortIdentity_t identity;
    uint8_t messageType;
    uint16_t sequenceId;
    ptp_Timestamp_t tod;
    uint32_t eth_num;
    uint8_t valid;
};

// Everything here is guarded by mutex once the queue is open.
struct queue_t {
    entry_t entry[RCV_TOD_QUEUE_SIZE];
    uint32_t newest;   // the first write goes to slot 0
    pthread_mutex_t mutex;
};

queue_t s_queue;

// The caller holds the lock, except in open, where no other thread may use the queue yet.
void clear_entries()
{
    memset(s_queue.entry, 0, sizeof(s_queue.entry));
    // The next set advances this by one, and (SIZE - 1 + 1) % SIZE is slot 0.
    s_queue.newest = RCV_TOD_QUEUE_SIZE - 1;
}

bool lock()
{
    if (pthread_mutex_lock(&s_queue.mutex) != 0) {
        PTP_ERR("pthread_mutex_lock() error\n");
        return false;
    }
    return true;
}

void unlock()
{
    if (pthread_mutex_unlock(&s_queue.mutex) != 0)
        PTP_ERR("pthread_mutex_unlock() error\n");
}

} // namespace

bool rcv_tod_queue_open(void)
{
    if (pthread_mutex_init(&s_queue.mutex, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error\n");
        return false;
    }
    clear_entries();
    return true;
}

void rcv_tod_queue_close(void)
{
    if (pthread_mutex_destroy(&s_queue.mutex) != 0)
        PTP_ERR("pthread_mutex_destroy() error\n");
}

bool rcv_tod_queue_set(const ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num)
{
    if (!lock())
        return false;
    s_queue.newest = (s_queue.newest + 1) % RCV_TOD_QUEUE_SIZE;
    entry_t& e = s_queue.entry[s_queue.newest];
    e.identity = *identity;
    e.messageType = messageType;
    e.sequenceId = sequenceId;
    e.tod = *tod;
    e.eth_num = eth_num;
    e.valid = 1;
    unlock();
    return true;
}

bool rcv_tod_queue_get(ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num)
{
    if (!lock())
        return false;
    // A match stays in the ring, so the same get succeeds again until the slot is overwritten or
    // cleared; tod is untouched when nothing matches.
    bool found = false;
    for (uint32_t n = 0; n < RCV_TOD_QUEUE_SIZE && !found; ++n) {
        // Adding the size keeps the unsigned index from going below zero: with newest 0 and n 1 it
        // gives the last slot. For duplicate keys the latest entry wins.
        const entry_t& e = s_queue.entry[(s_queue.newest + RCV_TOD_QUEUE_SIZE - n) % RCV_TOD_QUEUE_SIZE];
        if (e.valid && e.identity.clockIdentity == identity->clockIdentity &&
            e.identity.portNumber == identity->portNumber && e.messageType == messageType &&
            e.sequenceId == sequenceId && e.eth_num == eth_num) {
            *tod = e.tod;
            found = true;
        }
    }
    unlock();
    return found;
}

void rcv_tod_queue_clear(void)
{
    if (!lock())
        return;
    clear_entries();
    unlock();
}

void rcv_tod_queue_dirty_print(void)
{
    if (!lock())
        return;
    PTP_LOG("rcv_index=%u\n", s_queue.newest);
    // Walks in slot order, not by age, and prints empty slots too, as zeros.
    for (uint32_t i = 0; i < RCV_TOD_QUEUE_SIZE; ++i) {
        const entry_t& e = s_queue.entry[i];
        PTP_LOG("idx[%u] src[%#010llx.%#04x] msg[%u] seq[%u] num[%u] tod[%llu.%u]\n", i,
                static_cast<unsigned long long>(e.identity.clockIdentity), e.identity.portNumber, e.messageType,
                e.sequenceId, e.eth_num, static_cast<unsigned long long>(e.tod.seconds),
                static_cast<unsigned>(e.tod.nanoseconds));
    }
    unlock();
}
