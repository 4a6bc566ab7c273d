#pragma once
// The stack's network layer. The stack owns no socket: frames to send go
// out through a ring of whole Ethernet/IPv4/UDP frames that the facade's
// send thread empties, and received messages come in through a ring the
// facade's receive thread fills (Sync and Delay_Req with their hardware
// receive time stamps). Each ring holds 5 entries under its own mutex; the
// rings signal the stack's event word. Results are 0 or a negative stack
// code unless said otherwise.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_message.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

#define PTP_NET_HEADER_LENGTH 42u
#define PTP_NET_FRAME_MAX_LENGTH (PTP_NET_HEADER_LENGTH + PTP_MESSAGE_MAX_LENGTH)
#define PTP_NET_RING_SLOTS 5u
// Events of the stack's event word.
#define PTP_NET_EVENT_RCV 0x10000u
#define PTP_NET_EVENT_WAKE 0x20000u
#define PTP_NET_EVENT_SND 0x40000u
#define PTP_NET_EVENT_ROOM 0x80000u
// How long a call for a frame waits for one.
#define PTP_NET_SND_WAIT_MS 100u

// A received message as the stack thread takes it.
struct ptp_net_rcv_message_t {
    uint8_t msg[PTP_MESSAGE_MAX_LENGTH];
    uint32_t length;
    uint8_t has_tod;          // tod is valid
    ptp_Timestamp_t tod;      // hardware receive time
    ptp_net_address_t sender;
    uint32_t eth_num;
};

// Addresses in wire order (IPv4: network order). 0 or -11.
int ptp_net_kezo_open(const uint8_t mac0[6], const uint8_t mac1[6], const uint8_t ip0[4], const uint8_t ip1[4]);
void ptp_net_kezo_close(void);
// group: IPv4 of the multicast group, first octet most significant; taken
// unless a group is already set.
int ptp_net_start(uint32_t group, uint16_t event_port, uint16_t general_port);
void ptp_net_stop(void);
void ptp_net_kezo_set_multicast_address(uint32_t group);
// Interface 0's source addresses, in force for the next frame queued.
void ptp_net_kezo_set_src_ip_address(const uint8_t ip[4]);
void ptp_net_kezo_set_src_mac_address(const uint8_t mac[6]);
// Interface 0 for 0, interface 1 for any other number.
void ptp_net_get_mac_addr(uint8_t mac[6], uint32_t eth_num);
uint32_t ptp_net_get_ip_addr(uint32_t eth_num);

// Queues an event message (to the event port) and fetches its transmit
// time stamp and the sequenceId captured with it. dest: unicast
// destination, or null for the group. 0, -10 or -11.
int ptp_net_snd_event_message(const uint8_t* msg, uint32_t length, ptp_int128_t* tod,
                              const ptp_net_address_t* dest, uint32_t eth_num, uint16_t* capturedSequenceId);
// Queues a general message (to the general port). 0, -7 or -11.
int ptp_net_snd_general_message(const uint8_t* msg, uint32_t length, const ptp_net_address_t* dest,
                                uint32_t eth_num);

// The facade's send thread: copies the oldest frame (the buffer holds
// PTP_NET_FRAME_MAX_LENGTH octets) and returns 1; returns 0 when none came
// within PTP_NET_SND_WAIT_MS.
int ptp_net_kezo_get_snd_ptp_pkt(uint8_t* frame, uint32_t* length, uint32_t* eth_num);
// Makes the wait of ptp_net_kezo_get_snd_ptp_pkt under way (or the next)
// return 0 at once.
void ptp_net_kezo_wake_snd(void);
// The facade's receive thread: queues a received message (the UDP payload)
// with its sender's addresses. 0, -5 or -11 (length), -7 (ring full) or
// -10 (a Sync without identity, sequenceId or receive time stamp).
int ptp_net_kezo_set_rcv_ptp_pkt(const uint8_t* msg, uint32_t length, uint32_t eth_num, uint32_t sender_ip,
                                 const uint8_t sender_mac[6]);
// The facade's receive thread, before it reads a datagram: 1 once the
// receive ring has a free slot (at once when it has one), 0 when none came
// free within timeout_ms or after ptp_net_kezo_wake_rcv_room. Meanwhile the
// datagrams wait in their sockets.
int ptp_net_kezo_wait_rcv_room(uint32_t timeout_ms);
// Makes the wait of ptp_net_kezo_wait_rcv_room under way (or the next that
// finds the ring full) return 0 at once.
void ptp_net_kezo_wake_rcv_room(void);
// The stack thread: the oldest message, waiting for one; after a wake with
// nothing queued, length 0. Always 0.
int ptp_net_rcv_message(ptp_net_rcv_message_t* record);
void ptp_net_interrupt_rcv_message(void);
// Empties the MAC unit's receive FIFO and the receive time-stamp queue.
void ptp_net_clear_timestamp_buffer(void);
