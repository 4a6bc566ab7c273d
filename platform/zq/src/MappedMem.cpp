/*
 * Maps a window of an open file, shared and writable, and gives back the address of the requested
 * offset. One object holds one window: MapFile drops the former one first, even when the new
 * request then fails, and the destructor drops the last.
 */
#include "zq/MappedMem.h"

#include "zq/File.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace ZQ {

static_assert(sizeof(off_t) >= 8, "64-bit file offsets are needed for windows above 4 GiB");

namespace {
log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.mappedmem");
}
} // namespace

CMappedMem::~CMappedMem()
{
    Unmap();
}

void* CMappedMem::MapFile(CFile& file, size_t size, uint64_t offset)
{
    Unmap();
    if (!file.IsOpen() || size == 0)
        return nullptr;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 gives base 4096 and
    // delta 904.
    const uint64_t base = offset - offset % page;
    const size_t delta = static_cast<size_t>(offset - base);
    // Keeps the cast to off_t and the sum size + delta from overflowing.
    if (base > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        size > std::numeric_limits<size_t>::max() - delta)
        return nullptr;
    void* p = ::mmap(nullptr, size + delta, PROT_READ | PROT_WRITE, MAP_SHARED, file.GetFd(), static_cast<off_t>(base));
    if (p == MAP_FAILED) {
        Log().error("%s: cannot map %zu bytes at 0x%llx (%s)", file.GetPath().c_str(), size,
                    static_cast<unsigned long long>(offset), std::strerror(errno));
        return nullptr;
    }
    // munmap needs the aligned base and the enlarged size, so they are kept apart from the
    // caller's address and size.
    m_Base = p;
    m_BaseSize = size + delta;
    m_Address = static_cast<char*>(p) + delta;
    m_Size = size;
    return m_Address;
}

void CMappedMem::Unmap()
{
    if (m_Base)
        ::munmap(m_Base, m_BaseSize);
    m_Base = nullptr;
    m_BaseSize = 0;
    m_Address = nullptr;
    m_Size = 0;
}

} // namespace ZQ
