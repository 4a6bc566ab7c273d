#pragma once
// The simulated FPGA register window as the device models see it: every
// access of the window passes through the model, which keeps the registers
// where the window keeps them (the mapped file of the simulated "/dev/mem",
// or memory of a test's own), can answer reads of a register from a script,
// computes the reads of a register that has a read hook (a FIFO status, a
// running counter), runs a register's write hook after each write is
// stored and journals the
// accesses in order with the hold they were made in (sys/Journal.h: the
// newest accesses, nothing while journals are off, as in a running server).
//
// The model is the window's hold lock on the simulated board: a hold of the
// window (IMemAdapter::Hold) holds the model too, so a device model that
// changes registers under the model's lock (std::lock_guard on the model)
// never lands inside a driver's multi-register sequence. Write hooks run on
// the writer's thread inside the model's lock, after the store, and read
// hooks on the reader's thread inside the lock: they may Peek and Preset
// registers but must not block or access the window through Read or Write.
// Thread-safe.

#include "sys/Journal.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace SimBoard {

class FpgaWindowModel {
public:
    struct Access {
        bool write;
        unsigned offset;
        unsigned value;
        // 0 outside any hold, else the number of the outermost hold taken
        // on the window (counting from 1).
        unsigned hold;
    };

    // Where the registers are kept. The window checks offsets before they
    // reach the model; Load and Store are called inside the model's lock.
    class Registers {
    public:
        virtual ~Registers() = default;
        virtual unsigned Load(unsigned offset) const = 0;
        virtual void Store(unsigned offset, unsigned value) = 0;
    };

    using WriteHook = std::function<void(unsigned value)>;
    // Computes what a read answers from the stored value.
    using ReadHook = std::function<unsigned(unsigned stored)>;

    // The registers must outlive the model.
    explicit FpgaWindowModel(Registers& registers);
    FpgaWindowModel(const FpgaWindowModel&) = delete;
    FpgaWindowModel& operator=(const FpgaWindowModel&) = delete;

    // The window's accesses (offsets inside the window, 4-byte aligned).
    unsigned Read(unsigned offset);
    void Write(unsigned offset, unsigned value);
    // A hold of the window; recursive.
    void lock();
    void unlock();

    // The stored value and a store of the state before a test or of what a
    // device model produces: neither journaled nor scripted nor hooked.
    unsigned Peek(unsigned offset) const;
    void Preset(unsigned offset, unsigned value);
    // The next reads of the register answer these values in turn, then the
    // stored value again; a script does not change the stored value.
    void Script(unsigned offset, std::vector<unsigned> answers);
    // The hook of a register, run after every write of it is stored with
    // the value written; an empty hook removes it. One hook per register.
    void OnWrite(unsigned offset, WriteHook hook);
    // The hook of a register, run on every read instead of answering the
    // stored value (a script still answers first); an empty hook removes it.
    // One hook per register.
    void OnRead(unsigned offset, ReadHook hook);

    std::vector<Access> Journal() const;
    // Writes only, in order, as (offset, value).
    std::vector<std::pair<unsigned, unsigned>> Writes() const;
    // The values written to one register, in order.
    std::vector<unsigned> WritesTo(unsigned offset) const;
    size_t ReadCount(unsigned offset) const;
    void ClearJournal();

private:
    void Record(bool write, unsigned offset, unsigned value);
    // One hook per register; an empty hook removes it.
    template <typename Hook>
    void Install(std::map<unsigned, std::shared_ptr<const Hook>>& hooks, unsigned offset, Hook hook);
    // A hook's run ended.
    void Ran();

    Registers& m_Registers;
    mutable std::recursive_mutex m_Lock;
    unsigned m_Depth = 0;
    unsigned m_Holds = 0;
    std::map<unsigned, std::deque<unsigned>> m_Scripts;
    std::map<unsigned, std::shared_ptr<const WriteHook>> m_Hooks;
    std::map<unsigned, std::shared_ptr<const ReadHook>> m_ReadHooks;
    // A hook is running; the hooks replaced or removed meanwhile.
    unsigned m_Running = 0;
    std::vector<std::shared_ptr<const void>> m_Retired;
    Sys::Journal<Access> m_Journal;
};

} // namespace SimBoard
