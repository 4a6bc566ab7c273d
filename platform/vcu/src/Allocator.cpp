/*
 * Hands out memory blocks from the host heap or from a DMA arena, depending on whether the
 * allocator holds an arena. Each block records its own address, size and origin, so freeing and
 * address queries use the handle alone. A DMA block shares ownership of the arena and can outlive
 * its allocator.
 */
#include "Memory.h"
#include "vcu/TestHooks.h"

#include <new>

struct AL_TAllocator {
    std::shared_ptr<Vcu::DmaArena> arena; // null: host memory
};

struct AL_TDriver {};

AL_TMemory::~AL_TMemory()
{
    if (arena)
        arena->Give(offset, span);
}

AL_TAllocator* AL_DmaAlloc_Create(const char* deviceName)
{
    if (!deviceName || Vcu::TakeTestFailure(Vcu::TestFailure::DmaAlloc))
        return nullptr;
    std::shared_ptr<Vcu::DmaArena> arena = Vcu::DmaArena::Get();
    if (!arena)
        return nullptr;
    return new AL_TAllocator{std::move(arena)};
}

AL_TAllocator* AL_GetDefaultAllocator()
{
    static AL_TAllocator host;
    return &host;
}

void AL_Allocator_Destroy(AL_TAllocator* allocator)
{
    // The default allocator is a static object and must never reach delete.
    if (allocator != AL_GetDefaultAllocator())
        delete allocator;
}

AL_TDriver* AL_GetHardwareDriver()
{
    static AL_TDriver driver;
    return &driver;
}

AL_HANDLE AL_Allocator_Alloc(AL_TAllocator* allocator, size_t size)
{
    if (!allocator || size == 0)
        return nullptr;
    auto memory = std::make_unique<AL_TMemory>();
    if (!allocator->arena) {
        // The trailing parentheses zero the block; nothrow turns exhaustion into a null result.
        memory->host.reset(new (std::nothrow) uint8_t[size]());
        if (!memory->host)
            return nullptr;
        memory->data = memory->host.get();
        memory->size = size;
        return memory.release();
    }
    if (size > Vcu::DMA_SIZE)
        return nullptr;
    // Rounds up to whole alignment units: were the alignment 4096, 5000 bytes would take 8192.
    const uint32_t span = static_cast<uint32_t>((size + Vcu::DMA_ALIGNMENT - 1) / Vcu::DMA_ALIGNMENT * Vcu::DMA_ALIGNMENT);
    uint32_t offset = 0;
    if (!allocator->arena->Take(span, offset))
        return nullptr;
    // Set only once Take has succeeded, so a failed allocation's destructor gives nothing back.
    memory->arena = allocator->arena;
    memory->offset = offset;
    memory->span = span;
    memory->data = memory->arena->Address(offset);
    memory->size = size;
    memory->physical = Vcu::DMA_BASE + offset;
    return memory.release();
}

bool AL_Allocator_Free(AL_TAllocator*, AL_HANDLE handle)
{
    if (!handle)
        return false;
    delete handle;
    return true;
}

uint8_t* AL_Allocator_GetVirtualAddr(AL_TAllocator*, AL_HANDLE handle)
{
    return handle ? handle->data : nullptr;
}

AL_PADDR AL_Allocator_GetPhysicalAddr(AL_TAllocator*, AL_HANDLE handle)
{
    return handle ? handle->physical : 0;
}
