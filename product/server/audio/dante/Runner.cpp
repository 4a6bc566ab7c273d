/*
 * Follows two values in the service's shared header: the sequence, odd while the layout changes,
 * and the period counter. run keeps its own copy of both. A sequence that differs from the copy
 * leads to reset and a fresh header; a period counter ahead of the copy leads to one transfer
 * covering all the periods in between. Between such steps the loop waits on the timing object.
 */
#include "audio/dante/Runner.h"

#include "audio/dante/Clock.h"
#include "audio/dante/Timing.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace Dante {

bool Runner::goesOn(const std::atomic<bool>& running) const
{
    return running.load() && m_Header && load(m_Header->active) != 0;
}

int Runner::run(const std::atomic<bool>& running, const Transfer& transfer, const Reset& reset)
{
    m_Header = m_Buffers.getHeader();
    if (!m_Header)
        return EINVAL;
    m_TimingSubheader = m_Buffers.getTimingObjectSubheader();
    Timing timing;
    const int err = timing.open(m_TimingSubheader, m_Buffers.isGlobalNamespace());
    if (err != 0) {
        std::fprintf(stderr, "Error opening timing object: %s\n", Timing::getErrorMessage(err).c_str());
        m_Header = nullptr;
        m_TimingSubheader = nullptr;
        return err;
    }

    m_Sequence = load(m_Header->sequence);
    m_PeriodCounter = load(m_Header->periodCounter);
    bool first = true;
    while (goesOn(running)) {
        if (first || m_Sequence != load(m_Header->sequence)) {
            first = false;
            m_Sequence = load(m_Header->sequence);
            // The service is changing the layout: wait until it is done, or
            // until the bridge stops or the service ends.
            while ((m_Sequence & 1) != 0 && goesOn(running)) {
                timing.wait();
                m_Sequence = load(m_Header->sequence);
            }
            // Still odd means the wait ended because the loop must stop, so reset is not called on
            // a half-changed layout.
            if ((m_Sequence & 1) != 0)
                break;
            fullBarrier();
            m_PeriodCounter = load(m_Header->periodCounter);
            if (reset)
                reset();
            fullBarrier();
            // If reset lost the buffers this gives null: goesOn then ends the loop and run returns
            // EINVAL.
            m_Header = m_Buffers.getHeader();
            m_TimingSubheader = m_Buffers.getTimingObjectSubheader();
            continue;
        }
        // Also while the counter is behind (it went back): no spinning.
        if (m_PeriodCounter >= load(m_Header->periodCounter))
            timing.wait();
        const uint64_t now = getMonotonicValue();
        const uint64_t counter = load(m_Header->periodCounter);
        if (m_PeriodCounter < counter) {
            // With the copy at 100 and the counter at 105, transfer gets 5 once, and
            // periodCounter() still gives 100 during the call.
            const uint64_t periods = counter - m_PeriodCounter;
            fullBarrier();
            if (transfer)
                transfer(static_cast<uint32_t>(periods));
            m_PeriodCounter += periods;
            m_LastTransfer = now;
            m_Active.store(true);
        } else if (now > m_LastTransfer && now - m_LastTransfer > getMonotonicRate()) {
            m_Active.store(false);
        }
    }
    timing.close();
    const int result = m_Header ? 0 : EINVAL;
    m_Header = nullptr;
    m_TimingSubheader = nullptr;
    return result;
}

} // namespace Dante
