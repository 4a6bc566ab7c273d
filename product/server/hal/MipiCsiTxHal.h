#pragma once
// A MIPI CSI-2 transmitter core with its D-PHY, on a window whose offsets
// are relative to the core.

#include "hal/MipiDphyHal.h"

class IMemAdapter;
namespace log4cpp { class Category; }

class MipiCsiTxHal {
public:
    // resetDphy: a reset of the core also resets its D-PHY.
    MipiCsiTxHal(IMemAdapter& mem, bool resetDphy);

    // The D-PHY's reset when asked for, then the core held in reset for 10 ms
    // and enabled.
    void Initialize();
    void Reset();
    void Enable();  // control 1
    void Disable(); // control 2 (reset and disable)
    // The count into both sets of four line-count registers, each set loaded.
    void SetLineCount(unsigned count);
    void InterruptEnable(bool enable);
    int InterruptStatus(bool clear);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
    MipiDphyHal m_Dphy;
    bool m_ResetDphy;
};
