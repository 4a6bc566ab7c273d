#pragma once
// One Ethernet MAC register block of the SoC (4 KiB, 32-bit registers) as far
// as its MDIO management interface goes, with the PHYs on its MDIO bus.
//
// Writing the PHY maintenance register (0x34) runs one clause-22 frame:
// bits 31:30 start (01), 29:28 operation (10 read, 01 write), 27:23 PHY
// address, 22:18 register, 17:16 turnaround (10), 15:0 data. A read frame
// leaves the data read in bits 15:0 of the register (0xFFFF when no PHY
// answers at the address: the bus is pulled high); a write frame hands the
// data to the PHY. A word without the clause-22 start, with another operation
// or turnaround, runs nothing, reads 0xFFFF and is recorded as a fault.
//
// Bit 2 of the network status register (0x08) is "PHY management idle". It
// reads 1 and frames complete at once unless a test holds the interface busy
// (SetIdle(false)): the bit then reads 0 and a frame written meanwhile never
// completes (the PHY sees nothing and the maintenance register keeps its old
// content). QueueIdle scripts the bit for the next reads.
//
// Every other register reads back what was written. Thread-safe.

#include "simboard/PhyModel.h"
#include "sys/Journal.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SimBoard {

class MacMdioModel {
public:
    static constexpr unsigned BLOCK_SIZE = 0x1000;
    static constexpr unsigned NETWORK_STATUS = 0x08;
    static constexpr unsigned PHY_MAINTENANCE = 0x34;
    static constexpr uint32_t PHY_MGMT_IDLE = 1u << 2;

    struct Frame {
        uint32_t word;   // as written to the maintenance register
        bool read;
        unsigned phy;
        unsigned reg;
        uint16_t data;   // written, or answered by a read
        bool completed;  // false: written while the interface was held busy
    };

    MacMdioModel() = default;
    MacMdioModel(const MacMdioModel&) = delete;
    MacMdioModel& operator=(const MacMdioModel&) = delete;

    // Register access of the CPU, by byte offset in the block. An offset
    // outside the block or not a multiple of 4 is a fault (reads give 0).
    uint32_t Read(unsigned offset);
    void Write(unsigned offset, uint32_t value);

    // PHYs on the MDIO bus at addresses 0 to 31.
    void Attach(unsigned address, std::shared_ptr<PhyModel> phy);
    void Detach(unsigned address);
    std::shared_ptr<PhyModel> Phy(unsigned address) const;

    void SetIdle(bool idle);
    // The next reads of the network status register answer these idle bits,
    // one per read, before the bit follows SetIdle again.
    void QueueIdle(const std::vector<bool>& idle);

    std::vector<Frame> Frames() const;
    void ClearFrames();
    std::vector<std::string> Faults() const;

    // As at power-on: no PHY, registers 0, idle, no frames or faults.
    void Reset();

private:
    void RunFrameLocked(uint32_t word);

    mutable std::mutex m_Lock;
    std::map<unsigned, uint32_t> m_Registers;
    std::map<unsigned, std::shared_ptr<PhyModel>> m_Phys;
    bool m_Idle = true;
    std::deque<bool> m_QueuedIdle;
    Sys::Journal<Frame> m_Frames;
    std::vector<std::string> m_Faults;
};

} // namespace SimBoard
