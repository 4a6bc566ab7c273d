#pragma once
// Precise lock: the FPGA is told that the unit's time base follows the
// grandmaster closely once the PTP sample offset has stayed inside a window
// for long enough. One flag and one counter; the unit mode chooses the rule
// (the window and the register written when the lock is gained or lost).
//
// One sample: unlocked, a whole second off or more than 100 us off clears
// the count and loses the lock; inside the window counts up (to 100 at most);
// between the window and 100 us keeps the count, unless it is 0, which
// loses the lock. The 17th counted sample gains it.

#include "common/MediaTypes.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class PtpPreciseLock {
public:
    struct Rule_t {
        const char* operation;  // the name in the log lines
        int32_t window;         // in-window nanoseconds, bounds included
        void (*gain)(IMemAdapter& window);
        void (*loss)(IMemAdapter& window);
    };
    // Unit mode 1: SetVideoSyncToPtp, +-499 ns, bit 3 of 0x9a098.
    static const Rule_t VIDEO_SYNC;
    // Unit mode 2: SetPtpLockedStatus, +-9999 ns, 0x910a4 written with 1 or 0.
    static const Rule_t LOCKED_STATUS;

    static constexpr unsigned VIDEO_SYNC_REGISTER = 0x9a098;
    static constexpr unsigned VIDEO_SYNC_BIT = 3;
    static constexpr unsigned LOCKED_STATUS_REGISTER = 0x910a4;
    static constexpr uint32_t GAIN_COUNT = 17;
    static constexpr uint32_t MAX_COUNT = 100;
    static constexpr int32_t COARSE_NS = 100000;

    PtpPreciseLock(IMemAdapter& window, log4cpp::Category& logger);
    PtpPreciseLock(const PtpPreciseLock&) = delete;
    PtpPreciseLock& operator=(const PtpPreciseLock&) = delete;

    void Sample(const Rule_t& rule, Lock_e state, int32_t seconds, int32_t nanoseconds);
    // A restart of the stack: flag and count cleared, bit 3 of 0x9a098
    // cleared, and the loss action of the unit mode's rule (when it has one)
    // performed, so that no register keeps reporting a lock.
    void Reset(const Rule_t* rule);
    // Sets the flag and bit 3 of 0x9a098 to on.
    void SetVideoOutputSync(bool on);

    bool IsLocked() const { return m_Locked; }
    uint32_t Count() const { return m_Count; }

private:
    void Lose(const Rule_t& rule);

    IMemAdapter& m_Window;
    log4cpp::Category& m_Logger;
    bool m_Locked = false;
    uint32_t m_Count = 0;
};
