#pragma once
// The FPGA's depacketiser of the received compressed-video stream, as a
// device model on the FPGA window: it cuts the stream a test queues into
// blocks of the receive ring in the simulated DDR (an 8-byte head, then up
// to 1016 payload bytes), writes each at the write index and advances it.
// The block head: bytes 4-5 the payload length (big-endian), byte 6 the
// end-of-stream flag (bit 7) and the RTP payload type, byte 7 the
// continuity counter in bits 7-2 (the first block carries 1, each block one
// more, modulo 64; an end-of-stream block carries the next counter without
// taking it). Blocks are written only while the ring is enabled and only
// while the ring has room (one block always stays free); the 0, 1, 0
// strobe of the release register advances the read index by one block.
// Ring base, block size and count are taken from the ring registers when
// the ring is enabled. A test may also break the stream: a gap of the
// continuity counter, another payload type, a length above the payload
// capacity, or ring indices of its own (a nearly full ring).
// Thread-safe (everything runs under the window model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace SimBoard {

class StreamRingWriterModel {
public:
    static constexpr unsigned BASE_LOW_REG = 0x99110;
    static constexpr unsigned BASE_HIGH_REG = 0x99114;
    static constexpr unsigned ENABLE_REG = 0x99200;
    static constexpr unsigned BLOCK_SIZE_REG = 0x99204;
    static constexpr unsigned BLOCKS_REG = 0x99208;
    static constexpr unsigned RELEASE_REG = 0x99210;
    static constexpr unsigned WRITE_INDEX_REG = 0x99214;
    static constexpr unsigned READ_INDEX_REG = 0x99218;
    static constexpr unsigned HEAD_SIZE = 8;
    static constexpr unsigned PAYLOAD_TYPE_AVC = 96;
    static constexpr unsigned PAYLOAD_TYPE_HEVC = 97;

    explicit StreamRingWriterModel(FpgaWindowModel& window);
    ~StreamRingWriterModel();
    StreamRingWriterModel(const StreamRingWriterModel&) = delete;
    StreamRingWriterModel& operator=(const StreamRingWriterModel&) = delete;

    // Queues a stream cut into blocks of at most maxPayload bytes (at most
    // the ring's capacity, 1016 when not given).
    void QueueStream(const std::vector<uint8_t>& bytes, unsigned payloadType, unsigned maxPayload = 0);
    // Queues one block whose head states length while it carries the
    // payload given (cut to the block's capacity).
    void QueueBlock(const std::vector<uint8_t>& payload, unsigned payloadType, unsigned length);
    void QueueEndOfStream();
    // The next block queued skips n counter values.
    void SkipContinuity(unsigned n);

    // Writes the queued blocks that fit; the number written.
    size_t Step();
    size_t Pending() const;
    // Blocks written and releases seen since construction.
    uint64_t Written() const;
    uint64_t Released() const;
    // Sets both ring indices (a ring the reader is behind on).
    void SetIndices(unsigned read, unsigned write);

private:
    struct Block {
        std::vector<uint8_t> payload;
        unsigned length;
        unsigned payloadType;
        bool endOfStream;
        unsigned counter;
    };

    void OnEnable(unsigned value);
    void OnRelease(unsigned value);
    unsigned Capacity() const;
    void Queue(Block block, bool takeCounter);

    FpgaWindowModel& m_Window;
    std::unique_ptr<PhysicalMemory> m_Ring;
    bool m_Enabled = false;
    unsigned m_BlockSize = 0;
    unsigned m_Blocks = 0;
    unsigned m_Counter = 0;
    unsigned m_ReleaseState = 0; // strobe steps seen: 0, 1 after 0, 2 after 0 1
    std::deque<Block> m_Queue;
    uint64_t m_Written = 0;
    uint64_t m_Released = 0;
};

} // namespace SimBoard
