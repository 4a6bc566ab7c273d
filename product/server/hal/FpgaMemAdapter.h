#pragma once
// The one window over the FPGA registers (physical 0x80000000, 512 MiB),
// created on the first call of Instance() and kept until the process ends.
// Every access takes the recursive window mutex "FpgaMemAdapter"; hardware
// classes hold it (IMemAdapter::Hold) across their multi-register sequences.
//
// On the simulated board the simulated device must exist under the system
// root (MemDevice::CreateSim) before the first call; the window is mapped
// once and never again, a failed mapping stays invalid. There a window
// model (SimBoard::FpgaWindowModel, attached by SimBoardSetup or a test;
// never on the board) sees every access: the device models of the simulated
// FPGA blocks hook into it, and a hold of the window holds the model too.

#include "hal/CommonSwitchRegisters.h"
#include "hal/MemAdapter.h"
#include "simboard/FpgaWindowModel.h"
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
    void lock() override;
    void unlock() override;

    // Simulated board: every later access passes through the model (nullptr
    // detaches it); returns the model attached before, for its restoring.
    // Not inside a hold of the window; a model stays attached until replaced.
    SimBoard::FpgaWindowModel* AttachModel(SimBoard::FpgaWindowModel* model);
    // The mapped registers, as a window model keeps them.
    SimBoard::FpgaWindowModel::Registers& MappedRegisters() { return m_Mapped; }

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
    class Mapped : public SimBoard::FpgaWindowModel::Registers {
    public:
        explicit Mapped(MemAdapter& window) : m_Window(window) {}
        unsigned Load(unsigned offset) const override { return m_Window.MemAdapter::Read(offset); }
        void Store(unsigned offset, unsigned value) override { m_Window.MemAdapter::Write(offset, value); }

    private:
        MemAdapter& m_Window;
    };

    FpgaMemAdapter();

    CommonSwitchRegisters m_Switches;
    ZQ::CMutex m_Mutex{"FpgaMemAdapter"};
    Mapped m_Mapped{*this};
    SimBoard::FpgaWindowModel* m_Model = nullptr; // guarded by m_Mutex
};
