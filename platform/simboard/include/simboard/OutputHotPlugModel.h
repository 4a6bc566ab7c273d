#pragma once
// The FPGA's hot-plug counter of the HDMI output, as a device model on the
// FPGA window: the low 8 bits of the count register (0x90074) answer the
// number of hot-plug events a test counted (wrapping at 256, the other bits
// kept); a write of 1 to the clear register (0x90070), the middle write of
// the 0, 1, 0 sequence, sets the count back to 0.
// Thread-safe: everything runs under the window model's lock.

#include "simboard/FpgaWindowModel.h"

namespace SimBoard {

class OutputHotPlugModel {
public:
    static constexpr unsigned COUNT = 0x90074;
    static constexpr unsigned CLEAR = 0x90070;

    explicit OutputHotPlugModel(FpgaWindowModel& window);
    ~OutputHotPlugModel();
    OutputHotPlugModel(const OutputHotPlugModel&) = delete;
    OutputHotPlugModel& operator=(const OutputHotPlugModel&) = delete;

    // A display was plugged or unplugged this many more times.
    void Count(unsigned events);
    // The count the register answers now.
    unsigned Value() const;

private:
    FpgaWindowModel& m_Window;
};

} // namespace SimBoard
