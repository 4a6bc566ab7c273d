/*
 * Turns integers, clock identities, timestamps and port identities into big-endian octets and back
 * by shifting, so the result does not depend on the host's byte order. The two integer loops carry
 * all the other conversions, and the caller provides an array with room for the octets named.
 */
#include "virivi/src/core/ptp_misc.h"

void ptp_conv_uint_to_array(uint8_t* array, uint64_t value, unsigned octets)
{
    // Runs from the last octet to the first; what does not fit is dropped. 0x1234 in 3 octets
    // gives 00 12 34.
    for (unsigned i = octets; i > 0; --i) {
        array[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t ptp_conv_uint_from_array(const uint8_t* array, unsigned octets)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < octets; ++i)
        value = (value << 8) | array[i];
    return value;
}

void ptp_conv_clockid_to_array(uint8_t* array, uint64_t clockIdentity)
{
    ptp_conv_uint_to_array(array, clockIdentity, 8);
}

uint64_t ptp_conv_clockid_from_array(const uint8_t* array)
{
    return ptp_conv_uint_from_array(array, 8);
}

uint32_t ptp_conv_Timestamp_to_array(uint8_t* array, const ptp_Timestamp_t* timestamp)
{
    ptp_conv_uint_to_array(array, timestamp->seconds, 6);
    ptp_conv_uint_to_array(array + 6, static_cast<uint32_t>(timestamp->nanoseconds), 4);
    return 10;
}

void ptp_conv_Timestamp_from_array(ptp_Timestamp_t* timestamp, const uint8_t* array)
{
    timestamp->seconds = ptp_conv_uint_from_array(array, 6);
    timestamp->nanoseconds = static_cast<int32_t>(ptp_conv_uint_from_array(array + 6, 4));
}

void ptp_conv_PortIdentity_to_array(uint8_t* array, const ptp_PortIdentity_t* identity)
{
    ptp_conv_clockid_to_array(array, identity->clockIdentity);
    ptp_conv_uint_to_array(array + 8, identity->portNumber, 2);
}

void ptp_conv_PortIdentity_from_array(ptp_PortIdentity_t* identity, const uint8_t* array)
{
    identity->clockIdentity = ptp_conv_clockid_from_array(array);
    identity->portNumber = static_cast<uint16_t>(ptp_conv_uint_from_array(array + 8, 2));
}

int ptp_cmp_PortIdentity(const ptp_PortIdentity_t* a, const ptp_PortIdentity_t* b)
{
    if (a->clockIdentity != b->clockIdentity)
        return a->clockIdentity > b->clockIdentity ? 1 : -1;
    if (a->portNumber != b->portNumber)
        return a->portNumber > b->portNumber ? 1 : -1;
    return 0;
}

uint32_t ptp_conv_logInterval_to_ms(int8_t n)
{
    // Rounded up to whole powers of two: 2^-7 s is 7.8125 ms and gives 8.
    if (n >= -7 && n <= -4)
        return 8u << (n + 7);
    // Exact: n = 0 gives 125 << 3 = 1000.
    if (n >= -3 && n <= 10)
        return 125u << (n + 3);
    return 0;
}

int ptp_check_enable_state(uint16_t mask, uint8_t state)
{
    // The range test comes first, so a large state never reaches the shift.
    return state < 16 && ((mask >> state) & 1) ? 1 : 0;
}
