#pragma once
// The one window over the FPGA registers (physical 0x80000000, 512 MiB),
// created on the first call of Instance() and kept until the process ends.
// Every access takes the recursive window mutex "FpgaMemAdapter"; hardware
// classes hold it (IMemAdapter::Hold) across their multi-register sequences.
//
// On the simulated board the simulated device must exist under the system
// root (MemDevice::CreateSim) before the first call; the window is mapped
// once and never again, a failed mapping stays invalid.

#include "hal/CommonSwitchRegisters.h"
#include "hal/MemAdapter.h"
#include "zq/Mutex.h"

#include <string>

class FpgaMemAdapter : public MemAdapter {
public:
    static constexpr unsigned FPGA_BASE = 0x80000000u;
    static constexpr unsigned FPGA_SIZE = 0x20000000u;
    // Seamless-switching and scaler path selection of the video processing
    // block, shared by the input controller and the scaler.
    static constexpr unsigned VIDEO_SWITCH_REG = 0x9a084;

    static FpgaMemAdapter& Instance();

    using MemAdapter::Read;
    using MemAdapter::Write;
    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override;
    void lock() override { m_Mutex.lock(); }
    void unlock() override { m_Mutex.unlock(); }

    // Sets or clears one bit as one locked read-modify-write; a bit number
    // above 31 does nothing.
    void WriteBitField(unsigned offset, unsigned bit, bool value);

    // Declares an owner of a shared switch register and sets its default;
    // writes nothing.
    void RegisterCommonSwitchReg(unsigned offset, const std::string& owner, bool defaultValue);
    // Stores the owner's flag and rewrites the register (see
    // CommonSwitchRegisters); nothing for a register never registered.
    void WriteCommonSwitchReg(unsigned offset, const std::string& owner, bool flag);

private:
    FpgaMemAdapter();

    CommonSwitchRegisters m_Switches;
    ZQ::CMutex m_Mutex{"FpgaMemAdapter"};
};
