#pragma once
// The gate with which a producer of timed jobs is stopped and drained: Wait
// clears the continue flag and blocks until the producer's last job, seeing
// the flag clear with no job of its own left, calls Notify. Reset makes the
// gate open again and forgets stale signals.

#include "zq/Semaphore.h"

#include <atomic>

class Serializer {
public:
    Serializer() = default;
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;

    bool Continue() const { return m_Continue; }
    // Blocks without a time-out.
    void Wait();
    void Notify();
    void Reset();

private:
    ZQ::CSemaphore m_Semaphore{0};
    std::atomic<bool> m_Continue{true};
};
