#pragma once
// A MIPI D-PHY core, on a window whose offsets are relative to the core.

class IMemAdapter;
namespace log4cpp { class Category; }

class MipiDphyHal {
public:
    explicit MipiDphyHal(IMemAdapter& mem);

    // Control 1 (reset), 10 ms, control 2 (enable).
    void Initialize();
    void Reset();
    void Disable(); // control 1
    void Enable();  // control 2

private:
    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
};
