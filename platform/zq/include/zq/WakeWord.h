#pragma once
// A word that threads sleep on until a condition of their own holds. A waker
// first changes what the sleepers test, then wakes those whose bits it names
// (every sleeper, or the one thread it works for) with one system call,
// however many sleep. The sleepers take no lock: woken together, they go on
// together instead of queuing for a mutex and leaving one after another.

#include <atomic>
#include <cstdint>
#include <functional>

namespace ZQ {

class CWakeWord {
public:
    static const uint32_t ALL = 0xFFFFFFFFu;

    CWakeWord() = default;
    CWakeWord(const CWakeWord&) = delete;
    CWakeWord& operator=(const CWakeWord&) = delete;

    // The calling thread's bit: one of bits 1-31 (bit 0 is left to the
    // owner), shared by every 31st thread, which may be woken in vain.
    static uint32_t ThreadBit();

    // Returns once done() holds; sleeps meanwhile, woken by a Wake naming
    // one of bits. done() is tested again after every wake-up.
    void Sleep(uint32_t bits, const std::function<bool()>& done);
    // Wakes the sleepers whose bits overlap bits; call it after changing
    // what they test.
    void Wake(uint32_t bits);

private:
    std::atomic<uint32_t> m_Word{0};
    std::atomic<int> m_Sleepers{0};
};

} // namespace ZQ
