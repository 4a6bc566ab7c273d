/*
 * Hands out a fixed set of preallocated buffers and takes each one back when its last reference
 * goes. The pool object holds a shared PoolState, which the buffers reach through a weak pointer
 * in their release hook, so a buffer may outlive its pool and is then deleted instead of returned.
 * One mutex guards the free list and the committed flag, and blocking getters sleep on the
 * condition until a buffer returns or the pool is shut down.
 */
#include "BufferImpl.h"
#include "vcu/BufPool.h"
#include "vcu/TestHooks.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Vcu {

struct PoolState {
    std::mutex mutex;
    std::condition_variable freed;
    bool committed = true;
    std::string name;
    std::vector<AL_TBuffer*> free;
};

namespace {

// The last reference of a pooled buffer went: back to the pool, or gone
// when the pool was decommitted meanwhile.
void Release(const std::shared_ptr<PoolState>& state, AL_TBuffer* buffer)
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->committed) {
            state->free.push_back(buffer);
            state->freed.notify_one();
            return;
        }
    }
    delete buffer;
}

} // namespace

} // namespace Vcu

AL_TBufPool::~AL_TBufPool()
{
    AL_BufPool_Deinit(this);
}

bool AL_BufPool_Init(AL_TBufPool* pool, AL_TAllocator* allocator, const AL_TBufPoolConfig* config)
{
    if (!pool)
        return false;
    // The old pool goes before the new arguments are checked, so a refused call leaves the pool
    // empty.
    AL_BufPool_Deinit(pool);
    if (!allocator || !config || config->numBuf == 0 || config->bufSize == 0 ||
        Vcu::TakeTestFailure(Vcu::TestFailure::BufPoolInit))
        return false;
    auto state = std::make_shared<Vcu::PoolState>();
    state->name = config->name ? config->name : "";
    std::vector<std::unique_ptr<AL_TBuffer>> made;
    for (uint32_t i = 0; i < config->numBuf; ++i) {
        std::unique_ptr<AL_TBuffer> buffer(Vcu::NewBuffer(allocator, config->bufSize));
        if (!buffer)
            return false;
        if (config->metaData)
            AL_Buffer_AddMetaData(buffer.get(), config->metaData->Clone());
        // The buffer's hold on the pool's state ends with the buffer.
        std::weak_ptr<Vcu::PoolState> weak = state;
        buffer->onRelease = [weak](AL_TBuffer* b) {
            if (auto s = weak.lock())
                Vcu::Release(s, b);
            else
                delete b;
        };
        made.push_back(std::move(buffer));
    }
    // Ownership moves to the free list only once the whole set exists; an earlier return lets the
    // unique pointers delete those made so far.
    for (auto& buffer : made)
        state->free.push_back(buffer.release());
    std::atomic_store(&pool->state, std::move(state));
    return true;
}

AL_TBuffer* AL_BufPool_GetBuffer(AL_TBufPool* pool, AL_EBufMode mode)
{
    if (!pool)
        return nullptr;
    // This copy keeps the mutex and the condition alive while the call waits, even if the pool is
    // shut down meanwhile.
    const std::shared_ptr<Vcu::PoolState> state = std::atomic_load(&pool->state);
    if (!state)
        return nullptr;
    std::unique_lock<std::mutex> lock(state->mutex);
    if (mode == AL_BUF_MODE_BLOCK)
        state->freed.wait(lock, [&] { return !state->committed || !state->free.empty(); });
    if (!state->committed || state->free.empty())
        return nullptr;
    AL_TBuffer* buffer = state->free.back();
    state->free.pop_back();
    // A buffer in the pool has no references; the caller starts with one, and dropping it runs the
    // release hook.
    buffer->refCount.store(1, std::memory_order_relaxed);
    return buffer;
}

void AL_BufPool_Deinit(AL_TBufPool* pool)
{
    if (!pool)
        return;
    const std::shared_ptr<Vcu::PoolState> state = std::atomic_exchange(&pool->state, std::shared_ptr<Vcu::PoolState>());
    if (!state)
        return;
    // Only idle buffers are in the list. Those still in use are deleted by Release, which finds
    // the pool decommitted.
    std::vector<AL_TBuffer*> free;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->committed = false;
        free.swap(state->free);
        state->freed.notify_all();
    }
    for (AL_TBuffer* buffer : free)
        delete buffer;
}
