/*
 * Takes received AAC frames block by block out of a memory ring that the FPGA fills, and hands
 * each completed frame to the subscribers. Start sets the ring and header registers before it lets
 * the thread read. A pass first acknowledges a pending stop, then drops too large a backlog, waits
 * for the send-done flag and reads from the read index towards the write index. Blocks gather in
 * m_Collected, across passes if need be, until a frame's last block arrives.
 */
#include "audio/AudioFragmentInput.h"

#include "codecs/RbufBlockHead.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cstring>

namespace {

// Process-wide, never reset: the last block's continuity counter and the
// passes waited for the send-done flag.
std::atomic<uint8_t> g_LastCounter{0};
std::atomic<uint32_t> g_WaitCount{0};

constexpr unsigned POSITION_FIRST = 1;
constexpr unsigned POSITION_MIDDLE = 2;
constexpr unsigned COUNTER_MODULO = 64;
constexpr unsigned ADTS_HEADER_SIZE = 7;
// ID 0, layer 0, protection absent, profile 0, 48000 Hz, two channels.
constexpr unsigned ADTS_HEADER_VALUES[] = {0, 0, 1, 0, 3, 2};

} // namespace

AudioFragmentInput::AudioFragmentInput() : AudioFragmentInput(FpgaMemAdapter::Instance()) {}

AudioFragmentInput::AudioFragmentInput(IMemAdapter& mem)
    : m_Mem(mem)
    , m_Thread("AudioFrameReceive", ZQ::CThread::Body(this, &AudioFragmentInput::ReceiveThread),
          ZQ::CThread::GetHighestPriority(), ZQ::CThread::GetPolicy())
    , m_Dump(DUMP_SWITCH, DUMP_MAX_BYTES)
    , m_Logger(log4cpp::Category::getInstance("qrl.AudioFragmentInput"))
{
    if (MemDevice::Open(m_MemFile))
        m_Ring = static_cast<const uint8_t*>(m_Map.MapFile(m_MemFile, RBUF_DDR_SIZE, RBUF_DDR_BASE));
    if (!m_Ring)
        m_Logger.error("cannot map the compressed-audio ring: nothing is read");
}

AudioFragmentInput::~AudioFragmentInput()
{
    m_Running = false;
    // The thread is cancelled before the ring is unmapped, because ReadBlock copies straight out
    // of the mapping.
    m_Thread.Cancel();
    m_Map.Unmap();
    m_MemFile.Close();
}

void AudioFragmentInput::Start()
{
    if (m_Running) {
        m_Logger.warn("It has started");
        return;
    }
    m_Logger.debug("start writing");
    ResetRingBuffer();
    ConfigAdtsHeader();
    m_Running = true;
    m_Thread.Run();
}

void AudioFragmentInput::Stop()
{
    if (!m_Running) {
        m_Logger.warn("It has stoped");
        return;
    }
    m_Logger.debug("stop writing");
    // The thread acknowledges at the start of its next pass; it is paused
    // only afterwards, since a paused thread cannot acknowledge.
    m_Running = false;
    m_StopRequest = true;
    if (!m_StopDone.Wait(MAX_DRAIN_WAIT_MS))
        m_Logger.warn("the reader did not acknowledge the stop within %u ms", MAX_DRAIN_WAIT_MS);
    m_Thread.Pause();
    // After a timeout the request may still be pending or the acknowledgement may come late. Both
    // are cleared, or the next Stop would take the old signal for its own.
    m_StopRequest = false;
    while (m_StopDone.TryWait()) {
    }
    ClearRingBuffer();
}

void AudioFragmentInput::ResetRingBuffer()
{
    m_Logger.debug("reset ring buffer");
    // The ring is disabled while its geometry changes and enabled last. The base 0x879D00000 is
    // split into 0x8 for the high register and 0x79D00000 for the low one; 4096 blocks of 512
    // bytes fill the 2 MiB mapping.
    m_Mem.Write(RBUF_ENABLE_REG, 0);
    m_Mem.Write(RBUF_RELEASE_REG, 0);
    m_Mem.Write(RBUF_BASE_HIGH_REG, static_cast<unsigned>(RBUF_DDR_BASE >> 32));
    m_Mem.Write(RBUF_BASE_LOW_REG, static_cast<unsigned>(RBUF_DDR_BASE));
    m_Mem.Write(RBUF_BLK_NUM_REG, RBUF_BLK_NUM);
    m_Mem.Write(RBUF_BLK_SIZE_REG, RBUF_BLK_SIZE);
    m_Mem.Write(RBUF_ENABLE_REG, 1);
}

void AudioFragmentInput::ConfigAdtsHeader()
{
    m_Logger.debug("config adts header");
    for (unsigned i = 0; i < sizeof ADTS_HEADER_VALUES / sizeof ADTS_HEADER_VALUES[0]; ++i)
        m_Mem.Write(ADTS_HEADER_REG + 4 * i, ADTS_HEADER_VALUES[i]);
}

void AudioFragmentInput::ReleaseBlock()
{
    m_Mem.Write(RBUF_RELEASE_REG, 0);
    m_Mem.Write(RBUF_RELEASE_REG, 1);
    m_Mem.Write(RBUF_RELEASE_REG, 0);
}

void AudioFragmentInput::ClearRingBuffer()
{
    // The bound keeps the loop from running on while the FPGA goes on writing; a backlog beyond
    // 1025 blocks is left in the ring.
    for (unsigned n = 0; n < MAX_CLEAR_RELEASES; ++n) {
        if (m_Mem.Read(RBUF_READ_INDEX_REG) == m_Mem.Read(RBUF_WRITE_INDEX_REG))
            return;
        ReleaseBlock();
    }
}

bool AudioFragmentInput::IsOutputFifoFull()
{
    return m_Mem.Read(OUTPUT_FIFO_LEVEL_REG) >= UPPER_LIMIT_SIZE;
}

unsigned AudioFragmentInput::GetRingBufferWaterLine()
{
    return m_Mem.Read(RBUF_WATER_LINE_REG);
}

unsigned AudioFragmentInput::GetFrameSize(const ZQ::CSlice<unsigned char>& data)
{
    if (data.Length() < ADTS_HEADER_SIZE || data[0] != 0xFF || data[1] != 0xF1)
        return 0;
    // The 13-bit length is spread over three bytes: two bits, eight bits and three bits. With low
    // bits 0 in byte 3, 0x2E in byte 4 and 0x7F in byte 5 it is 46 * 8 + 3 = 371, the 7 header
    // bytes included.
    return unsigned(data[3] & 0x03) << 11 | unsigned(data[4]) << 3 | unsigned(data[5]) >> 5;
}

bool AudioFragmentInput::ReceiveThread()
{
    if (m_StopRequest.exchange(false))
        m_StopDone.Signal();
    if (!m_Running) {
        ZQ::CThread::Sleep(5);
        ClearRingBuffer();
        return true;
    }
    if (GetRingBufferWaterLine() > WATER_LINE_LIMIT) {
        m_Logger.debug("clear ring buffer when it accumulates more than %d au slices 512B", WATER_LINE_LIMIT);
        ClearRingBuffer();
        return true;
    }
    // Passes 1 to 149 without the flag return here; the 150th sets the flag itself and goes on, so
    // a silent output cannot stall the reader.
    if (!m_GetFlag()) {
        const uint32_t waited = ++g_WaitCount;
        ZQ::CThread::Sleep(1);
        if (waited < FLAG_WAIT_PASSES)
            return true;
        m_Logger.debug("aac received timeout=%dms", waited);
        m_SetFlag(true);
        m_Forced = true;
    }
    g_WaitCount = 0;
    const unsigned r = m_Mem.Read(RBUF_READ_INDEX_REG) % RBUF_BLK_NUM;
    const unsigned w = m_Mem.Read(RBUF_WRITE_INDEX_REG) % RBUF_BLK_NUM;
    if (r == w) {
        ZQ::CThread::Sleep(1);
        return true;
    }
    // With r 4094 and w 2, blocks 4094 and 4095 are read, then 0 and 1. The second part is skipped
    // if the first ended early, which keeps the blocks in order.
    if (r < w)
        ReadBlocks(r, w);
    else if (ReadBlocks(r, RBUF_BLK_NUM))
        ReadBlocks(0, w);
    return true;
}

bool AudioFragmentInput::ReadBlocks(unsigned first, unsigned last)
{
    for (unsigned i = first; i < last; ++i) {
        // Checked before each block because ReadBlock clears the flag when it completes a frame.
        // The pass then normally ends there, and the blocks of the next frame stay unreleased in
        // the ring.
        if (!m_Running || (!m_Forced && !m_GetFlag()))
            return false;
        if (IsOutputFifoFull()) {
            ZQ::CThread::Sleep(20);
            return false;
        }
        ReadBlock(i);
    }
    return true;
}

bool AudioFragmentInput::ReadBlock(unsigned index)
{
    if (!m_Ring)
        return false;
    const uint8_t* block = m_Ring + size_t{index % RBUF_BLK_NUM} * RBUF_BLK_SIZE;
    RbufBlockHead_t head;
    std::memcpy(&head, block, sizeof head);
    const uint8_t counter = static_cast<uint8_t>(head.Counter());
    const uint8_t last = g_LastCounter.exchange(counter);
    // Counter 63 is followed by 0. A gap is only logged; the block is still used.
    if (counter != (last + 1) % COUNTER_MODULO)
        m_Logger.error("aac sliced cc err: cur_slice_cc=%d, last_slice_cc=%d", counter, last);
    // The payload is taken before the block goes back to the FPGA, which may
    // write it again at once.
    m_Collected.push_back(ZQ::CSlice<unsigned char>::Copy(block + RBUF_HEAD_SIZE, RBUF_PAYLOAD_SIZE));
    ReleaseBlock();
    const unsigned position = head.LowBits();
    // Positions 0 and 3 both end a frame. A 17th block that still announces more discards the
    // collection; a full frame of 17 blocks holds 8568 payload bytes.
    if (position == POSITION_FIRST || position == POSITION_MIDDLE) {
        if (m_Collected.size() >= MAX_FRAME_BLOCKS) {
            m_Logger.error("dropping a frame of %zu blocks without its last block", m_Collected.size());
            m_Collected.clear();
        }
        return true;
    }
    ZQ::CSlice<unsigned char> joined(m_Collected.size() * RBUF_PAYLOAD_SIZE);
    for (size_t k = 0; k < m_Collected.size(); ++k)
        std::memcpy(joined.Data() + k * RBUF_PAYLOAD_SIZE, m_Collected[k].Data(), RBUF_PAYLOAD_SIZE);
    m_Collected.clear();
    // A damaged header cannot make the frame reach beyond what was collected.
    const size_t length = std::min<size_t>(GetFrameSize(joined), joined.Length());
    const ZQ::CSlice<unsigned char> frame = ZQ::CSlice<unsigned char>::Copy(joined.Data(), length);
    // The flag is cleared before the frame is delivered. Cleared afterwards, it would wipe out a
    // true set by a subscriber during delivery, and the reader would wait for the timeout.
    m_SetFlag(false);
    m_Forced = false;
    m_Fragments(Dlv::Fragment(frame, Dlv::Pcr(), 0));
    WriteAudioFile(Dlv::AudioCodecInfo_t::CODEC_AAC_LC, frame);
    return true;
}

void AudioFragmentInput::WriteAudioFile(Dlv::AudioCodecInfo_t::Codec_e codec,
                                        const ZQ::CSlice<unsigned char>& frame)
{
    if (frame.IsEmpty() || !Dlv::AudioCodecInfo_t::IsAac(codec))
        return;
    m_Dump.Write(std::string(DUMP_SWITCH) + ".aac", frame.Data(), frame.Length());
}
