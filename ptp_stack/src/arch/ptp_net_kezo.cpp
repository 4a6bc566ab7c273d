/*
 * Turns PTP messages into complete Ethernet, IPv4 and UDP frames and passes traffic between the
 * stack and the packet threads through two rings. Outgoing messages are framed as they are queued,
 * and ptp_net_kezo_get_snd_ptp_pkt hands them to the sending thread; event messages then wait for
 * their transmit time stamp. Incoming messages get their receive time stamp in
 * ptp_net_kezo_set_rcv_ptp_pkt and are fetched with ptp_net_rcv_message. Each ring has its own
 * mutex, and events only wake waiting threads, which then look at the ring again.
 * ptp_net_kezo_open must come before any other call, and ptp_net_start supplies the ports.
 */
#include "src/arch/ptp_net_kezo.h"

#include "src/arch/ptp_dev_kezo.h"
#include "src/arch/ptp_sys_linux.h"
#include "virivi/src/core/ptp_log.h"
#include "virivi/src/core/ptp_misc.h"
#include "virivi/src/core/ptp_ret.h"

#include <pthread.h>

#include <cstring>

namespace {

struct interface_t {
    uint8_t mac[6];
    uint8_t ip[4];
};

// A frame ready to send; length counts the headers as well as the message.
struct snd_slot_t {
    uint8_t frame[PTP_NET_FRAME_MAX_LENGTH];
    uint32_t length;
    uint32_t eth_num;
};

// write equal to read means either empty or full, and non_empty tells which. This way all
// PTP_NET_RING_SLOTS slots can be used.
struct snd_queue_t {
    snd_slot_t slot[PTP_NET_RING_SLOTS];
    uint32_t write, read;
    uint8_t non_empty;
    uint8_t woken; // a wake the send thread has not seen yet
    pthread_mutex_t mutex;
};

struct rcv_queue_t {
    ptp_net_rcv_message_t slot[PTP_NET_RING_SLOTS];
    uint32_t write, read;
    uint8_t non_empty;
    // Consumed by ptp_net_kezo_wait_rcv_room, so it is meant for the thread that fills this ring.
    // The reader in ptp_net_rcv_message is woken by PTP_NET_EVENT_WAKE instead.
    uint8_t woken; // a wake the receive thread has not seen yet
    pthread_mutex_t mutex;
};

// Guarded by g_snd_queue.mutex: the addresses, the group, the ports and
// the identification counter, which runs on across opens.
interface_t s_if[2];
ptp_net_address_t s_group;
// Keeps a group chosen before ptp_net_start from being replaced by the argument of that call.
uint8_t s_group_set;
uint16_t s_event_port, s_general_port;
uint16_t s_identification;

snd_queue_t g_snd_queue;
rcv_queue_t g_rcv_queue;

void put16(uint8_t* p, uint32_t v)
{
    ptp_conv_uint_to_array(p, v, 2);
}

void put32(uint8_t* p, uint32_t v)
{
    ptp_conv_uint_to_array(p, v, 4);
}

// RFC 1112: 01-00-5E and the low 23 bits of the group.
void group_from(uint32_t ip)
{
    s_group.ip = ip;
    // The mask drops the top bit of the group's second byte, so second bytes 0x81 and 0x01 both
    // give 0x01 and share a MAC address. The caller holds g_snd_queue.mutex.
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>((ip >> 16) & 0x7F),
                            static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
    memcpy(s_group.mac, mac, 6);
    s_group_set = 1;
}

// A failure is logged and the caller carries on.
void lock(pthread_mutex_t* mutex)
{
    if (pthread_mutex_lock(mutex) != 0)
        PTP_ERR("pthread_mutex_lock() error\n");
}

void unlock(pthread_mutex_t* mutex)
{
    if (pthread_mutex_unlock(mutex) != 0)
        PTP_ERR("pthread_mutex_unlock() error\n");
}

// RFC 791: ones' complement of the ones' complement sum of the header's
// 16-bit words.
uint16_t ipv4_checksum(const uint8_t* header)
{
    // The checksum field must be zero when this runs. Ten words add up to at most 0x9FFF6, so the
    // sum cannot overflow.
    uint32_t sum = 0;
    for (unsigned i = 0; i < 20; i += 2)
        sum += (uint32_t{header[i]} << 8) | header[i + 1];
    // Adds the carries back in: 0x2345F becomes 0x345F + 2 = 0x3461, whose complement is 0xCB9E.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The caller holds g_snd_queue.mutex, because this reads the addresses and advances the
// identification counter. A null dest selects the multicast group. The layout is 14 bytes of
// Ethernet, 20 of IPv4 and 8 of UDP, so the message starts at byte 42.
void build_frame(uint8_t* f, const uint8_t* msg, uint32_t length, const ptp_net_address_t* dest,
                 uint32_t eth_num, uint16_t port)
{
    const interface_t& src = s_if[eth_num == 0 ? 0 : 1];
    const ptp_net_address_t& to = dest ? *dest : s_group;
    memcpy(f, to.mac, 6);
    memcpy(f + 6, src.mac, 6);
    put16(f + 12, 0x0800);
    uint8_t* ip = f + 14;
    // IP version 4 with a header of five 32-bit words, that is 20 bytes without options.
    ip[0] = 0x45;
    // DSCP 46, expedited forwarding, shifted past the two ECN bits: 46 x 4 = 0xB8.
    ip[1] = 0xB8;
    // IPv4 header, UDP header and message: a 44-byte message gives 72.
    put16(ip + 2, length + 28);
    // One counter serves both interfaces and wraps from 65535 to 0.
    put16(ip + 4, s_identification++);
    // Don't Fragment is set and the fragment offset is zero.
    put16(ip + 6, 0x4000);
    // A time to live of 1 keeps the frame on the local network, as routers do not forward it.
    ip[8] = 1;
    ip[9] = 17;
    // Zero while the sum is taken; the real value is written once the addresses are in place.
    put16(ip + 10, 0);
    memcpy(ip + 12, s_if[0].ip, 4);
    put32(ip + 16, to.ip);
    put16(ip + 10, ipv4_checksum(ip));
    uint8_t* udp = f + 34;
    put16(udp, port);
    put16(udp + 2, port);
    put16(udp + 4, length + 8);
    // Zero tells the receiver that no UDP checksum was computed, which IPv4 allows.
    put16(udp + 6, 0);
    memcpy(f + PTP_NET_HEADER_LENGTH, msg, length);
}

int snd_ptp_message(const uint8_t* msg, uint32_t length, const ptp_net_address_t* dest, uint32_t eth_num,
                    bool event)
{
    // Checked before a slot is touched, so a message that is too long leaves the ring unchanged.
    if (length > PTP_MESSAGE_MAX_LENGTH) {
        PTP_ERR("snd_ptp_message: length over!\n");
        return PTP_RET_TOO_LONG;
    }
    lock(&g_snd_queue.mutex);
    // A full ring refuses the new message and keeps the older ones.
    if (g_snd_queue.non_empty && g_snd_queue.write == g_snd_queue.read) {
        PTP_ERR("snd_ptp_message: overflow!\n");
        unlock(&g_snd_queue.mutex);
        return PTP_RET_NO_SPACE;
    }
    snd_slot_t& slot = g_snd_queue.slot[g_snd_queue.write];
    build_frame(slot.frame, msg, length, dest, eth_num, event ? s_event_port : s_general_port);
    slot.length = length + PTP_NET_HEADER_LENGTH;
    slot.eth_num = eth_num;
    g_snd_queue.non_empty = 1;
    g_snd_queue.write = (g_snd_queue.write + 1) % PTP_NET_RING_SLOTS;
    // Set once the slot is complete and before the mutex is released, so a thread woken by it
    // finds the frame as soon as it gets the lock.
    ptp_sys_set_event(PTP_NET_EVENT_SND);
    unlock(&g_snd_queue.mutex);
    return PTP_RET_OK;
}

} // namespace

int ptp_net_kezo_open(const uint8_t mac0[6], const uint8_t mac1[6], const uint8_t ip0[4], const uint8_t ip1[4])
{
    if (pthread_mutex_init(&g_snd_queue.mutex, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error: g_snd_queue.mutex\n");
        return PTP_RET_TOO_LONG;
    }
    if (pthread_mutex_init(&g_rcv_queue.mutex, nullptr) != 0) {
        PTP_ERR("pthread_mutex_init() error: g_rcv_queue.mutex\n");
        // Undoes the first initialisation, so a failed open leaves no mutex behind.
        pthread_mutex_destroy(&g_snd_queue.mutex);
        return PTP_RET_TOO_LONG;
    }
    memcpy(s_if[0].mac, mac0, 6);
    memcpy(s_if[1].mac, mac1, 6);
    memcpy(s_if[0].ip, ip0, 4);
    memcpy(s_if[1].ip, ip1, 4);
    PTP_LOG("ptp_net_kezo_open()\n");
    for (unsigned n = 0; n < 2; ++n) {
        const uint8_t* m = s_if[n].mac;
        const uint8_t* a = s_if[n].ip;
        PTP_LOG("src_mac_%u=0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", n + 1, m[0], m[1], m[2], m[3], m[4], m[5]);
        PTP_LOG("src_ip_%u=%u.%u.%u.%u\n", n + 1, a[0], a[1], a[2], a[3]);
    }
    // The state is reset without taking a lock, so no other thread may use the rings until open
    // has returned.
    g_snd_queue.write = g_snd_queue.read = 0;
    g_snd_queue.non_empty = 0;
    g_rcv_queue.write = g_rcv_queue.read = 0;
    g_rcv_queue.non_empty = 0;
    g_rcv_queue.woken = 0;
    memset(&s_group, 0, sizeof(s_group));
    // The next ptp_net_start takes its own group again unless one is set before it.
    s_group_set = 0;
    return PTP_RET_OK;
}

// Both packet threads and all callers must be done by now: destroying a mutex that is locked or
// still in use is undefined.
void ptp_net_kezo_close(void)
{
    if (pthread_mutex_destroy(&g_snd_queue.mutex) != 0)
        PTP_ERR("pthread_mutex_destroy() error: g_snd_queue.mutex\n");
    if (pthread_mutex_destroy(&g_rcv_queue.mutex) != 0)
        PTP_ERR("pthread_mutex_destroy() error: g_rcv_queue.mutex\n");
}

// The ports are replaced on every start, the group only if none has been set since open.
int ptp_net_start(uint32_t group, uint16_t event_port, uint16_t general_port)
{
    lock(&g_snd_queue.mutex);
    if (!s_group_set)
        group_from(group);
    s_event_port = event_port;
    s_general_port = general_port;
    unlock(&g_snd_queue.mutex);
    return PTP_RET_OK;
}

void ptp_net_stop(void) {}

// Takes effect for messages queued from now on; frames already in the ring keep the destination
// they were built with.
void ptp_net_kezo_set_multicast_address(uint32_t group)
{
    lock(&g_snd_queue.mutex);
    group_from(group);
    unlock(&g_snd_queue.mutex);
}

// Changes interface 0 only; frames already queued keep the old source address.
void ptp_net_kezo_set_src_ip_address(const uint8_t ip[4])
{
    lock(&g_snd_queue.mutex);
    memcpy(s_if[0].ip, ip, 4);
    unlock(&g_snd_queue.mutex);
}

void ptp_net_kezo_set_src_mac_address(const uint8_t mac[6])
{
    lock(&g_snd_queue.mutex);
    memcpy(s_if[0].mac, mac, 6);
    unlock(&g_snd_queue.mutex);
}

// Copied under the lock, so a concurrent change cannot yield a mix of old and new bytes. Any
// eth_num other than 0 means the second interface.
void ptp_net_get_mac_addr(uint8_t mac[6], uint32_t eth_num)
{
    lock(&g_snd_queue.mutex);
    memcpy(mac, s_if[eth_num == 0 ? 0 : 1].mac, 6);
    unlock(&g_snd_queue.mutex);
}

uint32_t ptp_net_get_ip_addr(uint32_t eth_num)
{
    lock(&g_snd_queue.mutex);
    const uint32_t ip = static_cast<uint32_t>(ptp_conv_uint_from_array(s_if[eth_num == 0 ? 0 : 1].ip, 4));
    unlock(&g_snd_queue.mutex);
    return ip;
}

// Blocks until the transmit time stamp is found or the polls run out. Another thread has to fetch
// and send the frame meanwhile, so this must not be called from the thread that runs
// ptp_net_kezo_get_snd_ptp_pkt.
int ptp_net_snd_event_message(const uint8_t* msg, uint32_t length, ptp_int128_t* tod,
                              const ptp_net_address_t* dest, uint32_t eth_num, uint16_t* capturedSequenceId)
{
    uint8_t messageType = 0;
    uint16_t sequenceId = 0;
    // Type and sequenceId are needed for the time stamp lookup; if either cannot be read, nothing
    // is queued.
    if (ptp_header_get_messageType(msg, length, &messageType) != 0 ||
        ptp_header_get_sequenceId(msg, length, &sequenceId) != 0)
        return PTP_RET_BAD_MESSAGE;
    // A full ring also comes back as PTP_RET_TOO_LONG here, while ptp_net_snd_general_message
    // passes PTP_RET_NO_SPACE through.
    if (snd_ptp_message(msg, length, dest, eth_num, true) != 0)
        return PTP_RET_TOO_LONG;
    // The message is already queued at this point, so an error here does not mean that it was not
    // sent.
    if (ptp_dev_kezo_get_snd_tod(tod, messageType, sequenceId, eth_num, capturedSequenceId) != 0)
        return PTP_RET_BAD_MESSAGE;
    return PTP_RET_OK;
}

int ptp_net_snd_general_message(const uint8_t* msg, uint32_t length, const ptp_net_address_t* dest,
                                uint32_t eth_num)
{
    return snd_ptp_message(msg, length, dest, eth_num, false);
}

// Returns 1 with a frame, or 0 after a wake or a timeout. frame must have room for
// PTP_NET_FRAME_MAX_LENGTH bytes.
int ptp_net_kezo_get_snd_ptp_pkt(uint8_t* frame, uint32_t* length, uint32_t* eth_num)
{
    // Cleared before the ring is examined: a message queued after the clear sets the event again
    // and ends the wait. Clearing after the check could lose that signal.
    ptp_sys_clear_event(PTP_NET_EVENT_SND);
    for (;;) {
        lock(&g_snd_queue.mutex);
        if (g_snd_queue.non_empty) {
            const snd_slot_t& slot = g_snd_queue.slot[g_snd_queue.read];
            memcpy(frame, slot.frame, slot.length);
            *length = slot.length;
            *eth_num = slot.eth_num;
            g_snd_queue.read = (g_snd_queue.read + 1) % PTP_NET_RING_SLOTS;
            // read catching up with write after a removal means empty, never full.
            if (g_snd_queue.read == g_snd_queue.write)
                g_snd_queue.non_empty = 0;
            unlock(&g_snd_queue.mutex);
            return 1;
        }
        // Looked at only when the ring is empty, so queued frames go out before a wake is
        // reported.
        if (g_snd_queue.woken) {
            g_snd_queue.woken = 0;
            unlock(&g_snd_queue.mutex);
            return 0;
        }
        unlock(&g_snd_queue.mutex);
        uint32_t bits = 0;
        if (!ptp_sys_wait_event_timeout(PTP_NET_EVENT_SND, &bits, PTP_NET_SND_WAIT_MS))
            return 0;
        ptp_sys_clear_event(PTP_NET_EVENT_SND);
    }
}

void ptp_net_kezo_wake_snd(void)
{
    lock(&g_snd_queue.mutex);
    // The flag carries the wake and the event merely ends a wait. A thread that is busy elsewhere
    // still finds the flag on a later call.
    g_snd_queue.woken = 1;
    unlock(&g_snd_queue.mutex);
    ptp_sys_set_event(PTP_NET_EVENT_SND);
}

int ptp_net_kezo_set_rcv_ptp_pkt(const uint8_t* msg, uint32_t length, uint32_t eth_num, uint32_t sender_ip,
                                 const uint8_t sender_mac[6])
{
    uint8_t messageType = 0;
    if (int ret = ptp_header_get_messageType(msg, length, &messageType)) {
        PTP_ERR("ptp_net_kezo_set_rcv_ptp_pkt() msg type failed\n");
        return ret;
    }
    // Event messages take the receive time the MAC unit captured: a Sync
    // without one is of no use; a Delay_Req goes on without it.
    uint8_t has_tod = 0;
    ptp_int128_t tod = {0, 0};
    if (messageType == PTP_MSG_SYNC || messageType == PTP_MSG_DELAY_REQ) {
        ptp_PortIdentity_t source;
        uint16_t sequenceId = 0;
        if (ptp_header_get_sourcePortIdentity(msg, length, &source) != 0) {
            PTP_ERR("ptp_net_kezo_set_rcv_ptp_pkt() source identity\n");
            return PTP_RET_BAD_MESSAGE;
        }
        if (ptp_header_get_sequenceId(msg, length, &sequenceId) != 0) {
            PTP_ERR("ptp_net_kezo_set_rcv_ptp_pkt() Seq Id\n");
            return PTP_RET_BAD_MESSAGE;
        }
        // Done before the ring is locked, so the FIFO work does not hold up the reader.
        if (ptp_dev_kezo_get_rcv_tod(&tod, &source, messageType, sequenceId, eth_num) == 0) {
            has_tod = 1;
        } else if (messageType == PTP_MSG_SYNC) {
            PTP_ERR("ptp_net_kezo_set_rcv_ptp_pkt() no timestamp\n");
            return PTP_RET_BAD_MESSAGE;
        }
    }
    lock(&g_rcv_queue.mutex);
    // The new message is dropped when the ring is full; ptp_net_kezo_wait_rcv_room lets the
    // filling thread wait beforehand.
    if (g_rcv_queue.non_empty && g_rcv_queue.write == g_rcv_queue.read) {
        PTP_ERR("ptp_net_kezo_set_rcv_ptp_pkt(): overflow!\n");
        unlock(&g_rcv_queue.mutex);
        return PTP_RET_NO_SPACE;
    }
    ptp_net_rcv_message_t& slot = g_rcv_queue.slot[g_rcv_queue.write];
    memcpy(slot.msg, msg, length);
    slot.length = length;
    // Slots are reused, so a message without a time stamp gets a zero tod to replace the old one,
    // and has_tod tells it from a real time.
    slot.has_tod = has_tod;
    if (has_tod)
        ptp_calc_conv_to_Timestamp(&slot.tod, &tod);
    else
        slot.tod = ptp_Timestamp_t{0, 0};
    slot.sender.ip = sender_ip;
    memcpy(slot.sender.mac, sender_mac, 6);
    slot.eth_num = eth_num;
    g_rcv_queue.non_empty = 1;
    g_rcv_queue.write = (g_rcv_queue.write + 1) % PTP_NET_RING_SLOTS;
    ptp_sys_set_event(PTP_NET_EVENT_RCV);
    unlock(&g_rcv_queue.mutex);
    return PTP_RET_OK;
}

// Returns 1 when a slot is free and 0 after a wake or a timeout. No slot is reserved, so the
// answer holds only while no other thread fills the ring. timeout_ms limits each single wait: if
// the ring is full again after an event, a new full wait begins.
int ptp_net_kezo_wait_rcv_room(uint32_t timeout_ms)
{
    for (;;) {
        // Cleared before the check, so room made after it sets the event again.
        ptp_sys_clear_event(PTP_NET_EVENT_ROOM);
        lock(&g_rcv_queue.mutex);
        if (!(g_rcv_queue.non_empty && g_rcv_queue.write == g_rcv_queue.read)) {
            unlock(&g_rcv_queue.mutex);
            return 1;
        }
        // Room takes precedence; a wake that arrives while slots are free stays pending until a
        // call finds the ring full.
        if (g_rcv_queue.woken) {
            g_rcv_queue.woken = 0;
            unlock(&g_rcv_queue.mutex);
            return 0;
        }
        unlock(&g_rcv_queue.mutex);
        uint32_t bits = 0;
        if (!ptp_sys_wait_event_timeout(PTP_NET_EVENT_ROOM, &bits, timeout_ms))
            return 0;
    }
}

void ptp_net_kezo_wake_rcv_room(void)
{
    lock(&g_rcv_queue.mutex);
    g_rcv_queue.woken = 1;
    ptp_sys_set_event(PTP_NET_EVENT_ROOM);
    unlock(&g_rcv_queue.mutex);
}

int ptp_net_rcv_message(ptp_net_rcv_message_t* record)
{
    // A length of 0 together with PTP_RET_OK is how the caller recognises an interrupted wait.
    record->length = 0;
    uint32_t bits = 0;
    for (;;) {
        ptp_sys_clear_event(PTP_NET_EVENT_RCV);
        lock(&g_rcv_queue.mutex);
        if (g_rcv_queue.non_empty) {
            *record = g_rcv_queue.slot[g_rcv_queue.read];
            g_rcv_queue.read = (g_rcv_queue.read + 1) % PTP_NET_RING_SLOTS;
            if (g_rcv_queue.read == g_rcv_queue.write)
                g_rcv_queue.non_empty = 0;
            // Tells a thread in ptp_net_kezo_wait_rcv_room that a slot has become free.
            ptp_sys_set_event(PTP_NET_EVENT_ROOM);
            unlock(&g_rcv_queue.mutex);
            return PTP_RET_OK;
        }
        unlock(&g_rcv_queue.mutex);
        // bits comes from the previous wait, and the ring has been checked again since, so a
        // message that arrived along with the interrupt is delivered first. The wake event then
        // stays set for the next call.
        if (bits & PTP_NET_EVENT_WAKE) {
            ptp_sys_clear_event(PTP_NET_EVENT_WAKE);
            return PTP_RET_OK;
        }
        // Has no timeout: only a message or ptp_net_interrupt_rcv_message ends it.
        ptp_sys_wait_event(PTP_NET_EVENT_RCV | PTP_NET_EVENT_WAKE, &bits);
    }
}

void ptp_net_interrupt_rcv_message(void)
{
    ptp_sys_set_event(PTP_NET_EVENT_WAKE);
}

// Messages already in the receive ring keep their time stamps, which were copied into their slots.
void ptp_net_clear_timestamp_buffer(void)
{
    ptp_dev_kezo_clear_rcv_tod_buffer();
}
