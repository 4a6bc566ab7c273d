#pragma once
// The stack's 128-bit nanosecond counters to and from plain nanoseconds.

#include "virivi/src/core/ptp_calc.h"

#include <cstdint>

namespace PtpTest {

inline ptp_int128_t Ns(int64_t ns)
{
    ptp_int128_t r;
    ptp_calc_conv_from_int64(&r, ns);
    return r;
}

inline int64_t Ns(const ptp_int128_t& t)
{
    return ptp_calc_conv_to_int64_limited(&t);
}

} // namespace PtpTest
