#pragma once
// The FPGA's reader of the compressed-audio transmit ring (the sender of the
// IPMX compressed-audio stream), as a device model on the FPGA window: on
// each write of the write offset it reads the slots from its read position
// up to it, checks every slot's 8-byte head (bit 5 of byte 0 set, the
// position in the packet, the slice index, the slice counter one above the
// last) and joins the slices by position into ADTS packets, which it
// appends to a sink file; an only slice without an ADTS header is a packet
// without payload and writes nothing. The last slice's length comes from
// the frame length of the packet's ADTS header. Ring base, slot size and
// size are taken from the ring registers when the ring is enabled, which
// also resets the read position to 0. The packets also go to a tap (the
// sender of the stream). Of the heads and errors the first MAX_KEPT are
// kept. Thread-safe (everything runs under the window model's lock).

#include "simboard/FpgaWindowModel.h"
#include "simboard/PhysicalMemory.h"
#include "zq/File.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SimBoard {

class AudioRingReaderModel {
public:
    static constexpr unsigned BASE_LOW_REG = 0x99040;
    static constexpr unsigned BASE_HIGH_REG = 0x99044;
    static constexpr unsigned SLOT_SIZE_REG = 0x9904C;
    static constexpr unsigned ENABLE_REG = 0x99050;
    static constexpr unsigned SIZE_REG = 0x99054;
    static constexpr unsigned WRITE_POS_REG = 0x99058;
    static constexpr unsigned HEAD_SIZE = 8;
    static constexpr size_t MAX_KEPT = 65536;
    // A joined packet; called inside the window model's lock.
    using Tap = std::function<void(const uint8_t* packet, size_t size)>;

    // One slot's head as read.
    struct Head {
        unsigned position; // 0 only, 1 first, 2 middle, 3 last
        unsigned index;
        unsigned counter;
        uint8_t byte0;
    };

    // sink: the file the packets are appended to (created or truncated);
    // empty: none.
    AudioRingReaderModel(FpgaWindowModel& window, const std::string& sink);
    ~AudioRingReaderModel();
    AudioRingReaderModel(const AudioRingReaderModel&) = delete;
    AudioRingReaderModel& operator=(const AudioRingReaderModel&) = delete;

    // One tap; an empty one removes it.
    void OnPacket(Tap tap);
    // Slots read, packets joined (with payload), packets without payload.
    uint64_t Slots() const;
    uint64_t Packets() const;
    uint64_t EmptyPackets() const;
    // What was wrong with the slots read, one line each.
    std::vector<std::string> Errors() const;
    // The heads of the slots read, in order.
    std::vector<Head> Heads() const;

private:
    void OnEnable(unsigned value);
    void ReadLocked();
    void ReadSlot(const uint8_t* slot);
    void Error(const std::string& what);
    void Deliver(const uint8_t* packet, size_t size);

    FpgaWindowModel& m_Window;
    ZQ::CFile m_Sink;
    Tap m_Tap;
    std::unique_ptr<PhysicalMemory> m_Ring;
    bool m_Enabled = false;
    uint32_t m_SlotSize = 0;
    uint32_t m_ReadPos = 0;
    bool m_HasCounter = false;
    unsigned m_LastCounter = 0;
    // The packet being joined.
    bool m_InPacket = false;
    unsigned m_NextIndex = 0;
    size_t m_PacketLength = 0;
    std::vector<uint8_t> m_Packet;
    uint64_t m_Slots = 0;
    uint64_t m_Packets = 0;
    uint64_t m_EmptyPackets = 0;
    std::vector<std::string> m_Errors;
    std::vector<Head> m_Heads;
};

} // namespace SimBoard
