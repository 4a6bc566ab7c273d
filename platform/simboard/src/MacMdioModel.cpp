/*
 * Simulates the register block of a network MAC as far as its PHY management goes. Reads and
 * writes reach a sparse register map, except that a write to the PHY maintenance register runs a
 * management frame at once against the attached PHY models and leaves the result in that same
 * register for the next read. Accesses and frames that make no sense are collected as fault texts.
 * One mutex guards all state, so RunFrameLocked expects its caller to hold it.
 */
#include "simboard/MacMdioModel.h"

#include <cstdio>

namespace SimBoard {

namespace {
constexpr uint32_t START_C22 = 1;
constexpr uint32_t OP_READ = 2;
constexpr uint32_t OP_WRITE = 1;
constexpr uint32_t TURNAROUND = 2;
constexpr uint16_t BUS_PULLED_HIGH = 0xFFFF;

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}
} // namespace

uint32_t MacMdioModel::Read(unsigned offset)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (offset % 4 != 0 || offset > BLOCK_SIZE - 4) {
        m_Faults.push_back("read outside the block at " + Hex(offset));
        return 0;
    }
    uint32_t value = m_Registers[offset];
    if (offset == NETWORK_STATUS) {
        bool idle = m_Idle;
        // Queued answers are used up one per status read before m_Idle applies again. They change
        // only the reported bit: whether a frame runs depends on m_Idle alone.
        if (!m_QueuedIdle.empty()) {
            idle = m_QueuedIdle.front();
            m_QueuedIdle.pop_front();
        }
        value = idle ? (value | PHY_MGMT_IDLE) : (value & ~PHY_MGMT_IDLE);
    }
    return value;
}

void MacMdioModel::Write(unsigned offset, uint32_t value)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (offset % 4 != 0 || offset > BLOCK_SIZE - 4) {
        m_Faults.push_back("write outside the block at " + Hex(offset));
        return;
    }
    if (offset == PHY_MAINTENANCE)
        RunFrameLocked(value);
    else
        m_Registers[offset] = value;
}

void MacMdioModel::RunFrameLocked(uint32_t word)
{
    // For example 0x608A0000 splits into op 2 (read), PHY 1, register 2 and turnaround 2.
    Frame frame{word, false, (word >> 23) & 0x1F, (word >> 18) & 0x1F, static_cast<uint16_t>(word & 0xFFFF), true};
    const uint32_t op = (word >> 28) & 3;
    if (!m_Idle) {
        // The interface is held busy: this frame never runs.
        frame.read = op == OP_READ;
        frame.completed = false;
        m_Frames.Add(frame);
        return;
    }
    if ((word >> 30) != START_C22 || ((word >> 16) & 3) != TURNAROUND || (op != OP_READ && op != OP_WRITE)) {
        m_Faults.push_back("not a clause-22 read or write frame: " + Hex(word));
        // The low half reads back as all ones, and the frame is left out of m_Frames.
        m_Registers[PHY_MAINTENANCE] = (word & 0xFFFF0000u) | BUS_PULLED_HIGH;
        return;
    }
    frame.read = op == OP_READ;
    auto phy = m_Phys.find(frame.phy);
    if (frame.read) {
        // With no PHY at the address nothing drives the bus, so the read yields 0xFFFF and still
        // counts as completed.
        frame.data = phy == m_Phys.end() ? BUS_PULLED_HIGH : phy->second->MdioRead(frame.reg);
        m_Registers[PHY_MAINTENANCE] = (word & 0xFFFF0000u) | frame.data;
    } else {
        // A write to an empty address changes no PHY but is recorded like any other frame.
        if (phy != m_Phys.end())
            phy->second->MdioWrite(frame.reg, frame.data);
        m_Registers[PHY_MAINTENANCE] = word;
    }
    m_Frames.Add(frame);
}

void MacMdioModel::Attach(unsigned address, std::shared_ptr<PhyModel> phy)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Addresses wrap to five bits, so 33 means 1; a PHY already there is replaced.
    m_Phys[address & 0x1F] = std::move(phy);
}

void MacMdioModel::Detach(unsigned address)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Phys.erase(address & 0x1F);
}

std::shared_ptr<PhyModel> MacMdioModel::Phy(unsigned address) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Phys.find(address & 0x1F);
    return it == m_Phys.end() ? nullptr : it->second;
}

void MacMdioModel::SetIdle(bool idle)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Idle = idle;
}

void MacMdioModel::QueueIdle(const std::vector<bool>& idle)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_QueuedIdle.insert(m_QueuedIdle.end(), idle.begin(), idle.end());
}

std::vector<MacMdioModel::Frame> MacMdioModel::Frames() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Frames.Entries();
}

void MacMdioModel::ClearFrames()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Frames.Clear();
}

std::vector<std::string> MacMdioModel::Faults() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Faults;
}

void MacMdioModel::Reset()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Registers.clear();
    m_Phys.clear();
    m_Idle = true;
    m_QueuedIdle.clear();
    m_Frames.Clear();
    m_Faults.clear();
}

} // namespace SimBoard
