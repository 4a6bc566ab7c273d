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

    // The calling thread's bit: one of bits 4-31 (bits 0-3 are left to the
    // owner), shared by every 28th thread, which may be woken in vain.
    static uint32_t ThreadBit();

    // Returns once wanted() gives 0; sleeps meanwhile on the bits it gives,
    // woken by a Wake naming one of them. wanted() is asked again after
    // every wake-up, so the bits may change while a thread sleeps.
    void Sleep(const std::function<uint32_t()>& wanted);
    // Returns once done() holds, sleeping on bits meanwhile.
    void Sleep(uint32_t bits, const std::function<bool()>& done)
    {
        Sleep([&] { return done() ? 0u : bits; });
    }
    // Wakes the sleepers whose bits overlap bits; call it after changing
    // what they test.
    void Wake(uint32_t bits);

private:
    std::atomic<uint32_t> m_Word{0};
    std::atomic<int> m_Sleepers{0};
};

} // namespace ZQ
