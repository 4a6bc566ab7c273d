#pragma once
// The FPGA's writer of the compressed-audio receive ring (the receiver of
// the IPMX compressed-audio stream), as a device model on the FPGA window:
// ADTS frames, from a file or given one by one, are cut into 512-byte
// blocks (an 8-byte head whose byte 7 holds the continuity counter in bits
// 7-2 and the position in bits 1-0: 1 first, 2 middle, 3 last, 0 only; then
// 504 payload bytes) and written at the write index (register 0x99244),
// which advances; each release strobe (0x99240 written 1) advances the read
// index (0x99248); the water line (0x99250) is the number of blocks waiting.
// Blocks are written only while the ring is enabled (0x99230 = 1, which
// takes the ring's base and geometry and resets both indices).
//
// Frames queued with Queue are written as room allows: at most Pace()
// blocks waiting (after each release too). A test can also write frames at
// once (Write), skip counter values and set the indices. Thread-safe
// (everything runs under the window model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace SimBoard {

class AudioRingWriterModel {
public:
    static constexpr unsigned ENABLE_REG = 0x99230;
    static constexpr unsigned BLOCK_SIZE_REG = 0x99234;
    static constexpr unsigned BLOCK_COUNT_REG = 0x99238;
    static constexpr unsigned RELEASE_REG = 0x99240;
    static constexpr unsigned BASE_LOW_REG = 0x99120;
    static constexpr unsigned BASE_HIGH_REG = 0x99124;
    static constexpr unsigned WRITE_INDEX_REG = 0x99244;
    static constexpr unsigned READ_INDEX_REG = 0x99248;
    static constexpr unsigned WATER_LINE_REG = 0x99250;
    static constexpr unsigned HEAD_SIZE = 8;

    explicit AudioRingWriterModel(FpgaWindowModel& window);
    ~AudioRingWriterModel();
    AudioRingWriterModel(const AudioRingWriterModel&) = delete;
    AudioRingWriterModel& operator=(const AudioRingWriterModel&) = delete;

    // The ADTS frames of a file, in order; empty when the file cannot be
    // read or a frame is cut short.
    static std::vector<std::vector<uint8_t>> ReadAdtsFile(const std::string& path);
    // The blocks of a frame (position 0 for one block, else 1, 2 ..., 3).
    // False when the ring is not enabled or mapped.
    bool Write(const std::vector<uint8_t>& frame);
    // One block with the given position and payload (at most 504 bytes).
    bool WriteBlock(unsigned position, const std::vector<uint8_t>& payload);
    // Frames written as room allows, at most pace blocks waiting.
    void Queue(const std::vector<std::vector<uint8_t>>& frames, unsigned pace = 4);
    size_t Queued() const;
    // The ring is enabled (0x99230 = 1).
    bool Enabled() const;
    // The next block's counter jumps by skip values.
    void SkipCounter(unsigned skip);
    void SetCounter(unsigned next);
    // Sets both indices (the ring then holds the blocks from read to write).
    void SetIndices(unsigned read, unsigned write);
    // Each released block is written over at once (its payload filled with
    // 0xEE), as the FPGA may do as soon as it has the block back.
    void WriteOverReleasedBlocks();

    uint64_t BlocksWritten() const;
    uint64_t Releases() const;
    // Blocks waiting.
    unsigned Waiting() const;

private:
    void OnEnable(unsigned value);
    void OnRelease(unsigned value);
    bool WriteBlockLocked(unsigned position, const uint8_t* payload, size_t size);
    bool WriteLocked(const std::vector<uint8_t>& frame);
    void PumpLocked();
    void PublishLocked();

    FpgaWindowModel& m_Window;
    std::unique_ptr<PhysicalMemory> m_Ring;
    bool m_Enabled = false;
    uint32_t m_BlockSize = 0;
    uint32_t m_BlockCount = 0;
    uint32_t m_Read = 0;
    uint32_t m_Write = 0;
    unsigned m_Counter = 1;
    std::deque<std::vector<uint8_t>> m_Queue;
    unsigned m_Pace = 4;
    uint64_t m_Blocks = 0;
    uint64_t m_Releases = 0;
    bool m_WriteOverReleased = false;
};

} // namespace SimBoard
