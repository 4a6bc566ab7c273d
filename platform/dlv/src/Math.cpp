/*
 * Computes a * b / c through a 128-bit product, giving 0 when c is 0 and UINT64_MAX when the
 * quotient does not fit.
 */
#include "dlv/Math.h"

namespace Dlv::Math {

uint64_t Scale(uint64_t a, uint64_t b, uint64_t c)
{
    if (c == 0)
        return 0;
    const unsigned __int128 q = static_cast<unsigned __int128>(a) * b / c;
    return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

} // namespace Dlv::Math
