#pragma once
// Wire conversions of the stack: big-endian fields, clock identities and
// timestamps to and from octets, port-identity order, log intervals and
// port-state masks.

#include "virivi/src/core/ptp_calc.h"
#include "virivi/src/core/ptp_types.h"

#include <cstdint>

// The low octets of value, most significant first.
void ptp_conv_uint_to_array(uint8_t* array, uint64_t value, unsigned octets);
uint64_t ptp_conv_uint_from_array(const uint8_t* array, unsigned octets);

void ptp_conv_clockid_to_array(uint8_t* array, uint64_t clockIdentity);
uint64_t ptp_conv_clockid_from_array(const uint8_t* array);
// 10 octets: secondsField (48 bit), nanosecondsField (32 bit). Writing
// returns 10.
uint32_t ptp_conv_Timestamp_to_array(uint8_t* array, const ptp_Timestamp_t* timestamp);
void ptp_conv_Timestamp_from_array(ptp_Timestamp_t* timestamp, const uint8_t* array);
// 10 octets: clockIdentity, portNumber.
void ptp_conv_PortIdentity_to_array(uint8_t* array, const ptp_PortIdentity_t* identity);
void ptp_conv_PortIdentity_from_array(ptp_PortIdentity_t* identity, const uint8_t* array);

// clockIdentity (unsigned), then portNumber: 0 equal, 1 a greater, -1 a
// smaller.
int ptp_cmp_PortIdentity(const ptp_PortIdentity_t* a, const ptp_PortIdentity_t* b);

// 2^n s in ms: -7..-4 give 8..64, -3..10 give 125 x 2^(n+3); any other n 0.
uint32_t ptp_conv_logInterval_to_ms(int8_t n);

// 1 when bit state of the mask is set.
int ptp_check_enable_state(uint16_t mask, uint8_t state);
