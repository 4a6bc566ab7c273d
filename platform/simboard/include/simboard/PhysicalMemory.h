#pragma once
// A range of the simulated board's physical memory: the bytes of the
// simulated "/dev/mem" below the system root (a sparse file), mapped by
// physical address. The device models reach frame buffers and rings through
// it, the same bytes the server maps through its own windows. Only the
// simulated device file is ever mapped: without a system root, or when the
// root's "dev/mem" is not a regular file, nothing is.

#include "zq/File.h"
#include "zq/MappedMem.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace SimBoard {

class PhysicalMemory {
public:
    // Maps size bytes at the physical address; IsMapped() tells whether it
    // worked (an error line says why not).
    PhysicalMemory(uint64_t physical, size_t size);
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    bool IsMapped() const { return m_Map.IsMapped(); }
    uint64_t Base() const { return m_Base; }
    size_t Size() const { return m_Map.GetSize(); }
    // The byte at a physical address and the length bytes from there on;
    // null when they are not all inside the mapped range.
    uint8_t* At(uint64_t physical, size_t length = 1) const;

private:
    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint64_t m_Base;
};

// The last few ranges a device model mapped, kept for its next frames: a
// DMA cycles through a handful of buffers, and a range mapped afresh every
// frame has each of its pages faulted in again. Not thread-safe.
class PhysicalMemoryCache {
public:
    explicit PhysicalMemoryCache(size_t capacity) : m_Capacity(capacity) {}

    // The mapping of size bytes at the physical address (one that failed
    // is returned, not kept).
    std::shared_ptr<PhysicalMemory> Map(uint64_t physical, size_t size);

private:
    size_t m_Capacity;
    std::vector<std::shared_ptr<PhysicalMemory>> m_Maps; // least recently used first
};

} // namespace SimBoard
