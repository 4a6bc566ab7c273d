#pragma once
// The flash memory of a bridge chip with its I2C flash controller, as the
// chip's registers drive it (the chip model maps the registers):
//   0x5A command strobe (a command value, then 0x00):
//        0x04 write enable, 0x08 write disable,
//        0x01 erase the 32 KiB block holding the address (needs write enable),
//        0x10 execute: in read mode (0x5E = 0x5F) load 32 bytes from the
//             address into the read FIFO; otherwise program the write FIFO at
//             the address (needs write enable, else the FIFO is dropped),
//        0x20 empty the FIFO of the mode (read FIFO in read mode, else write);
//   0x5B, 0x5C, 0x5D address bits 23-16, 15-8, 7-0;
//   0x59 write-data port (up to 32 bytes per program), 0x5F read-data port;
//   0x5E, 0x58 transfer mode.
// Erase and program clear the write enable. Programming can only clear bits,
// as on real flash. Misuse is reported through the fault callback.
// Thread-safe; tests read, preload and damage the memory.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace SimBoard {

class FlashController {
public:
    static constexpr size_t DEFAULT_SIZE = 0x80000;
    static constexpr size_t BLOCK_SIZE = 0x8000;
    static constexpr size_t FIFO_SIZE = 32;
    static constexpr uint8_t READ_MODE = 0x5F;

    using FaultSink = std::function<void(const std::string&)>;

    explicit FlashController(size_t size = DEFAULT_SIZE);

    // Register side (called by the chip model).
    void Command(uint8_t command, uint8_t mode, uint32_t address, const FaultSink& fault);
    void PushData(uint8_t value, const FaultSink& fault);
    uint8_t PopData(const FaultSink& fault);

    // Test side.
    size_t Size() const { return m_Size; }
    std::vector<uint8_t> Read(uint32_t address, size_t length) const;
    void Load(uint32_t address, const std::vector<uint8_t>& bytes);
    // Programming this address stores the complement of the byte sent.
    void InjectProgramFault(uint32_t address);
    unsigned EraseCount() const;
    // Program commands carried out (one per page written).
    unsigned ProgramCount() const;
    bool WriteEnabled() const;

private:
    const size_t m_Size;
    mutable std::mutex m_Lock;
    std::vector<uint8_t> m_Memory;
    std::vector<uint8_t> m_WriteFifo;
    std::deque<uint8_t> m_ReadFifo;
    std::set<uint32_t> m_ProgramFaults;
    bool m_WriteEnabled = false;
    unsigned m_Erases = 0;
    unsigned m_Programs = 0;
};

} // namespace SimBoard
