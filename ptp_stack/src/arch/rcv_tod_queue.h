#pragma once
// Receive time stamps the MAC unit captured, kept until the message they
// belong to arrives through software: entries overwritten in ring order,
// looked up newest first by identity, messageType, sequenceId and
// interface. An entry is valid from its write until the next open or
// clear; an empty slot never matches. One mutex guards the whole queue.
//
// A lookup moves everything the unit's receive FIFO holds (at most 255
// records) into the queue at once: the queue keeps one more than that, so
// the stamps of messages that waited in the sockets (a receive thread held
// up for a few seconds, or a busy network where every unit's Delay_Req is
// stamped too) are not overwritten by those of the messages behind them
// before they are read.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

#define RCV_TOD_QUEUE_SIZE 256u

bool rcv_tod_queue_open(void);
void rcv_tod_queue_close(void);
bool rcv_tod_queue_set(const ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num);
bool rcv_tod_queue_get(ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num);
void rcv_tod_queue_clear(void);
// Logs the newest index and every entry.
void rcv_tod_queue_dirty_print(void);
