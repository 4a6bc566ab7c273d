#pragma once
// 32-bit register access to a mapped window of physical memory, by byte
// offset from the start of the window. Registers are read and written whole.
//
// A window is also a lock (lock/unlock, usable with IMemAdapter::Hold): a
// hardware class holds it across every multi-register sequence (index, data
// and strobe registers; a select then a status read; a read-modify-write) so
// that two threads never interleave their sequences. The FPGA window locks a
// recursive mutex, so the single accesses inside a hold lock it again
// without harm; a window without a lock of its own does nothing.

#include <mutex>

class IMemAdapter {
public:
    using Hold = std::lock_guard<IMemAdapter>;

    virtual ~IMemAdapter() = default;

    // The register at a byte offset; 0 when the offset is outside the window
    // or not a multiple of 4.
    virtual unsigned Read(unsigned offset) = 0;
    // Writes the register at a byte offset; dropped when the offset is
    // outside the window or not a multiple of 4.
    virtual void Write(unsigned offset, unsigned value) = 0;

    // Kept for drivers that pass a base of their own; the window ignores it.
    virtual unsigned Read(unsigned long base, unsigned offset)
    {
        (void)base;
        (void)offset;
        return 0;
    }
    virtual void Write(unsigned long base, unsigned offset, unsigned value)
    {
        (void)base;
        (void)offset;
        (void)value;
    }

    // True when the window is mapped.
    virtual bool IsValid() const = 0;

    virtual void lock() {}
    virtual void unlock() {}
};

// Sets (value true) or clears one bit of a register as one read-modify-write
// under one hold of the window. A bit number above 31 reads and writes
// nothing and gives false.
inline bool WriteRegisterBit(IMemAdapter& mem, unsigned offset, unsigned bit, bool value)
{
    if (bit > 31)
        return false;
    IMemAdapter::Hold hold(mem);
    const unsigned mask = 1u << bit;
    const unsigned old = mem.Read(offset);
    mem.Write(offset, value ? (old | mask) : (old & ~mask));
    return true;
}
