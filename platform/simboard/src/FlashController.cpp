/*
 * Imitates a flash chip in memory, driven by command bytes and two FIFOs. PushData fills the write
 * FIFO and command 0x10 programs it into memory; in read mode the same command loads the read
 * FIFO, which PopData empties. Erasing and programming need write enable (0x04) first and use it
 * up. One mutex guards all state and stays held while the fault sink runs, so a sink must not call
 * back into the controller.
 */
#include "simboard/FlashController.h"

#include <algorithm>
#include <cstdio>

namespace SimBoard {

namespace {
std::string Text(const char* format, unsigned a, unsigned b = 0)
{
    char text[128];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}
} // namespace

FlashController::FlashController(size_t size) : m_Size(size), m_Memory(size, 0xFF) {}

void FlashController::Command(uint8_t command, uint8_t mode, uint32_t address, const FaultSink& fault)
{
    std::lock_guard<std::mutex> g(m_Lock);
    const bool readMode = mode == READ_MODE;
    switch (command) {
    case 0x00:
        return;
    case 0x04:
        m_WriteEnabled = true;
        return;
    case 0x08:
        m_WriteEnabled = false;
        return;
    case 0x20:
        if (readMode)
            m_ReadFifo.clear();
        else
            m_WriteFifo.clear();
        return;
    case 0x01: {
        if (!m_WriteEnabled) {
            fault(Text("erase at 0x%06X without write enable", address));
            return;
        }
        // The enable is spent even when the address turns out to be too high, so the next erase
        // needs its own 0x04.
        m_WriteEnabled = false;
        if (address >= m_Size) {
            fault(Text("erase at 0x%06X beyond the flash", address));
            return;
        }
        // Any address inside a block erases the whole block: with blocks of 0x1000 bytes, 0x1234
        // would give 0x1000. The fill relies on m_Size being a multiple of BLOCK_SIZE.
        const size_t start = address - address % BLOCK_SIZE;
        std::fill(m_Memory.begin() + start, m_Memory.begin() + start + BLOCK_SIZE, 0xFF);
        ++m_Erases;
        return;
    }
    case 0x10:
        if (readMode) {
            if (!m_ReadFifo.empty())
                fault(Text("read FIFO loaded at 0x%06X while %u bytes were unread", address,
                           static_cast<unsigned>(m_ReadFifo.size())));
            m_ReadFifo.clear();
            // A load brings FIFO_SIZE bytes, with 0xFF standing in for those past the end of the
            // flash.
            for (size_t i = 0; i < FIFO_SIZE; ++i)
                m_ReadFifo.push_back(address + i < m_Size ? m_Memory[address + i] : 0xFF);
            return;
        }
        // Without write enable or data nothing is programmed or counted, and the FIFO is still
        // emptied below.
        if (m_WriteEnabled && !m_WriteFifo.empty()) {
            for (size_t i = 0; i < m_WriteFifo.size(); ++i) {
                const uint32_t a = address + static_cast<uint32_t>(i);
                if (a >= m_Size) {
                    fault(Text("program at 0x%06X beyond the flash", a));
                    break;
                }
                uint8_t value = m_WriteFifo[i];
                // An injected fault stores the inverted byte, 0x5A as 0xA5, and stays in force for
                // later programs of that address.
                if (m_ProgramFaults.count(a))
                    value = static_cast<uint8_t>(~value);
                // Programming can only clear bits. Writing 0x3C over 0xF0 leaves 0x30, which is
                // not 0x3C, so it is reported and the 0x30 is kept.
                if ((m_Memory[a] & value) != value)
                    fault(Text("program at 0x%06X over a byte not erased (0x%02X)", a, m_Memory[a]));
                m_Memory[a] &= value;
            }
            ++m_Programs;
            m_WriteEnabled = false;
        }
        m_WriteFifo.clear();
        return;
    default:
        fault(Text("unknown flash command 0x%02X", command));
        return;
    }
}

void FlashController::PushData(uint8_t value, const FaultSink& fault)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_WriteFifo.size() >= FIFO_SIZE) {
        fault("write FIFO overflow");
        return;
    }
    m_WriteFifo.push_back(value);
}

uint8_t FlashController::PopData(const FaultSink& fault)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_ReadFifo.empty()) {
        fault("read FIFO read while empty");
        return 0xFF;
    }
    uint8_t value = m_ReadFifo.front();
    m_ReadFifo.pop_front();
    return value;
}

std::vector<uint8_t> FlashController::Read(uint32_t address, size_t length) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < length && address + i < m_Size; ++i)
        out.push_back(m_Memory[address + i]);
    return out;
}

// Sets the contents directly: no write enable, no erase and no counting, and bytes past the end
// are dropped.
void FlashController::Load(uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(m_Lock);
    for (size_t i = 0; i < bytes.size() && address + i < m_Size; ++i)
        m_Memory[address + i] = bytes[i];
}

void FlashController::InjectProgramFault(uint32_t address)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_ProgramFaults.insert(address);
}

unsigned FlashController::EraseCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Erases;
}

unsigned FlashController::ProgramCount() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Programs;
}

bool FlashController::WriteEnabled() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_WriteEnabled;
}

} // namespace SimBoard
