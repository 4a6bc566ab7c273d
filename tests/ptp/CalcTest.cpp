// The stack's 128-bit time arithmetic, checked on the edge cases and against
// the compiler's own 128-bit integers over many operands.

#include "virivi/src/core/ptp_calc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace {

// Runs the stack's two-word 128-bit arithmetic beside the compiler's native 128-bit integers and
// demands equal results. From and To carry values between the two forms, and Text prints them when
// a check fails. One test walks a table of hand-worked edge cases; the others draw 10000 rounds of
// operands from Operands, each with a generator of its own. The expected values are computed on
// unsigned integers wherever signed ones could overflow, because the stack's results wrap and
// signed overflow is undefined in C++.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// All ones shifted right by one leaves the top bit clear, which is the largest signed value. The
// smallest is reached by subtracting 1 from its negative, because 2^127 itself does not fit the
// signed type.
const i128 I128_MAX = static_cast<i128>(~u128(0) >> 1);
const i128 I128_MIN = -I128_MAX - 1;

// Splits the bit pattern into a signed high and an unsigned low word: -1 becomes high = -1 and low
// = UINT64_MAX.
ptp_int128_t From(i128 v)
{
    const u128 u = static_cast<u128>(v);
    return ptp_int128_t{static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u)};
}

// The inverse of From. The high word is shifted as an unsigned value, since shifting a negative
// signed one to the left was undefined before C++20.
i128 To(const ptp_int128_t& v)
{
    return static_cast<i128>((static_cast<u128>(static_cast<uint64_t>(v.high)) << 64) | v.low);
}

std::string Text(i128 v)
{
    const u128 u = static_cast<u128>(v);
    // printf has no conversion for 128 bits, so the value is written as two halves of 16 hex
    // digits; 32 digits and the terminator fit in 40 bytes.
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(u >> 64),
             static_cast<unsigned long long>(u));
    return std::string(buf);
}

// Operands that reach the carry and borrow paths, the sign boundaries and
// the clamping limits as well as plain random values.
class Operands {
public:
    i128 Next()
    {
        // 2^47 ns is where a TimeInterval overflows: it stores nanoseconds times 2^16, and 2^47 x
        // 2^16 = 2^63.
        const i128 pow2_47 = i128(1) << 47;
        const i128 edges[] = {0, 1, -1, 2, -2, I128_MAX, I128_MIN, I128_MIN + 1,
            i128(INT64_MAX), i128(INT64_MIN), i128(UINT64_MAX), -i128(UINT64_MAX), i128(1) << 64, -(i128(1) << 64),
            pow2_47, pow2_47 - 1, -pow2_47, -pow2_47 - 1, i128(INT32_MAX), i128(INT32_MIN), i128(INT32_MAX) + 1,
            i128(INT32_MIN) - 1, i128(UINT32_MAX), i128(UINT32_MAX) + 1, 1000000000, -1000000000};
        // Both words are drawn before the choice, whether or not the chosen case uses them.
        const uint64_t w1 = m_Rng();
        const uint64_t w2 = m_Rng();
        switch (m_Rng() % 8) {
        case 0: return edges[m_Rng() % (sizeof edges / sizeof edges[0])];
        case 1: // an edge give or take a little, wrapping
            // The offset is -128 to 127. Adding it unsigned lets I128_MAX + 1 wrap to I128_MIN,
            // where a signed addition would be undefined.
            return static_cast<i128>(u128(edges[m_Rng() % (sizeof edges / sizeof edges[0])]) + u128(i128(static_cast<int8_t>(w1))));
        case 2: return static_cast<int64_t>(w1);                            // sign-extended 64 bit
        case 3: return static_cast<int32_t>(w1);                            // 32 bit
        // The low word is at most 255 below all ones, so adding even a small number often carries
        // into the high word.
        case 4: return static_cast<i128>((u128(w1) << 64) | (UINT64_MAX - (w2 & 0xFF))); // low near all ones
        // The counterpart for subtraction: a low word of at most 255 makes a borrow from the high
        // word likely.
        case 5: return static_cast<i128>((u128(w1) << 64) | (w2 & 0xFF));   // low near zero
        case 6: return static_cast<int64_t>(w1) >> (w2 % 64);               // any magnitude
        default: return static_cast<i128>((u128(w1) << 64) | w2);
        }
    }
    uint32_t Next32()
    {
        // 0 leads to the division by zero, and 0x80000000 and 0xFFFFFFFF would turn negative if
        // the stack took the operand as signed.
        const uint32_t edges[] = {0, 1, 2, 1000000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        if (m_Rng() % 3 == 0)
            return edges[m_Rng() % (sizeof edges / sizeof edges[0])];
        return static_cast<uint32_t>(m_Rng() >> (m_Rng() % 32));
    }
    // 0 to 255, so about half of the counts are 128 or more, where nothing of the value is left.
    unsigned Shift() { return static_cast<unsigned>(m_Rng() % 256); }

private:
    // The seed is fixed and each test owns its generator, so a failure does not depend on which
    // tests ran before.
    std::mt19937_64 m_Rng{20590942};
};

const int ROUNDS = 10000;

// Formats the values only when they differ.
#define ASSERT_I128(got, expected) \
    ASSERT_TRUE(i128(got) == i128(expected)) << Text(got) << " != " << Text(expected) << ": "

// Signed quotient truncated toward zero on the magnitudes; 0 for a zero
// divisor (the smallest value divided by -1 wraps to itself).
i128 Quotient(i128 a, i128 b)
{
    // Native division by zero is undefined, while the stack defines the result as 0, so the case
    // is answered before dividing.
    if (b == 0)
        return 0;
    // Negated as unsigned, because the magnitude of I128_MIN, 2^127, exists only there.
    const u128 ma = a < 0 ? -static_cast<u128>(a) : static_cast<u128>(a);
    const u128 mb = b < 0 ? -static_cast<u128>(b) : static_cast<u128>(b);
    const u128 q = ma / mb;
    // The sign is put back only when the operands' signs differ: -7 / 2 gives 7 / 2 = 3 and then
    // -3. For I128_MIN / -1 the quotient 2^127 stays as it is and reads as I128_MIN again.
    return static_cast<i128>(((a < 0) != (b < 0)) ? -q : q);
}

TEST(PtpCalc, EdgeCases)
{
    auto calc2 = [](void (*op)(ptp_int128_t*, const ptp_int128_t*, const ptp_int128_t*), i128 a, i128 b) {
        const ptp_int128_t x = From(a), y = From(b);
        ptp_int128_t r;
        op(&r, &x, &y);
        return To(r);
    };
    auto fromInterval = [](ptp_TimeInterval_t t) {
        ptp_int128_t r;
        ptp_calc_conv_from_TimeInterval(&r, t);
        return To(r);
    };
    auto toInterval = [](i128 v) {
        const ptp_int128_t a = From(v);
        // A preset that none of the cases expects, so a conversion that leaves the output
        // unwritten is noticed.
        ptp_TimeInterval_t t = 12345;
        ptp_calc_conv_to_TimeInterval(&t, &a);
        return i128(t);
    };
    auto shift = [](void (*op)(ptp_int128_t*, const ptp_int128_t*, unsigned), i128 v, unsigned n) {
        const ptp_int128_t a = From(v);
        ptp_int128_t r;
        op(&r, &a, n);
        return To(r);
    };
    // The two words differ, so a shift by 64 that picks the wrong one shows up.
    const i128 pattern = static_cast<i128>((u128(0x0123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull);
    const i128 pow2_47 = i128(1) << 47;
    struct Case {
        const char* what;
        std::function<i128()> run;
        i128 expected;
    };
    // The roundings differ on purpose: division truncates toward zero, so -7 / 2 is -3, while a
    // TimeInterval is rounded down, so -1, which is -1/65536 ns, becomes -1 ns. The clamping is
    // not symmetric either: -2^47 ns times 65536 is exactly INT64_MIN and still fits, whereas
    // +2^47 ns is one too many and gives INT64_MAX.
    const Case cases[] = {
        {"1 - 2", [&] { return calc2(ptp_calc_sub, 1, 2); }, -1},
        {"Timestamp 1 s + 500000000 ns", [] {
             const ptp_Timestamp_t ts = {1, 500000000};
             ptp_int128_t r;
             ptp_calc_conv_from_Timestamp(&r, &ts);
             return To(r);
         }, 1500000000},
        {"-7 / 2", [&] { return calc2(ptp_calc_div, -7, 2); }, -3},
        {"7 / -2", [&] { return calc2(ptp_calc_div, 7, -2); }, -3},
        {"-7 / -2", [&] { return calc2(ptp_calc_div, -7, -2); }, 3},
        {"7 / 0", [&] { return calc2(ptp_calc_div, 7, 0); }, 0},
        {"1 / 2", [&] { return calc2(ptp_calc_div, 1, 2); }, 0},
        {"TimeInterval -2^16 (-1 ns)", [&] { return fromInterval(-65536); }, -1},
        {"TimeInterval -1 (below -1 ns rounds down)", [&] { return fromInterval(-1); }, -1},
        {"TimeInterval -20 ms", [&] { return fromInterval(-20000000LL * 65536); }, -20000000},
        {"2^47 ns to TimeInterval", [&] { return toInterval(pow2_47); }, INT64_MAX},
        {"2^47 - 1 ns to TimeInterval", [&] { return toInterval(pow2_47 - 1); }, (pow2_47 - 1) * 65536},
        {"-2^47 ns to TimeInterval", [&] { return toInterval(-pow2_47); }, INT64_MIN},
        {"-2^47 - 1 ns to TimeInterval", [&] { return toInterval(-pow2_47 - 1); }, INT64_MIN},
        {"2^64 ns to TimeInterval", [&] { return toInterval(i128(1) << 64); }, INT64_MAX},
        {"-20 ms to TimeInterval", [&] { return toInterval(-20000000); }, -20000000LL * 65536},
        {"shift left by 0", [&] { return shift(ptp_calc_logical_shift_left, pattern, 0); }, pattern},
        {"shift right by 0", [&] { return shift(ptp_calc_logical_shift_right, pattern, 0); }, pattern},
        {"shift left by 64", [&] { return shift(ptp_calc_logical_shift_left, pattern, 64); },
         static_cast<i128>(u128(0xFEDCBA9876543210ull) << 64)},
        {"shift right by 64", [&] { return shift(ptp_calc_logical_shift_right, pattern, 64); },
         i128(0x0123456789ABCDEFull)},
        {"shift right by 64 takes no sign", [&] { return shift(ptp_calc_logical_shift_right, -1, 64); },
         i128(UINT64_MAX)},
        {"shift left by 128", [&] { return shift(ptp_calc_logical_shift_left, pattern, 128); }, 0},
        {"shift right by 128", [&] { return shift(ptp_calc_logical_shift_right, -1, 128); }, 0},
        {"shift right by 255", [&] { return shift(ptp_calc_logical_shift_right, -1, 255); }, 0},
    };
    for (const auto& c : cases)
        {
        // The case is computed only here, and EXPECT lets the loop go on, so one run names every
        // failing case.
        const i128 got = c.run();
        EXPECT_TRUE(got == c.expected) << c.what << ": " << Text(got) << " != " << Text(c.expected);
    }

    // 1 - 2: both words all ones, below zero, Timestamp 0 s -1 ns.
    const ptp_int128_t one = From(1), two = From(2), zero = From(0);
    ptp_int128_t d;
    ptp_calc_sub(&d, &one, &two);
    EXPECT_EQ(d.high, -1);
    EXPECT_EQ(d.low, UINT64_MAX);
    EXPECT_EQ(ptp_calc_cmp(&d, &zero), -1);
    // Both fields start at 99, so the 0 seconds below must really have been written.
    ptp_Timestamp_t ts = {99, 99};
    ptp_calc_conv_to_Timestamp(&ts, &d);
    EXPECT_EQ(ts.seconds, 0u);
    // Zero seconds cannot carry a sign, so a time between -1 s and 0 shows it in the nanoseconds
    // alone.
    EXPECT_EQ(ts.nanoseconds, -1);

    // 1.5 s and back.
    const ptp_int128_t v = From(1500000000);
    ptp_calc_conv_to_Timestamp(&ts, &v);
    EXPECT_EQ(ts.seconds, 1u);
    EXPECT_EQ(ts.nanoseconds, 500000000);
    const ptp_int128_t m = From(-1500000000);
    ptp_calc_conv_to_Timestamp(&ts, &m);
    // seconds is unsigned and holds -1 as its bit pattern, hence the cast. Both parts carry the
    // sign: -1.5 s is -1 s and -500000000 ns, not -2 s and +500000000 ns.
    EXPECT_EQ(static_cast<int64_t>(ts.seconds), -1);
    EXPECT_EQ(ts.nanoseconds, -500000000);

    // -20 ms: every bit above the value's own is the sign.
    ptp_int128_t ms;
    ptp_calc_conv_from_TimeInterval(&ms, -20000000LL * 65536);
    EXPECT_EQ(ms.high, -1);
    EXPECT_EQ(static_cast<int64_t>(ms.low), -20000000);
}

TEST(PtpCalc, ArithmeticMatchesNativeIntegers)
{
    Operands gen;
    for (int i = 0; i < ROUNDS; ++i) {
        const i128 a = gen.Next(), b = gen.Next();
        const uint32_t u = gen.Next32();
        const ptp_int128_t x = From(a), y = From(b);
        // A lambda, because the message is needed only when an assertion fails and building it in
        // each round would be wasted work.
        auto why = [&] { return Text(a) + " " + Text(b) + " " + std::to_string(u); };
        ptp_int128_t r;
        ptp_calc_add(&r, &x, &y);
        ASSERT_I128(To(r), static_cast<i128>(u128(a) + u128(b))) << "add " << why();
        ptp_calc_sub(&r, &x, &y);
        ASSERT_I128(To(r), static_cast<i128>(u128(a) - u128(b))) << "sub " << why();
        ptp_calc_add_uint32(&r, &x, u);
        ASSERT_I128(To(r), static_cast<i128>(u128(a) + u)) << "add_uint32 " << why();
        ptp_calc_sub_uint32(&r, &x, u);
        ASSERT_I128(To(r), static_cast<i128>(u128(a) - u)) << "sub_uint32 " << why();
        ptp_calc_mul_by_uint32(&r, &x, u);
        ASSERT_I128(To(r), static_cast<i128>(u128(a) * u)) << "mul_by_uint32 " << why();
        ptp_calc_div(&r, &x, &y);
        ASSERT_I128(To(r), Quotient(a, b)) << "div " << why();
        ptp_calc_div_by_uint32(&r, &x, u);
        // u widens to a non-negative 128-bit value, so 0xFFFFFFFF divides as 4294967295 and not as
        // -1.
        ASSERT_I128(To(r), Quotient(a, u)) << "div_by_uint32 " << why();
        ASSERT_EQ(ptp_calc_cmp(&x, &y), a > b ? 1 : (a == b ? 0 : -1)) << "cmp " << why();
        ASSERT_EQ(ptp_calc_is_zero(&x), a == 0 ? 1 : 0) << why();
        ASSERT_EQ(ptp_calc_is_negative(&x), a < 0 ? 1 : 0) << why();
        ptp_calc_twos_complement(&r, &x);
        // Unsigned negation wraps, so I128_MIN is expected to map to itself.
        ASSERT_I128(To(r), static_cast<i128>(-u128(a))) << "twos_complement " << why();

        // The destination may be an operand.
        ptp_int128_t acc = x;
        // The function must not write a word of the result before it has read what it still needs
        // from the operands. Adding y again restores a even if the subtraction wrapped.
        ptp_calc_sub(&acc, &acc, &y);
        ptp_calc_add(&acc, &acc, &y);
        ASSERT_I128(To(acc), a) << "in place " << why();
        acc = x;
        // Here all three pointers are the same object; the quotient is 1, or 0 when a is zero.
        ptp_calc_div(&acc, &acc, &acc);
        ASSERT_I128(To(acc), a == 0 ? 0 : 1) << "a / a " << why();
    }
}

TEST(PtpCalc, ShiftsMatchNativeIntegers)
{
    Operands gen;
    for (int i = 0; i < ROUNDS; ++i) {
        const i128 a = gen.Next();
        const unsigned n = gen.Shift();
        const ptp_int128_t x = From(a);
        ptp_int128_t r;
        ptp_calc_logical_shift_right(&r, &x, n);
        // The native shift is undefined from 128 on, so the expected 0 is given outright. Below
        // that it works on the unsigned value, because the stack shifts in zeros for negative
        // numbers too.
        ASSERT_I128(To(r), n >= 128 ? 0 : static_cast<i128>(u128(a) >> n)) << Text(a) << " >> " << n;
        ptp_calc_logical_shift_left(&r, &x, n);
        ASSERT_I128(To(r), n >= 128 ? 0 : static_cast<i128>(u128(a) << n)) << Text(a) << " << " << n;
    }
}

TEST(PtpCalc, ConversionsMatchNativeIntegers)
{
    Operands gen;
    const i128 pow2_47 = i128(1) << 47;
    for (int i = 0; i < ROUNDS; ++i) {
        const i128 a = gen.Next();
        const ptp_int128_t x = From(a);
        auto why = [&] { return Text(a); };

        // Timestamp: seconds truncated toward zero, the rest in nanoseconds.
        ptp_Timestamp_t ts;
        ptp_calc_conv_to_Timestamp(&ts, &x);
        // Native / and % truncate toward zero as the Timestamp does. The cast keeps the low 64
        // bits of the seconds, which is what remains of a quotient too large for the field.
        ASSERT_EQ(ts.seconds, static_cast<uint64_t>(static_cast<u128>(a / 1000000000))) << "to Timestamp " << why();
        ASSERT_EQ(ts.nanoseconds, static_cast<int32_t>(a % 1000000000)) << "to Timestamp " << why();
        // The way back is checked only for totals whose nanoseconds fit in 64 signed bits, cut to
        // whole seconds: up to 9223372036 s on either side. Far larger values lose upper bits of
        // the seconds and could not return to a.
        if (a >= INT64_MIN / 1000000000 * i128(1000000000) && a <= INT64_MAX / 1000000000 * i128(1000000000)) {
            ptp_int128_t back;
            ptp_calc_conv_from_Timestamp(&back, &ts);
            ASSERT_I128(To(back), a) << "Timestamp round trip";
        }

        // TimeInterval, clamped to its range.
        ptp_TimeInterval_t t;
        ptp_calc_conv_to_TimeInterval(&t, &x);
        // The product is formed only between -2^47 and 2^47 - 1, so it stays within 64 bits.
        const i128 expected = a >= pow2_47 ? INT64_MAX : a < -pow2_47 ? INT64_MIN : a * 65536;
        ASSERT_I128(t, expected) << "to TimeInterval " << why();
        const int64_t w = static_cast<int64_t>(static_cast<uint64_t>(static_cast<u128>(a)));
        ptp_int128_t r;
        ptp_calc_conv_from_TimeInterval(&r, w);
        // The signed shift rounds down, as the stack must: -1 >> 16 is -1, where a division by
        // 65536 would give 0.
        ASSERT_I128(To(r), w >> 16) << "from TimeInterval " << w;

        // Limited 32-bit forms.
        ASSERT_EQ(ptp_calc_conv_to_uint32_limited(&x), a >= 0 && a <= UINT32_MAX ? uint32_t(a) : UINT32_MAX) << why();
        ASSERT_EQ(ptp_calc_conv_to_int32_limited(&x), a < INT32_MIN ? INT32_MIN : a > INT32_MAX ? INT32_MAX : int32_t(a))
            << why();

        // The three 32-bit parts of a 96-bit value and back.
        uint32_t low, middle;
        int32_t high;
        ptp_calc_conv_to_uint32(&low, &middle, &high, &x);
        const u128 bits = static_cast<u128>(a);
        ASSERT_EQ(low, uint32_t(bits));
        ASSERT_EQ(middle, uint32_t(bits >> 32));
        ASSERT_EQ(uint32_t(high), uint32_t(bits >> 64));
        ptp_calc_conv_from_uint32(&r, low, middle, high);
        // Bits 96 to 127 are lost in the three parts, so the expected value is not a but its low
        // 96 bits, sign-extended from high. The multiplication replaces a left shift of a possibly
        // negative number: for a = -1 it gives -2^64, and the low 64 ones bring it back to -1.
        const i128 i96 = (static_cast<i128>(static_cast<int64_t>(high)) * (i128(1) << 64)) | (bits & UINT64_MAX);
        ASSERT_I128(To(r), i96) << "from uint32 " << why();
        ptp_calc_conv_to_uint32(nullptr, nullptr, &high, &x); // outputs may be left out
        ptp_calc_conv_to_uint32(&low, nullptr, nullptr, &x);
    }
}

} // namespace
