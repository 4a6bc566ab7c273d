#pragma once
// Integer arithmetic of time stamps and rates.

#include <cstdint>

namespace Dlv::Math {

// a × b ÷ c, rounded down, with a 128-bit intermediate product so that large
// operands do not overflow. 0 when c is 0; a quotient beyond 64 bits gives
// UINT64_MAX.
uint64_t Scale(uint64_t a, uint64_t b, uint64_t c);

} // namespace Dlv::Math
