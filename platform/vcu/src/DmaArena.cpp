/*
 * Carves blocks out of one mapped memory range that all users share. Get returns the live mapping
 * or has Map make a new one, with the whole range as a single free run; Take then cuts blocks from
 * the free runs and Give puts them back.
 */
#include "DmaArena.h"

#include "vcu/Allocator.h"
#include "vcu/MemDevice.h"

#include <log4cpp/Category.hh>

namespace Vcu {

std::shared_ptr<DmaArena> DmaArena::Get()
{
    static std::mutex mutex;
    // Being weak, this keeps no mapping alive: after the last user lets go, the next call maps the
    // range afresh.
    static std::weak_ptr<DmaArena> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto arena = current.lock())
        return arena;
    std::shared_ptr<DmaArena> arena(new DmaArena());
    if (!arena->Map())
        return nullptr;
    current = arena;
    return arena;
}

DmaArena::~DmaArena() = default;

bool DmaArena::Map()
{
    log4cpp::Category& log = log4cpp::Category::getInstance("qrl.vcu");
    if (!Vcu_OpenMemDevice(&m_File)) {
        log.error("%s() the memory device cannot be opened", __func__);
        return false;
    }
    m_Base = static_cast<uint8_t*>(m_Map.MapFile(m_File, DMA_SIZE, DMA_BASE));
    if (!m_Base) {
        log.error("%s() the DMA range 0x%08x+0x%08x cannot be mapped", __func__, DMA_BASE, DMA_SIZE);
        return false;
    }
    m_Free[0] = DMA_SIZE;
    return true;
}

bool DmaArena::Take(uint32_t size, uint32_t& offset)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Free.begin(); it != m_Free.end(); ++it) {
        if (it->second < size)
            continue;
        offset = it->first;
        // Taking 0x1000 from a run of 0x3000 at offset 0 leaves 0x2000 at offset 0x1000.
        const uint32_t rest = it->second - size;
        m_Free.erase(it);
        if (rest)
            m_Free[offset + size] = rest;
        return true;
    }
    return false;
}

void DmaArena::Give(uint32_t offset, uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto next = m_Free.lower_bound(offset);
    if (next != m_Free.end() && offset + size == next->first) {
        size += next->second;
        // The iterator erase returns still has the run before offset as its predecessor, which the
        // next check needs.
        next = m_Free.erase(next);
    }
    if (next != m_Free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += size;
            return;
        }
    }
    m_Free[offset] = size;
}

} // namespace Vcu
