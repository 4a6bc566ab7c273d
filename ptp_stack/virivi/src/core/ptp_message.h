#pragma once
// PTP messages (IEEE 1588-2008 version 2, carried in UDP): the header
// peeks that read a field of a message before it is checked.

#include "virivi/src/core/ptp_types.h"

#include <cstdint>

// The longest message the stack takes or sends.
#define PTP_MESSAGE_MAX_LENGTH 512u

// Peeks at one field of the header of a message of length octets: 0, -5
// when the message is empty or too short for the field, -11 when it is
// longer than PTP_MESSAGE_MAX_LENGTH.
// messageType: the low nibble of octet 0.
int ptp_header_get_messageType(const uint8_t* msg, uint32_t length, uint8_t* messageType);
// sourcePortIdentity: octets 20-29.
int ptp_header_get_sourcePortIdentity(const uint8_t* msg, uint32_t length, ptp_PortIdentity_t* identity);
// sequenceId: octets 30-31.
int ptp_header_get_sequenceId(const uint8_t* msg, uint32_t length, uint16_t* sequenceId);
