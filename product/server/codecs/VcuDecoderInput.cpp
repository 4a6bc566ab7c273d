/*
 * Polls a ring of video blocks that the FPGA fills in DDR and hands each payload to subscribers,
 * along with codec changes, the end of the stream and the input bitrate. One thread does the
 * reading: while stopped it keeps emptying the ring, while running it walks from the read index to
 * the write index and releases each block after use. Start and Stop only set flags and the enable
 * register; Stop then waits for the thread's acknowledgement.
 */
#include "codecs/VcuDecoderInput.h"

#include "codecs/RbufBlockHead.h"
#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"
#include "zq/Time.h"

#include <log4cpp/Category.hh>

#include <chrono>
#include <cstring>
#include <thread>

const char* const VcuDecoderInput::MEM_DEV = "/dev/mem";

namespace {

// Other payload types give HC_CODEC_NONE, which is announced like a codec; ReadBlock still passes
// on the payload.
HcCodec_e CodecOfPayloadType(unsigned payloadType)
{
    switch (payloadType) {
    case 96: return HC_CODEC_AVC;
    case 97: return HC_CODEC_HEVC;
    default: return HC_CODEC_NONE;
    }
}

} // namespace

VcuDecoderInput::VcuDecoderInput() : VcuDecoderInput(FpgaMemAdapter::Instance()) {}

VcuDecoderInput::VcuDecoderInput(IMemAdapter& mem)
    : m_Mem(mem),
      m_Logger(log4cpp::Category::getInstance("qrl.vcudecin")),
      m_Thread("QRL-VcuDecIn", ZQ::CThread::Body(this, &VcuDecoderInput::ProcessReadThread),
          ZQ::CThread::GetHighestPriority(), 2)
{
    // If opening or mapping fails, m_Ring stays null and the thread stays in its stopped branch,
    // even after Start.
    if (MemDevice::Open(m_File))
        m_Ring = static_cast<const uint8_t*>(m_Map.MapFile(m_File, DDR_RBUF_SIZE, DDR_RBUF_BASE));
    if (m_Ring)
        m_Logger.debug("map success");
    else
        m_Logger.error("map failed");

    // The ring is disabled while its base, block count and block size change, and enabled last.
    // The 64-bit base is split over two registers.
    m_Mem.Write(RBUF_ENABLE_REG, 0);
    m_Mem.Write(RBUF_RELEASE_REG, 0);
    m_Mem.Write(RBUF_BASE_HIGH_REG, static_cast<unsigned>(DDR_RBUF_BASE >> 32));
    m_Mem.Write(RBUF_BASE_LOW_REG, static_cast<unsigned>(DDR_RBUF_BASE));
    m_Mem.Write(RBUF_BLOCKS_REG, BLOCKS);
    m_Mem.Write(RBUF_BLOCK_SIZE_REG, BLOCK_SIZE);
    m_Mem.Write(RBUF_ENABLE_REG, 1);

    m_Thread.SetAffinity(3);
    m_Thread.Run();
}

VcuDecoderInput::~VcuDecoderInput()
{
    m_Logger.debug("destruct");
    // The thread must be gone before the unmap, as it reads blocks straight from the mapping.
    m_Thread.Cancel();
    m_Map.Unmap();
    m_File.Close();
}

void VcuDecoderInput::Start()
{
    m_Logger.debug("start reading");
    m_LastCounter = 0;
    m_CurrentCodec = HC_CODEC_NONE;
    m_BlockCount = 0;
    m_Mem.Write(RBUF_ENABLE_REG, 1);
    // Set last: the release store pairs with the acquire load in ProcessReadThread, so the thread
    // sees the reset state once it sees true.
    m_Running.store(true, std::memory_order_release);
}

void VcuDecoderInput::Stop()
{
    m_Logger.debug("stop reading");
    m_Running = false;
    // Raised before the request is set, so a thread that takes the request acknowledges this
    // generation or a later one.
    const uint64_t generation = ++m_StopGeneration;
    m_StopRequested = true;
    // A subscriber may call Stop from the reading thread, which would then wait for itself.
    if (!m_Thread.IsCurrent()) {
        // Stale acknowledgements (of stops that gave up waiting) are taken
        // and passed over until this stop's own one comes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
        while (m_StopAcknowledged < generation) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !m_Stopped.Wait(static_cast<unsigned>(left.count())))
                break;
        }
    }
    m_Mem.Write(RBUF_ENABLE_REG, 0);
}

void VcuDecoderInput::ConfigureLogFreq(unsigned int n)
{
    m_LogFreq = n;
}

void VcuDecoderInput::ReportBitrate(uint64_t bitrate)
{
    m_Bitrate(static_cast<unsigned long>(bitrate));
}

void VcuDecoderInput::ResetInputBitrate()
{
    {
        std::lock_guard<std::mutex> g(m_BitrateLock);
        // A rate already at 0 is not reported again, so idle polling gives one report. Subscribers
        // are called after the lock is released and can't deadlock on it.
        if (m_LastBitrate == 0)
            return;
        m_Calculator.Reset();
        m_LastBitrate = 0;
        m_LastReport = ZQ::Time::GetTicks1M();
    }
    ReportBitrate(0);
}

void VcuDecoderInput::ReleaseBlock()
{
    // One pulse, under one hold of the window.
    std::lock_guard<IMemAdapter> hold(m_Mem);
    m_Mem.Write(RBUF_RELEASE_REG, 0);
    m_Mem.Write(RBUF_RELEASE_REG, 1);
    m_Mem.Write(RBUF_RELEASE_REG, 0);
}

void VcuDecoderInput::ClearRingBuffer()
{
    // Bounded, so that an FPGA that keeps writing can't hold the thread here.
    for (unsigned i = 0; i < MAX_CLEAR_BLOCKS; ++i) {
        if (m_Mem.Read(RBUF_RD_INDEX_REG) == m_Mem.Read(RBUF_WR_INDEX_REG))
            return;
        ReleaseBlock();
    }
}

// Returns false to end the caller's pass: after an end-of-stream block, or without a release when
// the index or mapping is unusable.
bool VcuDecoderInput::ReadBlock(unsigned int index)
{
    if (!m_Ring || index >= BLOCKS)
        return false;
    const uint32_t offset = index * BLOCK_SIZE;
    const uint8_t* block = m_Ring + offset;
    RbufBlockHead_t head;
    std::memcpy(&head, block, sizeof head);

    if (head.EndOfStream()) {
        m_EndOfStream();
        ReleaseBlock();
        return false;
    }

    const unsigned counter = head.Counter();
    // The counter wraps, so 0 is expected after 63. A gap is only logged and the block is still
    // used.
    if (counter != (m_LastCounter + 1u) % 64u)
        m_Logger.warn("cc error old %d new %d, rd addr %08x", int(m_LastCounter), int(counter), offset);
    m_LastCounter = static_cast<uint8_t>(counter);

    const HcCodec_e codec = CodecOfPayloadType(head.PayloadType());
    // The change is recorded only if someone subscribes, so a later subscriber still learns the
    // current codec.
    if (codec != m_CurrentCodec && m_Codec.Count() > 0) {
        m_CurrentCodec = codec;
        m_Codec(codec);
        ResetInputBitrate();
    }

    // The head can state up to 65535 bytes; the limit keeps the view inside the block.
    const unsigned length = std::min<unsigned>(head.Length(), MAX_PAYLOAD);
    // Read once, so that a change to 0 by another thread can't reach the modulo below.
    if (const unsigned n = m_LogFreq) {
        if (++m_BlockCount % n == 0)
            m_Logger.debug("rd addr %08x, cc %02x, pt %02x, size %u, codec %u", offset, counter, head.PayloadType(),
                length, unsigned(codec));
    }

    // The payload is read where it lies: the fragment views the block, which
    // stays filled until it is released below.
    m_Fragment(Dlv::Fragment(ZQ::CSlice<unsigned char>(const_cast<uint8_t*>(block) + sizeof head, length), Dlv::Pcr(), 0));

    uint64_t report = 0;
    bool due = false;
    {
        std::lock_guard<std::mutex> g(m_BitrateLock);
        m_Calculator.AddBytes(length);
        const uint64_t now = ZQ::Time::GetTicks1M();
        if (now - m_LastReport > BITRATE_PERIOD_US) {
            m_LastBitrate = report = m_Calculator.CalculateBitrate();
            m_LastReport = now;
            due = true;
        }
    }
    if (due)
        ReportBitrate(report);

    ReleaseBlock();
    return true;
}

bool VcuDecoderInput::ProcessReadThread()
{
    if (!m_Running.load(std::memory_order_acquire) || !m_Ring) {
        ClearRingBuffer();
        if (m_StopRequested.exchange(false)) {
            // The zero rate is reported before the acknowledgement, and the generation stored
            // before the signal, so a Stop woken by it sees both done.
            ResetInputBitrate();
            m_StopAcknowledged = m_StopGeneration.load();
            m_Stopped.Signal();
        }
        ZQ::CThread::Sleep(STOPPED_POLL_MS);
        return true;
    }

    const uint32_t r = m_Mem.Read(RBUF_RD_INDEX_REG);
    const uint32_t w = m_Mem.Read(RBUF_WR_INDEX_REG);
    if (r == w) {
        std::this_thread::sleep_for(std::chrono::microseconds(EMPTY_POLL_US));
        // The count stops at its maximum, so a long silence can't overflow it.
        if (m_EmptyPolls + 1 > MAX_EMPTY_POLLS) {
            m_EmptyPolls = MAX_EMPTY_POLLS;
            ResetInputBitrate();
        } else {
            ++m_EmptyPolls;
        }
        return true;
    }

    // Read index 10 and write index 4 leave 6 free blocks; 4 and 10 leave BLOCKS - 6. Below the
    // minimum the backlog is dropped, not decoded.
    const uint32_t freeBlocks = r > w ? r - w : r + BLOCKS - w;
    if (freeBlocks < MIN_FREE_BLOCKS) {
        m_Logger.debug("rbuf almost full, empty size %u", freeBlocks);
        ClearRingBuffer();
        return true;
    }

    m_EmptyPolls = 0;
    // Walks only up to the write index read above; newer blocks wait for the next call. If the
    // range wraps, the blocks up to the ring's end come first, then those from 0.
    if (r < w) {
        for (uint32_t i = r; i < w; ++i)
            if (!ReadBlock(i))
                return true;
    } else {
        for (uint32_t i = r; i < BLOCKS; ++i)
            if (!ReadBlock(i))
                return true;
        for (uint32_t i = 0; i < w; ++i)
            if (!ReadBlock(i))
                return true;
    }
    return true;
}
