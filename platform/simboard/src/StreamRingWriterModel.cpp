/*
 * Plays the producer of a ring of fixed-size blocks in physical memory. The Queue methods number
 * blocks and hold them in a queue; Step moves them into the ring while there is room and publishes
 * the write index, and the reader's writes to the release register advance the read index. The
 * ring geometry is read from the registers only when enabling, so it must be set before that. The
 * window is the lock for everything, including the hooks.
 */
#include "simboard/StreamRingWriterModel.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

namespace {
constexpr unsigned DEFAULT_BLOCK_SIZE = 1024;
}

StreamRingWriterModel::StreamRingWriterModel(FpgaWindowModel& window) : m_Window(window)
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, [this](unsigned value) { OnEnable(value); });
    m_Window.OnWrite(RELEASE_REG, [this](unsigned value) { OnRelease(value); });
    if (m_Window.Peek(ENABLE_REG) == 1)
        OnEnable(1);
}

StreamRingWriterModel::~StreamRingWriterModel()
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, nullptr);
    m_Window.OnWrite(RELEASE_REG, nullptr);
}

void StreamRingWriterModel::OnEnable(unsigned value)
{
    m_Enabled = value == 1;
    if (!m_Enabled)
        return;
    const uint64_t base = uint64_t{m_Window.Peek(BASE_HIGH_REG)} << 32 | m_Window.Peek(BASE_LOW_REG);
    m_BlockSize = m_Window.Peek(BLOCK_SIZE_REG);
    m_Blocks = m_Window.Peek(BLOCKS_REG);
    const size_t size = size_t{m_BlockSize} * m_Blocks;
    // A block must have room for more than its header; dropping the ring here also keeps Step from
    // taking an index modulo zero blocks.
    if (m_BlockSize <= HEAD_SIZE || !m_Blocks) {
        m_Ring.reset();
        return;
    }
    if (!m_Ring || m_Ring->Base() != base || m_Ring->Size() != size)
        m_Ring = std::make_unique<PhysicalMemory>(base, size);
}

void StreamRingWriterModel::OnRelease(unsigned value)
{
    // 0, then 1, then 0 releases one block.
    if (value == 0) {
        // State 1 means a 0 was seen, 2 means 0 then 1. The closing 0 also opens the next pulse,
        // so 0, 1, 0, 1, 0 releases two blocks.
        if (m_ReleaseState == 2 && m_Blocks) {
            const unsigned r = m_Window.Peek(READ_INDEX_REG) % m_Blocks;
            // With equal indices the ring is empty, and a release must not push the read index
            // past the write index.
            if (r != m_Window.Peek(WRITE_INDEX_REG) % m_Blocks) {
                m_Window.Preset(READ_INDEX_REG, (r + 1) % m_Blocks);
                ++m_Released;
            }
        }
        m_ReleaseState = 1;
    } else {
        // A repeated 1 or another non-zero value breaks the sequence: 0, 1, 1, 0 releases nothing.
        m_ReleaseState = m_ReleaseState == 1 && value == 1 ? 2 : 0;
    }
}

unsigned StreamRingWriterModel::Capacity() const
{
    // The comparison keeps the unsigned subtraction from wrapping when no usable block size has
    // been set.
    return (m_BlockSize > HEAD_SIZE ? m_BlockSize : DEFAULT_BLOCK_SIZE) - HEAD_SIZE;
}

void StreamRingWriterModel::Queue(Block block, bool takeCounter)
{
    // The counter has six bits. An end-of-stream block carries the next number without using it
    // up: after 3 it gets 4, and so does the data block that follows.
    block.counter = (m_Counter + 1) % 64;
    if (takeCounter)
        m_Counter = block.counter;
    m_Queue.push_back(std::move(block));
}

void StreamRingWriterModel::QueueStream(const std::vector<uint8_t>& bytes, unsigned payloadType, unsigned maxPayload)
{
    Hold hold(m_Window);
    // A maxPayload of 0 means full capacity. With a cut of 1000, 2500 bytes become blocks of 1000,
    // 1000 and 500.
    const size_t cut = maxPayload ? std::min(maxPayload, Capacity()) : Capacity();
    for (size_t off = 0; off < bytes.size(); off += cut) {
        const size_t n = std::min(cut, bytes.size() - off);
        Queue({std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n), static_cast<unsigned>(n),
                  payloadType, false, 0},
            true);
    }
}

void StreamRingWriterModel::QueueBlock(const std::vector<uint8_t>& payload, unsigned payloadType, unsigned length)
{
    Hold hold(m_Window);
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), Capacity()));
    // The length goes into the header as given, even where it differs from the bytes actually
    // stored.
    Queue({std::move(cut), length, payloadType, false, 0}, true);
}

void StreamRingWriterModel::QueueEndOfStream()
{
    Hold hold(m_Window);
    Queue({{}, 0, 0, true, 0}, false);
}

void StreamRingWriterModel::SkipContinuity(unsigned n)
{
    Hold hold(m_Window);
    // Blocks already queued keep their numbers; the gap of n shows up at the next one queued.
    m_Counter = (m_Counter + n) % 64;
}

size_t StreamRingWriterModel::Step()
{
    Hold hold(m_Window);
    if (!m_Enabled || !m_Ring || !m_Ring->IsMapped())
        return 0;
    size_t written = 0;
    const unsigned r = m_Window.Peek(READ_INDEX_REG) % m_Blocks;
    unsigned w = m_Window.Peek(WRITE_INDEX_REG) % m_Blocks;
    // One block stays free so that equal indices can only mean empty: a ring of four holds at most
    // three.
    while (!m_Queue.empty() && (w + 1) % m_Blocks != r) {
        const Block& b = m_Queue.front();
        uint8_t* block = m_Ring->At(m_Ring->Base() + uint64_t{w} * m_BlockSize, m_BlockSize);
        std::memset(block, 0, HEAD_SIZE);
        // The length is stored high byte first, 1000 as 03 E8, and the counter sits in the upper
        // six bits of its byte, 5 as 0x14.
        block[4] = static_cast<uint8_t>(b.length >> 8);
        block[5] = static_cast<uint8_t>(b.length);
        block[6] = static_cast<uint8_t>((b.endOfStream ? 0x80 : 0) | (b.payloadType & 0x7F));
        block[7] = static_cast<uint8_t>(b.counter << 2);
        if (!b.payload.empty())
            std::memcpy(block + HEAD_SIZE, b.payload.data(), b.payload.size());
        m_Queue.pop_front();
        w = (w + 1) % m_Blocks;
        // The index moves only after header and payload are in place, since it tells the reader
        // the block is ready.
        m_Window.Preset(WRITE_INDEX_REG, w);
        ++written;
        ++m_Written;
    }
    return written;
}

size_t StreamRingWriterModel::Pending() const
{
    Hold hold(m_Window);
    return m_Queue.size();
}

uint64_t StreamRingWriterModel::Written() const
{
    Hold hold(m_Window);
    return m_Written;
}

uint64_t StreamRingWriterModel::Released() const
{
    Hold hold(m_Window);
    return m_Released;
}

void StreamRingWriterModel::SetIndices(unsigned read, unsigned write)
{
    Hold hold(m_Window);
    m_Window.Preset(READ_INDEX_REG, read);
    m_Window.Preset(WRITE_INDEX_REG, write);
}

} // namespace SimBoard
