#pragma once
// The bit rate of a stream from the bytes that pass: bytes are added as they
// come, and each calculation gives the mean rate since the previous one (or
// since the start or the last reset) and begins a new period. Runs on the
// process's tick counters, so a test moves it with its own clock.

#include <cstdint>

namespace Dlv {

class BitrateCalculator {
public:
    BitrateCalculator();

    void AddBytes(uint64_t bytes);
    // Bit/s over the period that ends now; 0 for a period without bytes or
    // without time.
    uint64_t CalculateBitrate();
    // Forgets the bytes counted and starts a new period now.
    void Reset();

private:
    uint64_t m_Bytes = 0;
    uint64_t m_Since = 0; // µs ticks
};

} // namespace Dlv
