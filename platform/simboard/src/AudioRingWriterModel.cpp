/*
 * Plays the producer of a ring of fixed-size blocks in physical memory. Frames written directly or
 * queued are cut into blocks, each with a head and a payload, and the indices and fill level are
 * published in the window after a change. The enable hook sets the ring up from the registers, and
 * the release hook frees the oldest block and lets queued frames follow. The window is the lock
 * for all state; the methods ending in Locked, and the two hooks that call them, take no lock
 * themselves.
 */
#include "simboard/AudioRingWriterModel.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace SimBoard {

using Hold = std::lock_guard<FpgaWindowModel>;

namespace {

constexpr unsigned ONLY = 0, FIRST = 1, MIDDLE = 2, LAST = 3;
constexpr unsigned COUNTER_MODULO = 64;

} // namespace

AudioRingWriterModel::AudioRingWriterModel(FpgaWindowModel& window) : m_Window(window)
{
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, [this](unsigned value) { OnEnable(value); });
    m_Window.OnWrite(RELEASE_REG, [this](unsigned value) { OnRelease(value); });
    // Takes up a ring that was enabled before the hooks were in place.
    if (m_Window.Peek(ENABLE_REG) == 1)
        OnEnable(1);
}

AudioRingWriterModel::~AudioRingWriterModel()
{
    // The hooks point to this object and must not outlive it.
    Hold hold(m_Window);
    m_Window.OnWrite(ENABLE_REG, nullptr);
    m_Window.OnWrite(RELEASE_REG, nullptr);
}

// Cuts the file into ADTS frames, headers included. It is all or nothing: a bad header, a frame
// past the end or a few stray bytes at the end give an empty list, as does a file that cannot be
// opened.
std::vector<std::vector<uint8_t>> AudioRingWriterModel::ReadAdtsFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at + 7 <= bytes.size()) {
        const uint8_t* h = bytes.data() + at;
        const size_t length = size_t(h[3] & 0x03) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
        // A length below the header's 7 bytes is refused, also because a length of 0 would keep
        // the loop at the same place.
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || length < 7 || at + length > bytes.size())
            return {};
        frames.emplace_back(h, h + length);
        at += length;
    }
    return at == bytes.size() ? frames : std::vector<std::vector<uint8_t>>();
}

void AudioRingWriterModel::OnEnable(unsigned value)
{
    m_Enabled = value == 1;
    if (!m_Enabled)
        return;
    const uint64_t base = uint64_t{m_Window.Peek(BASE_HIGH_REG)} << 32 | m_Window.Peek(BASE_LOW_REG);
    m_BlockSize = m_Window.Peek(BLOCK_SIZE_REG);
    m_BlockCount = m_Window.Peek(BLOCK_COUNT_REG);
    const size_t size = size_t{m_BlockSize} * m_BlockCount;
    if (!m_Ring || m_Ring->Base() != base || m_Ring->Size() != size)
        m_Ring = size && m_BlockSize > HEAD_SIZE ? std::make_unique<PhysicalMemory>(base, size) : nullptr;
    // The indices start anew but the block counter runs on. They are published even if the queue
    // has nothing to write.
    m_Read = m_Write = 0;
    PublishLocked();
    PumpLocked();
}

void AudioRingWriterModel::OnRelease(unsigned value)
{
    // Equal indices mean an empty ring, so there is no block to release.
    if (value != 1 || !m_Enabled || m_Read == m_Write)
        return;
    if (m_WriteOverReleased && m_Ring && m_Ring->IsMapped()) {
        uint8_t* block = m_Ring->At(m_Ring->Base() + uint64_t{m_Read} * m_BlockSize, m_BlockSize);
        // A reader that still uses the block after its release finds this pattern instead of
        // audio. The head stays as it was.
        std::memset(block + HEAD_SIZE, 0xEE, m_BlockSize - HEAD_SIZE);
    }
    m_Read = (m_Read + 1) % m_BlockCount;
    ++m_Releases;
    PublishLocked();
    PumpLocked();
}

void AudioRingWriterModel::PublishLocked()
{
    m_Window.Preset(READ_INDEX_REG, m_Read);
    m_Window.Preset(WRITE_INDEX_REG, m_Write);
    // The block count is added first so that the unsigned difference cannot go below 0: with 8
    // blocks, read 6 and write 1 give (1 + 8 - 6) % 8 = 3.
    m_Window.Preset(WATER_LINE_REG, m_BlockCount ? (m_Write + m_BlockCount - m_Read) % m_BlockCount : 0);
}

bool AudioRingWriterModel::WriteBlockLocked(unsigned position, const uint8_t* payload, size_t size)
{
    if (!m_Enabled || !m_Ring || !m_Ring->IsMapped() || size > m_BlockSize - HEAD_SIZE)
        return false;
    uint8_t* block = m_Ring->At(m_Ring->Base() + uint64_t{m_Write} * m_BlockSize, m_BlockSize);
    std::memset(block, 0, m_BlockSize);
    // The counter sits in bits 2 to 7 and the position in the two low bits: counter 5 with LAST
    // gives 5 * 4 + 3 = 23.
    block[7] = static_cast<uint8_t>((m_Counter % COUNTER_MODULO) << 2 | (position & 3));
    if (size)
        std::memcpy(block + HEAD_SIZE, payload, size);
    m_Counter = (m_Counter + 1) % COUNTER_MODULO;
    m_Write = (m_Write + 1) % m_BlockCount;
    ++m_Blocks;
    // Comes after the block is filled, so the published write index does not cover an unfinished
    // block.
    PublishLocked();
    return true;
}

bool AudioRingWriterModel::WriteLocked(const std::vector<uint8_t>& frame)
{
    const size_t payload = m_BlockSize > HEAD_SIZE ? m_BlockSize - HEAD_SIZE : 0;
    if (!payload)
        return false;
    // Rounds up, and an empty frame still takes one block. With a payload of 100, a frame of 250
    // bytes becomes FIRST with 100, MIDDLE with 100 and LAST with 50.
    const size_t blocks = frame.empty() ? 1 : (frame.size() + payload - 1) / payload;
    for (size_t i = 0; i < blocks; ++i) {
        const unsigned position = blocks == 1 ? ONLY : i == 0 ? FIRST : i + 1 == blocks ? LAST : MIDDLE;
        const size_t size = std::min(payload, frame.size() - std::min(frame.size(), i * payload));
        if (!WriteBlockLocked(position, frame.data() + i * payload, size))
            return false;
    }
    return true;
}

bool AudioRingWriterModel::Write(const std::vector<uint8_t>& frame)
{
    Hold hold(m_Window);
    return WriteLocked(frame);
}

// Takes the position as given, so a test can send orders of blocks that Write does not produce.
bool AudioRingWriterModel::WriteBlock(unsigned position, const std::vector<uint8_t>& payload)
{
    Hold hold(m_Window);
    return WriteBlockLocked(position, payload.data(), payload.size());
}

void AudioRingWriterModel::PumpLocked()
{
    if (!m_Enabled || !m_BlockCount || m_BlockSize <= HEAD_SIZE)
        return;
    const size_t payload = m_BlockSize - HEAD_SIZE;
    while (!m_Queue.empty()) {
        const unsigned waiting = (m_Write + m_BlockCount - m_Read) % m_BlockCount;
        const size_t blocks = std::max<size_t>(1, (m_Queue.front().size() + payload - 1) / payload);
        // A frame goes out whole or waits. At a pace of 4 with 2 blocks waiting, a frame of 3
        // blocks stays queued until one more is released.
        if (waiting + blocks > m_Pace)
            return;
        const std::vector<uint8_t> frame = std::move(m_Queue.front());
        m_Queue.pop_front();
        if (!WriteLocked(frame))
            return;
    }
}

// The pace is the highest number of waiting blocks and applies to frames queued earlier too. It
// must be at least the block count of the largest frame, or that frame holds back those behind it.
// Before the ring is enabled the frames just wait for OnEnable.
void AudioRingWriterModel::Queue(const std::vector<std::vector<uint8_t>>& frames, unsigned pace)
{
    Hold hold(m_Window);
    m_Queue.insert(m_Queue.end(), frames.begin(), frames.end());
    m_Pace = pace;
    PumpLocked();
}

size_t AudioRingWriterModel::Queued() const
{
    Hold hold(m_Window);
    return m_Queue.size();
}

bool AudioRingWriterModel::Enabled() const
{
    Hold hold(m_Window);
    return m_Enabled;
}

// The next block's counter jumps ahead by skip, as if blocks had been lost.
void AudioRingWriterModel::SkipCounter(unsigned skip)
{
    Hold hold(m_Window);
    m_Counter = (m_Counter + skip) % COUNTER_MODULO;
}

void AudioRingWriterModel::SetCounter(unsigned next)
{
    Hold hold(m_Window);
    m_Counter = next % COUNTER_MODULO;
}

// Moves the published indices without touching the blocks themselves. Without a block count there
// is no range to fit them into, and the call does nothing.
void AudioRingWriterModel::SetIndices(unsigned read, unsigned write)
{
    Hold hold(m_Window);
    if (!m_BlockCount)
        return;
    m_Read = read % m_BlockCount;
    m_Write = write % m_BlockCount;
    PublishLocked();
}

void AudioRingWriterModel::WriteOverReleasedBlocks()
{
    Hold hold(m_Window);
    m_WriteOverReleased = true;
}

uint64_t AudioRingWriterModel::BlocksWritten() const
{
    Hold hold(m_Window);
    return m_Blocks;
}

uint64_t AudioRingWriterModel::Releases() const
{
    Hold hold(m_Window);
    return m_Releases;
}

unsigned AudioRingWriterModel::Waiting() const
{
    Hold hold(m_Window);
    return m_BlockCount ? (m_Write + m_BlockCount - m_Read) % m_BlockCount : 0;
}

} // namespace SimBoard
