#pragma once
// Time arithmetic of the stack. Every time and time difference is a signed
// 128-bit count of nanoseconds held on two 64-bit words (two's complement);
// the wire forms (Timestamp, TimeInterval) are converted at the edges.
// Every operation writes its result to r, which may be one of its operands.

#include <cstdint>

struct ptp_int128_t {
    int64_t high;   // bits 127..64, carries the sign
    uint64_t low;   // bits 63..0
};

// Seconds are treated as signed when converted; for a negative time both
// fields are negative.
struct ptp_Timestamp_t {
    uint64_t seconds;
    int32_t nanoseconds;
};

// Nanoseconds x 2^16.
typedef int64_t ptp_TimeInterval_t;

void ptp_calc_add(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b);
void ptp_calc_sub(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b);
void ptp_calc_add_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u);
void ptp_calc_sub_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u);
// a x u on the magnitude of a, given a's sign; modulo 2^128.
void ptp_calc_mul_by_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u);
// a / b truncated toward zero; 0 when b is 0.
void ptp_calc_div(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b);
void ptp_calc_div_by_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u);

int ptp_calc_is_zero(const ptp_int128_t* a);
int ptp_calc_is_negative(const ptp_int128_t* a);
void ptp_calc_twos_complement(ptp_int128_t* r, const ptp_int128_t* a);
// 1 when a > b, 0 when equal, -1 when a < b (signed).
int ptp_calc_cmp(const ptp_int128_t* a, const ptp_int128_t* b);
// Zeros shifted in; n of 128 or more gives 0.
void ptp_calc_logical_shift_right(ptp_int128_t* r, const ptp_int128_t* a, unsigned n);
void ptp_calc_logical_shift_left(ptp_int128_t* r, const ptp_int128_t* a, unsigned n);

// high x 2^64 + middle x 2^32 + low, the high part sign-extended.
void ptp_calc_conv_from_uint32(ptp_int128_t* r, uint32_t low, uint32_t middle, int32_t high);
// The three 32-bit parts of the low 96 bits; any output may be null.
void ptp_calc_conv_to_uint32(uint32_t* low, uint32_t* middle, int32_t* high, const ptp_int128_t* a);
// a when 0 <= a < 2^32, else 0xFFFFFFFF.
uint32_t ptp_calc_conv_to_uint32_limited(const ptp_int128_t* a);
// a clamped to the signed 32-bit range.
int32_t ptp_calc_conv_to_int32_limited(const ptp_int128_t* a);
// v sign-extended.
void ptp_calc_conv_from_int64(ptp_int128_t* r, int64_t v);
// a clamped to the signed 64-bit range.
int64_t ptp_calc_conv_to_int64_limited(const ptp_int128_t* a);

// t / 2^16, rounded toward minus infinity.
void ptp_calc_conv_from_TimeInterval(ptp_int128_t* r, ptp_TimeInterval_t t);
// a x 2^16, clamped to the TimeInterval range.
void ptp_calc_conv_to_TimeInterval(ptp_TimeInterval_t* t, const ptp_int128_t* a);
void ptp_calc_conv_from_Timestamp(ptp_int128_t* r, const ptp_Timestamp_t* ts);
void ptp_calc_conv_to_Timestamp(ptp_Timestamp_t* ts, const ptp_int128_t* a);
