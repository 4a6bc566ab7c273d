#pragma once
// One mapping of a physical window of "/dev/mem" (see MemDevice.h), read
// and written as 32-bit registers. It takes no lock of its own: a window
// mapped by a plain MemAdapter is guarded, if at all, by its owner.

#include "hal/IMemAdapter.h"
#include "zq/File.h"
#include "zq/MappedMem.h"

#include <cstddef>
#include <cstdint>

class MemAdapter : public IMemAdapter {
public:
    // Maps size bytes of the device at the physical base (both page
    // aligned). A failure to open or map leaves IsValid() false.
    MemAdapter(unsigned physicalBase, unsigned size);
    ~MemAdapter() override;
    MemAdapter(const MemAdapter&) = delete;
    MemAdapter& operator=(const MemAdapter&) = delete;

    using IMemAdapter::Read;
    using IMemAdapter::Write;
    // One 32-bit load or store. An offset outside the window or not a
    // multiple of 4 is refused with an error line (a read gives 0, a write
    // is dropped); on a window that is not mapped reads give 0 and writes
    // are dropped.
    unsigned Read(unsigned offset) override;
    void Write(unsigned offset, unsigned value) override;
    bool IsValid() const override;

    // The register at a physical address: the address minus the window
    // base, through the virtual Read / Write, under one hold of the window.
    unsigned ReadPhysicalAddr(unsigned address);
    void WritePhysicalAddr(unsigned address, unsigned value);

    unsigned GetBase() const { return m_Base; }
    size_t GetSize() const { return m_Map.GetSize(); }

protected:
    // The register at an offset; null (with an error line when the offset
    // is outside the window or not aligned) when it cannot be reached.
    volatile uint32_t* Register(unsigned offset, const char* what);

private:

    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint32_t m_Base;
};
