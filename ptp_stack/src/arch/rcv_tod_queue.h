#pragma once
// Receive time stamps the MAC unit captured, kept until the message they
// belong to arrives through software: 32 entries overwritten in ring
// order, looked up newest first by identity, messageType, sequenceId and
// interface. An entry is valid from its write until the next open or
// clear; an empty slot never matches. One mutex guards the whole queue.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

#define RCV_TOD_QUEUE_SIZE 32u

bool rcv_tod_queue_open(void);
void rcv_tod_queue_close(void);
bool rcv_tod_queue_set(const ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num);
bool rcv_tod_queue_get(ptp_Timestamp_t* tod, const ptp_PortIdentity_t* identity, uint8_t messageType,
                       uint16_t sequenceId, uint32_t eth_num);
void rcv_tod_queue_clear(void);
// Logs the newest index and every entry.
void rcv_tod_queue_dirty_print(void);
