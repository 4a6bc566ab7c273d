#pragma once
// Memory of the codec unit's buffers. A DMA allocator carves buffers from a
// range of DDR below 4 GiB that the unit and the FPGA DMAs reach by physical
// address; the default allocator gives host memory, which has none.
//
// Every DMA allocator shares the one range (DMA_BASE, DMA_SIZE), so buffers
// of different allocators never overlap. The range is mapped from the
// physical memory device (vcu/MemDevice.h) while an allocator or one of its
// blocks exists. Thread-safe.

#include <cstddef>
#include <cstdint>

struct AL_TAllocator;
struct AL_TDriver;
struct AL_TMemory;

// A block of memory of an allocator.
using AL_HANDLE = AL_TMemory*;
// A physical address; 0 for host memory.
using AL_PADDR = uint32_t;

namespace Vcu {
constexpr uint32_t DMA_BASE = 0x60000000;
constexpr uint32_t DMA_SIZE = 0x20000000;
// Every DMA block starts on and spans whole units of this.
constexpr uint32_t DMA_ALIGNMENT = 4096;
} // namespace Vcu

// A DMA allocator for the unit's device node (a name for the unit's driver;
// nothing opens it here). Null when the name is null or the memory device
// cannot be mapped.
AL_TAllocator* AL_DmaAlloc_Create(const char* deviceName);
// The host-memory allocator, one for the process.
AL_TAllocator* AL_GetDefaultAllocator();
// Destroys an allocator made by AL_DmaAlloc_Create (the default allocator
// and null are ignored). Blocks and buffers it gave stay valid until freed.
void AL_Allocator_Destroy(AL_TAllocator* allocator);

// The driver of the unit's hardware, handed to its schedulers.
AL_TDriver* AL_GetHardwareDriver();

// A block of at least size bytes (zero-filled for host memory); null for a
// size of 0 or when the range is exhausted.
AL_HANDLE AL_Allocator_Alloc(AL_TAllocator* allocator, size_t size);
// Returns a block; false for a null handle.
bool AL_Allocator_Free(AL_TAllocator* allocator, AL_HANDLE handle);
uint8_t* AL_Allocator_GetVirtualAddr(AL_TAllocator* allocator, AL_HANDLE handle);
AL_PADDR AL_Allocator_GetPhysicalAddr(AL_TAllocator* allocator, AL_HANDLE handle);
