/*
 * Turns a stream of clock offset samples into a locked flag and writes a register when that flag
 * changes. Sample counts readings inside a rule's window and passes bad ones to Lose. Both rules
 * share one count and one flag, so an object should be fed with one rule.
 */
#include "ptp/PtpPreciseLock.h"

#include "hal/IMemAdapter.h"

#include <log4cpp/Category.hh>

namespace {

void VideoSyncOn(IMemAdapter& window)
{
    WriteRegisterBit(window, PtpPreciseLock::VIDEO_SYNC_REGISTER, PtpPreciseLock::VIDEO_SYNC_BIT, true);
}

void VideoSyncOff(IMemAdapter& window)
{
    WriteRegisterBit(window, PtpPreciseLock::VIDEO_SYNC_REGISTER, PtpPreciseLock::VIDEO_SYNC_BIT, false);
}

void LockedStatusOn(IMemAdapter& window)
{
    window.Write(PtpPreciseLock::LOCKED_STATUS_REGISTER, 1);
}

void LockedStatusOff(IMemAdapter& window)
{
    window.Write(PtpPreciseLock::LOCKED_STATUS_REGISTER, 0);
}

} // namespace

const PtpPreciseLock::Rule_t PtpPreciseLock::VIDEO_SYNC = {"SetVideoSyncToPtp", 499, VideoSyncOn, VideoSyncOff};
const PtpPreciseLock::Rule_t PtpPreciseLock::LOCKED_STATUS = {"SetPtpLockedStatus", 9999, LockedStatusOn,
                                                             LockedStatusOff};

PtpPreciseLock::PtpPreciseLock(IMemAdapter& window, log4cpp::Category& logger) : m_Window(window), m_Logger(logger) {}

// The count restarts even when there is no lock to lose; the register is written only on a real
// loss.
void PtpPreciseLock::Lose(const Rule_t& rule)
{
    m_Count = 0;
    if (!m_Locked)
        return;
    m_Logger.debug("%s PtpPreciseLock = false", rule.operation);
    m_Locked = false;
    rule.loss(m_Window);
}

void PtpPreciseLock::Sample(const Rule_t& rule, Lock_e state, int32_t seconds, int32_t nanoseconds)
{
    // The magnitude in 64 bits: -INT32_MIN does not fit in 32.
    const int64_t magnitude = nanoseconds < 0 ? -int64_t(nanoseconds) : int64_t(nanoseconds);
    if (state != LOCK_LOCKED || seconds != 0 || magnitude > COARSE_NS) {
        Lose(rule);
        return;
    }
    // The limit is inclusive: with VIDEO_SYNC, 499 and -499 count, 500 does not. A reading outside
    // the window but within COARSE_NS keeps a running count and an existing lock.
    if (magnitude <= rule.window) {
        if (m_Count < MAX_COUNT)
            ++m_Count;
    } else if (m_Count == 0) {
        Lose(rule);
        return;
    }
    if (m_Count >= GAIN_COUNT && !m_Locked) {
        m_Logger.debug("%s PtpPreciseLock = true", rule.operation);
        m_Locked = true;
        rule.gain(m_Window);
    }
}

// Writes the off values whatever m_Locked says, and clears the video sync bit even for a null
// rule.
void PtpPreciseLock::Reset(const Rule_t* rule)
{
    m_Locked = false;
    m_Count = 0;
    VideoSyncOff(m_Window);
    if (rule)
        rule->loss(m_Window);
}

void PtpPreciseLock::SetVideoOutputSync(bool on)
{
    m_Locked = on;
    WriteRegisterBit(m_Window, VIDEO_SYNC_REGISTER, VIDEO_SYNC_BIT, on);
}
