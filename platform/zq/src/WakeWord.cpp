#include "zq/WakeWord.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZQ {

uint32_t CWakeWord::ThreadBit()
{
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t bit = 1u << (4 + next++ % 28);
    return bit;
}

void CWakeWord::Sleep(const std::function<uint32_t()>& wanted)
{
    ++m_Sleepers;
    for (;;) {
        // Read before the test: a Wake after the test changes the word, and
        // the sleep below then returns at once.
        const uint32_t seen = m_Word.load();
        const uint32_t bits = wanted();
        if (bits == 0)
            break;
        syscall(SYS_futex, &m_Word, FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, bits);
    }
    --m_Sleepers;
}

void CWakeWord::Wake(uint32_t bits)
{
    ++m_Word;
    if (m_Sleepers.load() > 0)
        syscall(SYS_futex, &m_Word, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr, bits);
}

} // namespace ZQ
