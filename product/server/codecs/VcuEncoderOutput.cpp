/*
 * Feeds encoder fragments into a ring in mapped physical memory that the FPGA drains, both sides
 * following each other through position registers. Start programs the registers and opens the
 * gate; each fragment then takes m_WriteLock and passes through WriteLocked, which works out the
 * free space, copies, pads and finally publishes the new position. Stop closes the gate and sends
 * one last write, the end unit, down the same path. The write position is not cached here but read
 * back from its register for each write, so ResetRingBuffer also returns the software side to 0.
 */
#include "codecs/VcuEncoderOutput.h"

#include "hal/FpgaMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <atomic>
#include <cstring>

namespace {

// Annex B NAL units the writer inserts: filler data (payload 0xEE, then
// the stop bit) and end of stream / end of bitstream.
const uint8_t AVC_FILLER[] = {0x00, 0x00, 0x01, 0x0C, 0xEE, 0xEE, 0x80};
const uint8_t HEVC_FILLER[] = {0x00, 0x00, 0x01, 0x4C, 0x01, 0xEE, 0x80};
const uint8_t AVC_END[] = {0x00, 0x00, 0x01, 0x0B};
const uint8_t HEVC_END[] = {0x00, 0x00, 0x01, 0x4A, 0x01};

} // namespace

VcuEncoderOutput::VcuEncoderOutput() : VcuEncoderOutput(FpgaMemAdapter::Instance()) {}

VcuEncoderOutput::VcuEncoderOutput(IMemAdapter& mem)
    : m_Mem(mem), m_Logger(log4cpp::Category::getInstance("qrl.vcuencout"))
{
    // m_Ring stays null when the device cannot be opened; WriteLocked tests for that before it
    // touches the ring.
    if (MemDevice::Open(m_File))
        m_Ring = static_cast<uint8_t*>(m_Map.MapFile(m_File, DDR_RBUF_SIZE, DDR_RBUF_BASE));
    if (m_Ring)
        m_Logger.debug("map success");
    else
        m_Logger.error("map failed");
}

VcuEncoderOutput::~VcuEncoderOutput()
{
    m_Logger.debug("destruct");
    m_Map.Unmap();
    m_File.Close();
}

void VcuEncoderOutput::ResetRingBuffer()
{
    // The ring is disabled while its base, size and position change, and enabled last. The base
    // takes two registers: 0x87D000000 splits into 0x8 and 0x7D000000. The caller holds
    // m_WriteLock, so no fragment is written halfway through.
    m_Mem.Write(RBUF_ENABLE_REG, 0);
    m_Mem.Write(RBUF_BASE_HIGH_REG, static_cast<unsigned>(DDR_RBUF_BASE >> 32));
    m_Mem.Write(RBUF_BASE_LOW_REG, static_cast<unsigned>(DDR_RBUF_BASE));
    m_Mem.Write(RBUF_SIZE_REG, DDR_RBUF_SIZE);
    m_Mem.Write(RBUF_WR_POS_REG, 0);
    m_Mem.Write(RBUF_ENABLE_REG, 1);
    m_Logger.debug("reset ring buffer");
}

void VcuEncoderOutput::Start()
{
    m_Logger.debug("start writing");
    std::lock_guard<std::mutex> g(m_WriteLock);
    ResetRingBuffer();
    m_Running = true;
}

void VcuEncoderOutput::Stop()
{
    m_Logger.debug("stop writing");
    {
        // The end-of-stream unit follows whatever fragment is being written.
        std::lock_guard<std::mutex> g(m_WriteLock);
        m_Running = false;
        m_Stopping = true;
        // m_Stopping must be set before this call: it passes the m_Running test and selects the
        // end unit instead of filler. WriteLocked signals m_Stopped before returning, even if the
        // unit was dropped, so the wait below finds the signal already there.
        WriteLocked(nullptr, 0, true);
    }
    m_Stopped.Wait(STOP_WAIT_MS);
}

void VcuEncoderOutput::ConfigureLogFreq(unsigned frequency)
{
    std::lock_guard<std::mutex> g(m_WriteLock);
    m_LogFreq = frequency;
    m_UnitCount = 0;
}

void VcuEncoderOutput::ReceiveCodec(const Vcu::Codec_e& codec)
{
    m_Codec = codec;
    m_Logger.debug("receive codec %s", codec == Vcu::CODEC_HEVC ? "HEVC" : "AVC");
}

void VcuEncoderOutput::ReceiveFragment(const Dlv::Fragment& fragment)
{
    const ZQ::CSlice<uint8_t>& data = fragment.GetData();
    std::lock_guard<std::mutex> g(m_WriteLock);
    WriteLocked(data.Data(), data.Length(), data.Length() == 0 || fragment.GetPts().IsValid());
}

uint32_t VcuEncoderOutput::CopyIn(uint32_t position, const uint8_t* data, size_t size)
{
    // The position must be below the ring size. A block that crosses the end is split: 100 bytes
    // at 0xFFFFF0 put 16 at the end and 84 at the start, and the returned position is 84.
    const size_t first = std::min<size_t>(size, DDR_RBUF_SIZE - position);
    std::memcpy(m_Ring + position, data, first);
    std::memcpy(m_Ring, data + first, size - first);
    return static_cast<uint32_t>((position + size) % DDR_RBUF_SIZE);
}

uint32_t VcuEncoderOutput::ZeroIn(uint32_t position, size_t size)
{
    const size_t first = std::min<size_t>(size, DDR_RBUF_SIZE - position);
    std::memset(m_Ring + position, 0, first);
    std::memset(m_Ring, 0, size - first);
    return static_cast<uint32_t>((position + size) % DDR_RBUF_SIZE);
}

void VcuEncoderOutput::WriteLocked(const uint8_t* data, size_t size, bool closesUnit)
{
    if (!m_Running && !m_Stopping)
        return;
    if (!m_Ring) {
        // Nothing reaches the ring; the mapping failure was logged once.
        if (m_Stopping.exchange(false))
            m_Stopped.Signal();
        return;
    }
    if (size == 0) {
        const bool hevc = m_Codec == Vcu::CODEC_HEVC;
        if (m_Stopping) {
            data = hevc ? HEVC_END : AVC_END;
            size = hevc ? sizeof HEVC_END : sizeof AVC_END;
        } else {
            data = hevc ? HEVC_FILLER : AVC_FILLER;
            size = hevc ? sizeof HEVC_FILLER : sizeof AVC_FILLER;
        }
    }

    const uint32_t r = m_Mem.Read(RBUF_RD_POS_REG) % DDR_RBUF_SIZE;
    const uint32_t w = m_Mem.Read(RBUF_WR_POS_REG) % DDR_RBUF_SIZE;
    // Equal positions mean an empty ring, so free is then the whole size. With r = 100 and w = 300
    // the unsigned difference wraps, and adding the size brings it back to 16777016.
    const uint32_t free = r > w ? r - w : r - w + DDR_RBUF_SIZE;
    // A closing unit needs its zero run and padding too; the write position
    // never reaches the read position (that would read as an empty ring).
    size_t needed = size + PADDING_ZERO_BYTES;
    if (closesUnit) {
        // For w = 1000 and 100 bytes, needed is 106 and end is 1106 % 512 = 82, so 430 bytes of
        // padding bring the next position to 1536, a block boundary. The outer modulo keeps an
        // already aligned end from gaining a whole extra block.
        const size_t end = (w + needed) % RBUF_RD_BLK_SIZE;
        needed += (RBUF_RD_BLK_SIZE - end) % RBUF_RD_BLK_SIZE;
    }
    if (needed >= free) {
        m_Logger.warn("dropping data to prevent the fifo from getting full");
        m_Logger.warn("rd pos %u, wr pos %u, empty size %u, frag size %zu", r, w, free, size);
    } else {
        uint32_t p = CopyIn(w, data, size);
        if (closesUnit) {
            p = ZeroIn(p, PADDING_ZERO_BYTES);
            p = ZeroIn(p, (RBUF_RD_BLK_SIZE - p % RBUF_RD_BLK_SIZE) % RBUF_RD_BLK_SIZE);
            // Units are counted only while logging is on, and dropped ones are not counted. A
            // frequency of 30 logs units 30, 60 and so on.
            if (m_LogFreq != 0 && ++m_UnitCount % m_LogFreq == 0)
                m_Logger.debug("frame %u: wr next %08x [old: rd %08x empty %u]", m_UnitCount, p, r, free);
        }
        __sync_synchronize(); // the FPGA sees the data before the position
        m_Mem.Write(RBUF_WR_POS_REG, p);
    }
    if (m_Stopping.exchange(false))
        m_Stopped.Signal();
}
