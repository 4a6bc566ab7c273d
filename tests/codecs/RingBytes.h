#pragma once
// Bytes of a known pattern for the ring writer and reader tests: each seed
// gives its own sequence, so misplaced or stale bytes show.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CodecsTest {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return b;
}

} // namespace CodecsTest
