#pragma once
// The run loop of a Dante bridge: turns the service's period counter into
// transfer calls and its layout changes into reset calls, paced by the
// service's timing object. transfer and reset run on the caller's thread,
// one at a time; another thread may clear running and read isActive.

#include "audio/dante/Buffers.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace Dante {

class Runner {
public:
    using Transfer = std::function<void(uint32_t periods)>;
    using Reset = std::function<void()>;

    explicit Runner(Buffers& buffers) : m_Buffers(buffers) {}
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs until running is false or the service's active word is 0 (0), or
    // the buffers hold no header (EINVAL); the code of opening the timing
    // object when that fails. The first pass, and every pass after a layout
    // change, calls reset once the sequence is even and transfers nothing.
    // reset may refresh the buffers: the header is taken again after it.
    int run(const std::atomic<bool>& running, const Transfer& transfer, const Reset& reset);

    // True from a transfer until more than 1 s passes without one; kept
    // between runs.
    bool isActive() const { return m_Active.load(); }
    // The period the loop stands at (in reset: the one it resets at, which
    // the service may have left behind meanwhile). The caller's thread only.
    uint64_t periodCounter() const { return m_PeriodCounter; }
    void setActive(bool active) { m_Active.store(active); }

private:
    bool goesOn(const std::atomic<bool>& running) const;

    Buffers& m_Buffers;
    const Header* m_Header = nullptr;
    const timing_object_subheader* m_TimingSubheader = nullptr;
    uint32_t m_Sequence = 0;
    uint64_t m_PeriodCounter = 0;
    uint64_t m_LastTransfer = 0;
    std::atomic<bool> m_Active{false};
};

} // namespace Dante
