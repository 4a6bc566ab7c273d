/*
 * Opens the memory device and maps one window of it in the constructor, then sends register
 * accesses through one check of mapping, range and alignment. The physical-address calls turn an
 * address into an offset and go the same way.
 */
#include "hal/MemAdapter.h"

#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

namespace {
log4cpp::Category& Logger()
{
    return log4cpp::Category::getInstance("quorlin.memadapter");
}
} // namespace

MemAdapter::MemAdapter(unsigned physicalBase, unsigned size) : m_Base(physicalBase)
{
    if (!MemDevice::Open(m_File))
        return;
    if (!m_Map.MapFile(m_File, size, physicalBase))
        Logger().error("%s() cannot map 0x%x bytes at 0x%x", __func__, size, physicalBase);
}

MemAdapter::~MemAdapter()
{
    m_Map.Unmap();
    m_File.Close();
}

volatile uint32_t* MemAdapter::Register(unsigned offset, const char* what)
{
    if (!m_Map.IsMapped())
        return nullptr;
    // The sum is made in 64 bits so that an offset near 4 GiB cannot wrap past the test. In a
    // window of 0x1000 bytes 0xFFC is the last offset accepted.
    if (offset % 4 != 0 || uint64_t{offset} + 4 > m_Map.GetSize()) {
        Logger().error("%s offset 0x%x refused: outside the window of 0x%zx bytes at 0x%x or not aligned", what,
            offset, m_Map.GetSize(), m_Base);
        return nullptr;
    }
    return reinterpret_cast<volatile uint32_t*>(static_cast<char*>(m_Map.GetAddress()) + offset);
}

unsigned MemAdapter::Read(unsigned offset)
{
    volatile uint32_t* reg = Register(offset, "Read");
    return reg ? *reg : 0;
}

void MemAdapter::Write(unsigned offset, unsigned value)
{
    if (volatile uint32_t* reg = Register(offset, "Write"))
        *reg = value;
}

bool MemAdapter::IsValid() const
{
    return m_Map.IsMapped();
}

unsigned MemAdapter::ReadPhysicalAddr(unsigned address)
{
    Hold hold(*this);
    // An address below the base wraps to a huge offset, which the range check in Register refuses.
    return Read(address - m_Base);
}

void MemAdapter::WritePhysicalAddr(unsigned address, unsigned value)
{
    Hold hold(*this);
    Write(address - m_Base, value);
}
