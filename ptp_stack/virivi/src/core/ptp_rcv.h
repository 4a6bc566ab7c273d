#pragma once
// Receive dispatch: a checked message goes to the handler of its type when
// the port is in one of the states the type is taken in.

#include "src/arch/ptp_net_kezo.h"
#include "virivi/src/core/ptp_message.h"

#include <cstdint>

typedef int (*ptp_rcv_fnc_t)(const ptp_rcv_context_t* context);

struct ptp_rcv_row_t {
    uint8_t messageType;
    ptp_rcv_fnc_t handler;   // none: the type is never taken
    uint16_t mask;           // bit n: taken in port state n
};

// The row whose handler takes a message of the type in the port state, or
// null when such a message is dropped.
const ptp_rcv_row_t* ptp_rcv_select(uint8_t messageType, uint8_t portState);

// The stack thread, under sem_app: checks the received message and hands
// it to its handler.
void ptp_rcv_handler(const ptp_net_rcv_message_t* record);
