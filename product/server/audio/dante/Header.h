#pragma once
// The layout the Dante service writes at the start of its shared memory, and
// the timing-object subheader it names. All words are little-endian and only
// the service writes them; the server reads them with atomic loads.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Dante {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared-memory words are little-endian");

struct Header {
    uint32_t active;            // 0x00: the run loop goes on while not 0
    uint32_t reserved0[2];      // 0x04
    uint32_t flags;             // 0x0C: bit 0, the channel areas are in the "Tx"/"Rx" objects
    uint32_t txOffset;          // 0x10
    uint32_t rxOffset;          // 0x14
    uint32_t timingOffset;      // 0x18: of the timing subheader, 0 for none
    uint32_t sequence;          // 0x1C: odd while the service changes the layout
    uint32_t sampleRate;        // 0x20
    uint32_t format;            // 0x24
    uint32_t bufferLength;      // 0x28: samples per channel buffer
    uint32_t stride;            // 0x2C: bytes from one channel buffer to the next
    uint32_t txChannels;        // 0x30
    uint32_t rxChannels;        // 0x34
    uint32_t reserved1[4];      // 0x38
    uint32_t samplesPerPeriod;  // 0x48
    uint32_t reserved2;         // 0x4C
    uint64_t periodCounter;     // 0x50
    uint64_t reserved3;         // 0x58
    uint64_t timestamp;         // 0x60
};
static_assert(offsetof(Header, flags) == 0x0C && offsetof(Header, sequence) == 0x1C &&
                  offsetof(Header, rxChannels) == 0x34 && offsetof(Header, samplesPerPeriod) == 0x48 &&
                  offsetof(Header, periodCounter) == 0x50 && offsetof(Header, timestamp) == 0x60,
              "header offsets");

constexpr uint32_t SPLIT_FLAG = 1;
constexpr uint32_t TIMING_SEMAPHORE = 1;

struct timing_object_subheader {
    uint32_t reserved;
    uint32_t mode;  // 1: a named semaphore posted every period; else none
    char name[1];   // zero-terminated
};
constexpr size_t TIMING_NAME_OFFSET = offsetof(timing_object_subheader, name);

// A full memory barrier between the server's and the service's accesses.
inline void fullBarrier()
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences: a read-modify-write of sequential
    // consistency orders as much on the hardware.
    static std::atomic<unsigned> barrier{0};
    barrier.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// A word of the header as the service last wrote it.
inline uint32_t load(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
inline uint64_t load(const uint64_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

} // namespace Dante
