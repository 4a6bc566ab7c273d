#pragma once
// The DMA range of the physical memory device, mapped once while it is used,
// and the first-fit carving of blocks out of it.

#include "zq/File.h"
#include "zq/MappedMem.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Vcu {

class DmaArena {
public:
    // The mapped range, shared by every user; null when it cannot be mapped.
    static std::shared_ptr<DmaArena> Get();

    ~DmaArena();
    DmaArena(const DmaArena&) = delete;
    DmaArena& operator=(const DmaArena&) = delete;

    // Offset of a free run of size bytes (a multiple of DMA_ALIGNMENT);
    // false when none is left.
    bool Take(uint32_t size, uint32_t& offset);
    // Gives a run back; it merges with free neighbours.
    void Give(uint32_t offset, uint32_t size);
    uint8_t* Address(uint32_t offset) const { return m_Base + offset; }

private:
    DmaArena() = default;
    bool Map();

    ZQ::CFile m_File;
    ZQ::CMappedMem m_Map;
    uint8_t* m_Base = nullptr;
    std::mutex m_Mutex;
    std::map<uint32_t, uint32_t> m_Free; // offset -> size
};

} // namespace Vcu
