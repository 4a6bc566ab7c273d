// Signed 128-bit nanosecond arithmetic on two 64-bit words. The high word is
// handled as unsigned inside the operations (wrapping, no signed overflow)
// and stored back as the signed word.

#include "virivi/src/core/ptp_calc.h"

static const uint32_t NSEC_PER_SEC = 1000000000u;

static uint64_t hi_bits(const ptp_int128_t* a)
{
    return static_cast<uint64_t>(a->high);
}

static void set_words(ptp_int128_t* r, uint64_t high, uint64_t low)
{
    r->high = static_cast<int64_t>(high);
    r->low = low;
}

static int is_negative(const ptp_int128_t* a)
{
    return a->high < 0 ? 1 : 0;
}

// Inverts and adds one; the one carries into the high word only when the low word comes out as 0.
// For 1 both words become all ones, which is -1, while -2^127 maps to itself.
static void twos_complement(ptp_int128_t* r, const ptp_int128_t* a)
{
    const uint64_t low = ~a->low + 1u;
    const uint64_t high = ~hi_bits(a) + (low == 0 ? 1u : 0u);
    set_words(r, high, low);
}

// Unsigned comparison of the two 128-bit patterns.
static int ucmp(const ptp_int128_t* a, const ptp_int128_t* b)
{
    if (hi_bits(a) != hi_bits(b))
        return hi_bits(a) > hi_bits(b) ? 1 : -1;
    if (a->low != b->low)
        return a->low > b->low ? 1 : -1;
    return 0;
}

// Number of significant bits of the unsigned pattern (0 for zero).
static unsigned bit_length(const ptp_int128_t* a)
{
    // __builtin_clzll is undefined for 0, hence the test of the word before each call.
    if (hi_bits(a) != 0)
        return 128u - static_cast<unsigned>(__builtin_clzll(hi_bits(a)));
    if (a->low != 0)
        return 64u - static_cast<unsigned>(__builtin_clzll(a->low));
    return 0;
}

void ptp_calc_add(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b)
{
    const uint64_t low = a->low + b->low;
    // An unsigned sum that wrapped is smaller than either operand. r is written last, so it may be
    // the same object as a or b.
    const uint64_t carry = low < a->low ? 1u : 0u;
    set_words(r, hi_bits(a) + hi_bits(b) + carry, low);
}

void ptp_calc_sub(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b)
{
    const uint64_t borrow = a->low < b->low ? 1u : 0u;
    const uint64_t low = a->low - b->low;
    set_words(r, hi_bits(a) - hi_bits(b) - borrow, low);
}

void ptp_calc_add_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u)
{
    const ptp_int128_t b = {0, u};
    ptp_calc_add(r, a, &b);
}

void ptp_calc_sub_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u)
{
    const ptp_int128_t b = {0, u};
    ptp_calc_sub(r, a, &b);
}

void ptp_calc_mul_by_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u)
{
    // The limbs are multiplied as unsigned numbers, so a negative factor is replaced by its
    // magnitude and the product negated at the end.
    const int negative = is_negative(a);
    ptp_int128_t m;
    if (negative)
        twos_complement(&m, a);
    else
        m = *a;

    // Four 32-bit limbs, least significant first; each partial product fits
    // in 64 bits together with the carry of the limb below.
    const uint64_t limbs[4] = {m.low & 0xFFFFFFFFu, m.low >> 32, hi_bits(&m) & 0xFFFFFFFFu, hi_bits(&m) >> 32};
    uint64_t out[4];
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t t = limbs[i] * u + carry;
        out[i] = t & 0xFFFFFFFFu;
        carry = t >> 32;
    }
    ptp_int128_t product;
    // The carry out of the top limb is dropped, so a product beyond 128 bits wraps without notice.
    set_words(&product, (out[3] << 32) | out[2], (out[1] << 32) | out[0]);
    if (negative)
        twos_complement(r, &product);
    else
        *r = product;
}

// The quotient is cut toward zero, so -7 / 2 gives -3. A zero divisor gives 0 and no error. Both
// operands are copied first, so r may be one of them.
void ptp_calc_div(ptp_int128_t* r, const ptp_int128_t* a, const ptp_int128_t* b)
{
    const int negative = is_negative(a) != is_negative(b);
    // Magnitudes as unsigned patterns (the smallest value keeps its pattern,
    // which read unsigned is its magnitude 2^127).
    ptp_int128_t rest;
    ptp_int128_t divisor;
    if (is_negative(a))
        twos_complement(&rest, a);
    else
        rest = *a;
    if (is_negative(b))
        twos_complement(&divisor, b);
    else
        divisor = *b;

    ptp_int128_t quotient = {0, 0};
    if (ptp_calc_is_zero(&divisor) || ptp_calc_is_zero(&rest) || ucmp(&rest, &divisor) < 0) {
        *r = quotient;
        return;
    }
    // Restoring division: align the divisor's top bit with the dividend's,
    // then one quotient bit per position.
    const unsigned shift = bit_length(&rest) - bit_length(&divisor);
    ptp_calc_logical_shift_left(&divisor, &divisor, shift);
    for (unsigned i = 0; i <= shift; ++i) {
        ptp_calc_logical_shift_left(&quotient, &quotient, 1);
        if (ucmp(&rest, &divisor) >= 0) {
            ptp_calc_sub(&rest, &rest, &divisor);
            quotient.low |= 1u;
        }
        ptp_calc_logical_shift_right(&divisor, &divisor, 1);
    }
    if (negative)
        twos_complement(r, &quotient);
    else
        *r = quotient;
}

void ptp_calc_div_by_uint32(ptp_int128_t* r, const ptp_int128_t* a, uint32_t u)
{
    const ptp_int128_t b = {0, u};
    ptp_calc_div(r, a, &b);
}

int ptp_calc_is_zero(const ptp_int128_t* a)
{
    return a->high == 0 && a->low == 0 ? 1 : 0;
}

int ptp_calc_is_negative(const ptp_int128_t* a)
{
    return is_negative(a);
}

void ptp_calc_twos_complement(ptp_int128_t* r, const ptp_int128_t* a)
{
    twos_complement(r, a);
}

int ptp_calc_cmp(const ptp_int128_t* a, const ptp_int128_t* b)
{
    if (is_negative(a) != is_negative(b))
        return is_negative(a) ? -1 : 1;
    // With equal signs the two's complement patterns sort like the values: -1 is all ones and -2
    // is one less, so the unsigned comparison still puts -1 higher.
    return ucmp(a, b);
}

// Zeros come in at the top, so a negative value does not keep its sign. n of 0 and of 64 or more
// have their own branches because shifting a 64-bit word by 64 or more is undefined.
void ptp_calc_logical_shift_right(ptp_int128_t* r, const ptp_int128_t* a, unsigned n)
{
    const uint64_t high = hi_bits(a);
    if (n == 0)
        *r = *a;
    else if (n >= 128)
        set_words(r, 0, 0);
    else if (n >= 64)
        set_words(r, 0, high >> (n - 64));
    else
        set_words(r, high >> n, (a->low >> n) | (high << (64 - n)));
}

// Splits n like the right shift; bits pushed past the top, the sign included, are lost.
void ptp_calc_logical_shift_left(ptp_int128_t* r, const ptp_int128_t* a, unsigned n)
{
    const uint64_t low = a->low;
    if (n == 0)
        *r = *a;
    else if (n >= 128)
        set_words(r, 0, 0);
    else if (n >= 64)
        set_words(r, low << (n - 64), 0);
    else
        set_words(r, (hi_bits(a) << n) | (low >> (64 - n)), low << n);
}

// high is sign-extended, so the three parts form a signed 96-bit value: low 0, middle 1 and high 0
// make 2^32.
void ptp_calc_conv_from_uint32(ptp_int128_t* r, uint32_t low, uint32_t middle, int32_t high)
{
    r->high = high;
    r->low = (static_cast<uint64_t>(middle) << 32) | low;
}

// Null outputs are skipped. Only the lower half of the high word comes out, so a value must fit in
// signed 96 bits to survive the round trip.
void ptp_calc_conv_to_uint32(uint32_t* low, uint32_t* middle, int32_t* high, const ptp_int128_t* a)
{
    if (low)
        *low = static_cast<uint32_t>(a->low);
    if (middle)
        *middle = static_cast<uint32_t>(a->low >> 32);
    if (high)
        *high = static_cast<int32_t>(static_cast<uint32_t>(hi_bits(a)));
}

uint32_t ptp_calc_conv_to_uint32_limited(const ptp_int128_t* a)
{
    // A negative value has a nonzero high word, so it ends in 0xFFFFFFFF just like one that is too
    // large.
    if (a->high == 0 && a->low <= 0xFFFFFFFFu)
        return static_cast<uint32_t>(a->low);
    return 0xFFFFFFFFu;
}

int32_t ptp_calc_conv_to_int32_limited(const ptp_int128_t* a)
{
    // Sign-extended, -2^31 to -1 have the high word -1 and a low word from 0xFFFFFFFF80000000 up;
    // values outside the range clamp to the limit on their side.
    if ((a->high == -1 && a->low >= 0xFFFFFFFF80000000u) || (a->high == 0 && a->low < 0x80000000u))
        return static_cast<int32_t>(static_cast<uint32_t>(a->low));
    return is_negative(a) ? INT32_MIN : INT32_MAX;
}

void ptp_calc_conv_from_int64(ptp_int128_t* r, int64_t v)
{
    r->high = v < 0 ? -1 : 0;
    r->low = static_cast<uint64_t>(v);
}

int64_t ptp_calc_conv_to_int64_limited(const ptp_int128_t* a)
{
    if ((a->high == -1 && a->low >= 0x8000000000000000u) || (a->high == 0 && a->low < 0x8000000000000000u))
        return static_cast<int64_t>(a->low);
    return is_negative(a) ? INT64_MIN : INT64_MAX;
}

// A TimeInterval holds nanoseconds times 2^16, so 0x18000 (1.5 ns) gives 1, and the smallest
// negative fraction, -1, gives -1.
void ptp_calc_conv_from_TimeInterval(ptp_int128_t* r, ptp_TimeInterval_t t)
{
    ptp_calc_conv_from_int64(r, t >> 16); // arithmetic: toward minus infinity
}

void ptp_calc_conv_to_TimeInterval(ptp_TimeInterval_t* t, const ptp_int128_t* a)
{
    // In range: -2^47 <= a <= 2^47 - 1, so that a x 2^16 fits in 63 bits.
    if (!is_negative(a)) {
        if (a->high != 0 || a->low > 0x7FFFFFFFFFFFu)
            *t = INT64_MAX;
        else
            *t = static_cast<int64_t>(a->low << 16);
    } else {
        // The lower bound is -2^47, which scales to exactly INT64_MIN. The shift works on the
        // unsigned word, so no negative number is shifted left.
        if (a->high != -1 || a->low < 0xFFFF800000000000u)
            *t = INT64_MIN;
        else
            *t = static_cast<int64_t>(a->low << 16);
    }
}

void ptp_calc_conv_from_Timestamp(ptp_int128_t* r, const ptp_Timestamp_t* ts)
{
    const int64_t seconds = static_cast<int64_t>(ts->seconds);
    // The seconds are read as signed and widened before the scaling, so -1 s with 500000000 ns
    // gives -500000000.
    const ptp_int128_t s = {seconds < 0 ? -1 : 0, ts->seconds};
    const ptp_int128_t ns = {ts->nanoseconds < 0 ? -1 : 0, static_cast<uint64_t>(static_cast<int64_t>(ts->nanoseconds))};
    ptp_int128_t total;
    ptp_calc_mul_by_uint32(&total, &s, NSEC_PER_SEC);
    ptp_calc_add(r, &total, &ns);
}

void ptp_calc_conv_to_Timestamp(ptp_Timestamp_t* ts, const ptp_int128_t* a)
{
    ptp_int128_t seconds;
    ptp_int128_t whole;
    ptp_int128_t rest;
    ptp_calc_div_by_uint32(&seconds, a, NSEC_PER_SEC);
    ptp_calc_mul_by_uint32(&whole, &seconds, NSEC_PER_SEC);
    // The division cuts toward zero, so the rest has the sign of a and a magnitude below
    // 1000000000, which fits the nanoseconds field. -1500000000 becomes -1 s and -500000000 ns,
    // which ptp_calc_conv_from_Timestamp adds up to the same value again.
    ptp_calc_sub(&rest, a, &whole);
    ts->seconds = seconds.low;
    ts->nanoseconds = static_cast<int32_t>(static_cast<uint32_t>(rest.low));
}
