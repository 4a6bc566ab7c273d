#pragma once
// A MIPI CSI-2 receiver core, on a window whose offsets are relative to the core.

class IMemAdapter;
namespace log4cpp { class Category; }

class MipiCsiRxHal {
public:
    static constexpr unsigned LINE_COUNT = 2160;

    explicit MipiCsiRxHal(IMemAdapter& mem);

    // Writes the fixed line count (2160) whatever the argument.
    void SetLineCount(unsigned count);
    // Every interrupt enabled, every pending one cleared, global enable on.
    void InterruptEnable(bool enable);
    // With clear set, clears every pending interrupt. 0.
    int InterruptStatus(bool clear);

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
