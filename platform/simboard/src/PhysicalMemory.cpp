/*
 * Maps stretches of the simulated /dev/mem file and keeps recently used mappings in a small cache.
 * A mapping that fails is logged and leaves an unmapped object, for which At returns null, so
 * callers have to test the pointer.
 */
#include "simboard/PhysicalMemory.h"

#include "sys/Backend.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <filesystem>
#include <system_error>

namespace SimBoard {

namespace {
constexpr const char* MEM_DEV = "/dev/mem";
}

PhysicalMemory::PhysicalMemory(uint64_t physical, size_t size) : m_Base(physical)
{
    log4cpp::Category& logger = log4cpp::Category::getInstance("qrl.simboard.memory");
    const std::string path = Sys::Path(MEM_DEV);
    std::error_code ec;
    // Keeps the models off the real memory device. symlink_status does not follow links, so a link
    // in place of the file is refused too.
    if (!Sys::IsSimulated() || path == MEM_DEV ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
        logger.error("%s is not a simulated device file: not mapped", path.c_str());
        return;
    }
    if (!m_File.Open(MEM_DEV, ZQ::CFile::MODE_READ_WRITE) || !m_Map.MapFile(m_File, size, physical))
        logger.error("cannot map 0x%zx bytes of %s at 0x%llx", size, path.c_str(),
            static_cast<unsigned long long>(physical));
}

uint8_t* PhysicalMemory::At(uint64_t physical, size_t length) const
{
    // Compares by subtraction, so a huge address or length cannot overflow a sum. With base 0x1000
    // and size 0x100, address 0x10F0 allows 0x10 bytes and not 0x11.
    if (!m_Map.IsMapped() || physical < m_Base || physical - m_Base > m_Map.GetSize() ||
        length > m_Map.GetSize() - (physical - m_Base))
        return nullptr;
    return static_cast<uint8_t*>(m_Map.GetAddress()) + (physical - m_Base);
}

std::shared_ptr<PhysicalMemory> PhysicalMemoryCache::Map(uint64_t physical, size_t size)
{
    for (auto it = m_Maps.begin(); it != m_Maps.end(); ++it) {
        if ((*it)->Base() == physical && (*it)->Size() == size) {
            std::shared_ptr<PhysicalMemory> map = *it;
            // Moving a hit to the back keeps the least recently used mapping at the front, where
            // eviction takes it.
            m_Maps.erase(it);
            m_Maps.push_back(map);
            return map;
        }
    }
    auto map = std::make_shared<PhysicalMemory>(physical, size);
    // A failed mapping is not cached, so the next call tries again.
    if (!map->IsMapped() || m_Capacity == 0)
        return map;
    // Users that still hold the evicted mapping keep it alive through their shared_ptr.
    if (m_Maps.size() >= m_Capacity)
        m_Maps.erase(m_Maps.begin());
    m_Maps.push_back(map);
    return map;
}

} // namespace SimBoard
