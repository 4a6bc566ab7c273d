#pragma once
// A block of an allocator: a run of the DMA range or host memory. It frees
// itself, so blocks and buffers outlive the allocator that gave them.

#include "DmaArena.h"
#include "vcu/Allocator.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct AL_TMemory {
    ~AL_TMemory();

    std::shared_ptr<Vcu::DmaArena> arena; // null for host memory
    uint32_t offset = 0;                  // in the DMA range
    uint32_t span = 0;                    // bytes taken from the range
    std::unique_ptr<uint8_t[]> host;
    uint8_t* data = nullptr;
    size_t size = 0;
    AL_PADDR physical = 0;
};
