#pragma once
// Pools of buffers of one size (and one kind of metadata), handed out and
// taken back by reference count: a buffer returns to its pool when its last
// reference goes.
//
// Deinit decommits a pool: waiters return empty-handed, free buffers are
// destroyed, and buffers still held elsewhere live on until their last
// reference goes. Thread-safe.

#include "vcu/Buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vcu { struct PoolState; }

enum AL_EBufMode : int {
    AL_BUF_MODE_BLOCK = 0,    // wait for a free buffer
    AL_BUF_MODE_NONBLOCK = 1, // none free: null at once
};

struct AL_TBufPoolConfig {
    uint32_t numBuf = 0;
    size_t bufSize = 0;
    const char* name = nullptr;
    // Copied into every buffer; the caller keeps the original (may be null).
    const AL_TMetaData* metaData = nullptr;
};

struct AL_TBufPool {
    AL_TBufPool() = default;
    ~AL_TBufPool();
    AL_TBufPool(const AL_TBufPool&) = delete;
    AL_TBufPool& operator=(const AL_TBufPool&) = delete;

    // Read and replaced atomically: a pool may be decommitted while another
    // thread waits on it.
    std::shared_ptr<Vcu::PoolState> state;
};

// The application's name of the plain pool.
using BufPool = AL_TBufPool;

// Allocates the buffers of the configuration (a pool that is in use is
// decommitted first); false, with nothing allocated, when the configuration
// is empty or the memory cannot be had.
bool AL_BufPool_Init(AL_TBufPool* pool, AL_TAllocator* allocator, const AL_TBufPoolConfig* config);
// A free buffer holding one reference for the caller. Null when the pool is
// not committed (never initialised, or decommitted, also while waiting) and,
// in non-blocking mode, when none is free.
AL_TBuffer* AL_BufPool_GetBuffer(AL_TBufPool* pool, AL_EBufMode mode);
void AL_BufPool_Deinit(AL_TBufPool* pool);

// A blocking get on a decommitted pixel-map pool.
class bufpool_decommited_error : public std::runtime_error {
public:
    bufpool_decommited_error() : std::runtime_error("bufpool_decommited_error") {}
};

// Where a plane of a chunk lies: offset from the chunk's start and pitch.
struct AL_TPlaneDescription {
    AL_EPlaneId plane = AL_PLANE_Y;
    int32_t offset = 0;
    int32_t pitch = 0;
};

// A pool of frame buffers with pixel-map metadata: SetFormat begins a layout
// (dimension and FourCC, no chunk yet), each AddChunk appends a run of bytes
// with the planes it holds, Init makes the buffers (one block each: the
// chunks one after the other).
class PixMapBufPool {
public:
    PixMapBufPool() = default;
    ~PixMapBufPool() = default;
    PixMapBufPool(const PixMapBufPool&) = delete;
    PixMapBufPool& operator=(const PixMapBufPool&) = delete;

    void SetFormat(AL_TDimension dimension, TFourCC fourCC);
    // false for an empty chunk or a plane that does not lie inside it.
    bool AddChunk(size_t size, const std::vector<AL_TPlaneDescription>& planes);
    bool Init(AL_TAllocator* allocator, uint32_t numBuf, const char* name);
    void Uninit();

    // Blocking: waits for a free buffer; throws bufpool_decommited_error when
    // the pool is (or becomes, while waiting) decommitted. Non-blocking: null
    // when none is free or the pool is not committed.
    AL_TBuffer* GetBuffer(AL_EBufMode mode = AL_BUF_MODE_BLOCK);

private:
    AL_TBufPool m_Pool;
    AL_TPixMapMetaData m_Format;
    size_t m_Size = 0;
};
