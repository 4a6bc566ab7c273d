#pragma once
// A register window of a test for the hardware classes, which take an
// IMemAdapter&: the simulated window's device-model seam
// (SimBoard::FpgaWindowModel) over registers of its own, so that device
// models attach alike to such a window and to the process window
// (SimFpgaWindow). Registers read 0 until written or preset; every access
// is journaled in order with the hold (lock) it was made in; a register can
// answer successive reads from a script (handshake bits, FIFO counters) and
// can run a hook on every write (a strobe that latches an entry).
//
// The model is a recursive lock like the FPGA window, so the holds of the
// hardware classes exclude each other here as on the board. Thread-safe.

#include "hal/IMemAdapter.h"
#include "simboard/FpgaWindowModel.h"

#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>

class FpgaMemAdapter;

namespace TestSupport {

class RegisterModel : public IMemAdapter, private SimBoard::FpgaWindowModel::Registers {
public:
    using Access = SimBoard::FpgaWindowModel::Access;

    // size: bytes of the window; accesses outside it or not aligned count as
    // faults (reads give 0, writes are dropped) and are not logged.
    explicit RegisterModel(unsigned size = 0x20000000);

    using IMemAdapter::Read;
    using IMemAdapter::Write;
    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override { return true; }
    void lock() override { m_Model.lock(); }
    void unlock() override { m_Model.unlock(); }

    // The device-model seam of this window.
    SimBoard::FpgaWindowModel& Model() { return m_Model; }

    // Sets a register without logging (the state before the test).
    void Preset(unsigned offset, unsigned value) { m_Model.Preset(offset, value); }
    // The register's stored value, without logging.
    unsigned Peek(unsigned offset) const { return m_Model.Peek(offset); }
    // The next reads of the register answer these values in turn; afterwards
    // reads answer the stored value again. A script does not change the
    // stored value.
    void Script(unsigned offset, std::vector<unsigned> answers) { m_Model.Script(offset, std::move(answers)); }
    // Runs after every write of the register is stored, inside the model's
    // lock, with the value written (may Peek and Preset other registers).
    void OnWrite(unsigned offset, std::function<void(unsigned value)> hook) { m_Model.OnWrite(offset, std::move(hook)); }

    std::vector<Access> Log() const { return m_Model.Journal(); }
    // Writes only, in order, as (offset, value).
    std::vector<std::pair<unsigned, unsigned>> Writes() const { return m_Model.Writes(); }
    // The values written to one register, in order.
    std::vector<unsigned> WritesTo(unsigned offset) const { return m_Model.WritesTo(offset); }
    size_t ReadCount(unsigned offset) const { return m_Model.ReadCount(offset); }
    // Accesses outside the window or not aligned.
    size_t Faults() const { return m_Faults.load(); }
    void ClearLog() { m_Model.ClearJournal(); }

private:
    bool Check(unsigned offset);
    unsigned Load(unsigned offset) const override;
    void Store(unsigned offset, unsigned value) override;

    const unsigned m_Size;
    std::unordered_map<unsigned, unsigned> m_Registers; // guarded by the model's lock
    std::atomic<size_t> m_Faults{0};
    SimBoard::FpgaWindowModel m_Model;
};

// The process-wide FPGA window (FpgaMemAdapter::Instance()) mapped on a
// simulated device in a private temporary root (the root is restored and the
// directory removed at once; the mapping keeps the file), with the window
// model SimFpgaWindowModel() attached. Call it before anything else in the
// process uses the window.
::FpgaMemAdapter& SimFpgaWindow();
// The device-model seam of that window.
SimBoard::FpgaWindowModel& SimFpgaWindowModel();

} // namespace TestSupport
