#pragma once
// The buffer record, shared by the buffer calls and the pools.

#include "Memory.h"
#include "vcu/Buffer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

struct AL_TBuffer {
    std::unique_ptr<AL_TMemory> memory;
    std::atomic<int> refCount{0};
    uint64_t userData = 0;
    std::vector<std::unique_ptr<AL_TMetaData>> metaData;
    // Called instead of destroying the buffer when the last reference goes
    // (a pool takes it back).
    std::function<void(AL_TBuffer*)> onRelease;
};

namespace Vcu {
// A buffer without references, or null.
AL_TBuffer* NewBuffer(AL_TAllocator* allocator, size_t size);
} // namespace Vcu
