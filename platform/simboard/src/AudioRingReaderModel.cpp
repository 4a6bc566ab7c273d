/*
 * Plays the consumer of a ring of audio slots in physical memory, driven by writes to registers of
 * the window. A write to the enable register takes the ring's place and slot size from the window,
 * and a write to the write position register then reads the slots up to that position. Slices are
 * joined into ADTS packets, which go to the sink file and the tap; breaches of the slot format are
 * kept as texts. The window doubles as the lock: the getters and OnPacket hold it, while the write
 * hooks take no lock themselves.
 */
#include "simboard/AudioRingReaderModel.h"

#include <log4cpp/Category.hh>

#include <mutex>
#include <utility>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

namespace {

constexpr unsigned ONLY = 0, FIRST = 1, MIDDLE = 2, LAST = 3;
constexpr size_t ADTS_HEADER = 7;

// The aac_frame_length of an ADTS header at data; 0 when there is none.
size_t AdtsLength(const uint8_t* data, size_t available)
{
    // The sync word is twelve set bits: byte 0 and the high half of byte 1.
    if (available < ADTS_HEADER || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0)
        return 0;
    // The 13 bits lie across three bytes. With bytes 3 to 5 as 0x01, 0x20 and 0x1F this gives 2048
    // + 256 + 0 = 2304.
    return size_t(data[3] & 0x03) << 11 | size_t(data[4]) << 3 | size_t(data[5]) >> 5;
}

} // namespace

AudioRingReaderModel::AudioRingReaderModel(FpgaWindowModel& window, const std::string& sink) : m_Window(window)
{
    if (!sink.empty() && !m_Sink.Open(sink, ZQ::CFile::MODE_WRITE_TRUNCATE))
        log4cpp::Category::getInstance("qrl.simboard.ring").error("cannot open the ring sink %s", sink.c_str());
    Hold hold(m_Window);
    // Both hooks capture this, so the destructor has to take them out again.
    m_Window.OnWrite(ENABLE_REG, [this](unsigned value) { OnEnable(value); });
    m_Window.OnWrite(WRITE_POS_REG, [this](unsigned) { ReadLocked(); });
    // The ring may have been enabled before the hook was there to see it.
    if (m_Window.Peek(ENABLE_REG) == 1)
        OnEnable(1);
}

AudioRingReaderModel::~AudioRingReaderModel()
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, nullptr);
    m_Window.OnWrite(WRITE_POS_REG, nullptr);
}

void AudioRingReaderModel::OnEnable(unsigned value)
{
    m_Enabled = value == 1;
    m_ReadPos = 0;
    if (!m_Enabled)
        return;
    const uint64_t base = uint64_t{m_Window.Peek(BASE_HIGH_REG)} << 32 | m_Window.Peek(BASE_LOW_REG);
    const size_t size = m_Window.Peek(SIZE_REG);
    m_SlotSize = m_Window.Peek(SLOT_SIZE_REG);
    // An unchanged ring keeps its mapping. Size 0 leaves no ring, and ReadLocked then returns at
    // once.
    if (!m_Ring || m_Ring->Base() != base || m_Ring->Size() != size)
        m_Ring = size ? std::make_unique<PhysicalMemory>(base, size) : nullptr;
}

void AudioRingReaderModel::OnPacket(Tap tap)
{
    Hold hold(m_Window);
    m_Tap = std::move(tap);
}

void AudioRingReaderModel::Deliver(const uint8_t* packet, size_t size)
{
    if (m_Sink.IsOpen())
        m_Sink.Write(packet, size);
    if (m_Tap)
        m_Tap(packet, size);
    ++m_Packets;
}

void AudioRingReaderModel::Error(const std::string& what)
{
    if (m_Errors.size() < MAX_KEPT)
        m_Errors.push_back("slot " + std::to_string(m_Slots) + ": " + what);
}

void AudioRingReaderModel::ReadLocked()
{
    // The slot size is compared with the head first, which also rules out a division by 0 in the
    // modulo.
    if (!m_Enabled || !m_Ring || !m_Ring->IsMapped() || m_SlotSize <= HEAD_SIZE ||
        m_Ring->Size() % m_SlotSize != 0)
        return;
    const uint32_t size = static_cast<uint32_t>(m_Ring->Size());
    const uint32_t write = m_Window.Peek(WRITE_POS_REG);
    // The loop below ends only when both offsets are equal. With slots of 256 bytes the read
    // offset takes 0, 256, 512 and so on, so a write offset of 300 would never be met.
    if (write >= size || write % m_SlotSize != 0) {
        Error("write offset " + std::to_string(write) + " is no slot of the ring");
        return;
    }
    // Equal offsets mean an empty ring. In a ring of 1024 bytes with slots of 256, going from 768
    // to 256 reads the slots at 768 and 0.
    while (m_ReadPos != write) {
        ReadSlot(m_Ring->At(m_Ring->Base() + m_ReadPos, m_SlotSize));
        m_ReadPos = (m_ReadPos + m_SlotSize) % size;
    }
}

void AudioRingReaderModel::ReadSlot(const uint8_t* slot)
{
    const Head head{unsigned(slot[0] >> 6), slot[1], slot[2], slot[0]};
    if (m_Heads.size() < MAX_KEPT)
        m_Heads.push_back(head);
    if (!(slot[0] & 0x20))
        Error("bit 5 of the head is clear");
    // The counter has 8 bits, so 0 follows 255. The next check starts from the counter found here,
    // so a single jump gives a single error.
    if (m_HasCounter && head.counter != ((m_LastCounter + 1) & 0xFF))
        Error("counter " + std::to_string(head.counter) + " after " + std::to_string(m_LastCounter));
    m_HasCounter = true;
    m_LastCounter = head.counter;
    ++m_Slots;

    const uint8_t* payload = slot + HEAD_SIZE;
    const size_t room = m_SlotSize - HEAD_SIZE;
    if (head.position == ONLY || head.position == FIRST) {
        if (m_InPacket)
            Error("a new packet before the last slice of the one before");
        m_InPacket = false;
        if (head.index != 0)
            Error("first slice with index " + std::to_string(head.index));
        const size_t length = AdtsLength(payload, room);
        if (head.position == ONLY) {
            // An only slice without an ADTS header counts as an empty packet, not as an error.
            if (length == 0) {
                ++m_EmptyPackets;
            } else if (length > room) {
                Error("an only slice of " + std::to_string(length) + " bytes");
            } else {
                Deliver(payload, length);
            }
            return;
        }
        // Also catches length 0, a missing header. Past this point the packet is longer than one
        // slice, which the sums below rely on.
        if (length <= room) {
            Error("a first slice of a packet of " + std::to_string(length) + " bytes");
            return;
        }
        m_Packet.assign(payload, payload + room);
        m_PacketLength = length;
        m_NextIndex = 1;
        m_InPacket = true;
        return;
    }
    if (!m_InPacket) {
        Error("a middle or last slice outside a packet");
        return;
    }
    if (head.index != m_NextIndex)
        Error("slice index " + std::to_string(head.index) + " where " + std::to_string(m_NextIndex) + " was due");
    ++m_NextIndex;
    // Cannot go below 0, since a slice is added only when that many bytes are missing. With room
    // for 240 bytes, a packet of 600 lacks 360 after the first slice and 120 after the middle one.
    const size_t missing = m_PacketLength - m_Packet.size();
    if (head.position == MIDDLE) {
        if (missing < room) {
            Error("a middle slice where the last was due");
            m_InPacket = false;
            return;
        }
        m_Packet.insert(m_Packet.end(), payload, payload + room);
        return;
    }
    m_InPacket = false;
    if (missing > room) {
        Error("the last slice lacks " + std::to_string(missing - room) + " bytes");
        return;
    }
    // What follows the packet's end in the last slot is left out.
    m_Packet.insert(m_Packet.end(), payload, payload + missing);
    Deliver(m_Packet.data(), m_Packet.size());
}

uint64_t AudioRingReaderModel::Slots() const
{
    Hold hold(m_Window);
    return m_Slots;
}

uint64_t AudioRingReaderModel::Packets() const
{
    Hold hold(m_Window);
    return m_Packets;
}

uint64_t AudioRingReaderModel::EmptyPackets() const
{
    Hold hold(m_Window);
    return m_EmptyPackets;
}

std::vector<std::string> AudioRingReaderModel::Errors() const
{
    Hold hold(m_Window);
    return m_Errors;
}

std::vector<AudioRingReaderModel::Head> AudioRingReaderModel::Heads() const
{
    Hold hold(m_Window);
    return m_Heads;
}

} // namespace SimBoard
