#pragma once
// A model of a register window for tests of the hardware classes, which
// take an IMemAdapter&. Registers read 0 until written or preset; every
// access is logged in order with the hold (lock) it was made in; a register
// can answer successive reads from a script (handshake bits, FIFO counters)
// and can run a hook on every write (a strobe that latches an entry).
//
// The model is a recursive lock like the FPGA window, so the holds of the
// hardware classes exclude each other here as on the board. Thread-safe.

#include "hal/IMemAdapter.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class FpgaMemAdapter;

namespace TestSupport {

class RegisterModel : public IMemAdapter {
public:
    struct Access {
        bool write;
        unsigned offset;
        unsigned value;
        // The hold the access was made in: 0 outside any hold, else a number
        // counting the outermost holds taken on the model.
        unsigned hold;
    };

    // size: bytes of the window; accesses outside it or not aligned count as
    // faults (reads give 0, writes are dropped) and are not logged.
    explicit RegisterModel(unsigned size = 0x20000000);

    using IMemAdapter::Read;
    using IMemAdapter::Write;
    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override { return true; }
    void lock() override;
    void unlock() override;

    // Sets a register without logging (the state before the test).
    void Preset(unsigned offset, unsigned value);
    // The register's stored value, without logging.
    unsigned Peek(unsigned offset) const;
    // The next reads of the register answer these values in turn; afterwards
    // reads answer the stored value again. A script does not change the
    // stored value.
    void Script(unsigned offset, std::vector<unsigned> answers);
    // Runs after every write of the register is stored, inside the model's
    // lock, with the value written (may Peek and Preset other registers).
    void OnWrite(unsigned offset, std::function<void(unsigned value)> hook);

    std::vector<Access> Log() const;
    // Writes only, in order, as (offset, value).
    std::vector<std::pair<unsigned, unsigned>> Writes() const;
    // The values written to one register, in order.
    std::vector<unsigned> WritesTo(unsigned offset) const;
    size_t ReadCount(unsigned offset) const;
    // Accesses outside the window or not aligned.
    size_t Faults() const;
    void ClearLog();

private:
    bool Check(unsigned offset);

    const unsigned m_Size;
    mutable std::recursive_mutex m_Lock;
    unsigned m_Depth = 0;
    unsigned m_Holds = 0;
    std::map<unsigned, unsigned> m_Registers;
    std::map<unsigned, std::deque<unsigned>> m_Scripts;
    std::map<unsigned, std::function<void(unsigned)>> m_Hooks;
    std::vector<Access> m_Log;
    size_t m_Faults = 0;
};

// The process-wide FPGA window (FpgaMemAdapter::Instance()) mapped on a
// simulated device in a private temporary root (the root is restored and the
// directory removed at once; the mapping keeps the file). Call it before
// anything else in the process uses the window.
::FpgaMemAdapter& SimFpgaWindow();

} // namespace TestSupport
