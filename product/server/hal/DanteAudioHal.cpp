/*
 * Copies audio samples to and from a mapped memory window and sets the related metadata, clock,
 * source and volume registers through the FPGA adapter. The constructor maps the window, both
 * sample copies pass through Fits first, and the destructor unmaps it. The register methods do not
 * use the mapping, so they work without it.
 */
#include "hal/DanteAudioHal.h"

#include "common/IpmxCommon.h"
#include "hal/IMemAdapter.h"
#include "hal/MemDevice.h"

#include <log4cpp/Category.hh>

#include <cstring>

namespace {
constexpr unsigned REG_METADATA_STROBE = 0x90750;
constexpr unsigned REG_METADATA_WORD1 = 0x90754;
constexpr unsigned REG_METADATA_WORD2 = 0x90758;
constexpr unsigned REG_REFERENCE_TIMESTAMP = 0x9075c;
constexpr unsigned REG_INPUT_MCLK = 0x90770;
constexpr unsigned REG_MCLK_REFERENCE = 0x90774;
constexpr unsigned REG_CLOCK_LOAD = 0x90778;
constexpr unsigned REG_DANTE_SOURCE = 0x907a0;
constexpr unsigned REG_DANTE_VOLUME = 0x907a8;
constexpr unsigned REG_EPOCH_NS = 0x90a54;
constexpr unsigned MCLK_PER_SAMPLE = 512;

void Strobe(IMemAdapter& mem, unsigned reg)
{
    // The first 0 gives the 1 a rising edge whatever the register held; the last 0 leaves it ready
    // for the next strobe.
    mem.Write(reg, 0);
    mem.Write(reg, 1);
    mem.Write(reg, 0);
}
} // namespace

DanteAudioHal::DanteAudioHal(IMemAdapter& mem)
    : m_Mem(mem), m_Logger(log4cpp::Category::getInstance("quorlin.DanteAudioHal"))
{
    if (!MemDevice::Open(m_File))
        return;
    m_Samples = static_cast<uint32_t*>(m_Map.MapFile(m_File, DANTE_DDR_SIZE, DANTE_DDR_BASE));
    if (!m_Samples)
        m_Logger.error("%s() cannot map 0x%x bytes at 0x%llx", __func__, DANTE_DDR_SIZE,
            static_cast<unsigned long long>(DANTE_DDR_BASE));
}

DanteAudioHal::~DanteAudioHal()
{
    m_Map.Unmap();
    m_File.Close();
}

bool DanteAudioHal::Fits(unsigned offset, size_t count, const char* what)
{
    // A missing mapping, a misaligned offset or an empty slice is refused without a log entry.
    if (!m_Samples || offset % ONE_WORD_BYTES != 0 || count == 0)
        return false;
    // Summed in 64 bits, since an offset near the top of the 32-bit range could otherwise wrap
    // round and seem to fit.
    if (uint64_t{offset} + uint64_t{count} * ONE_WORD_BYTES > DANTE_DDR_SIZE) {
        m_Logger.error("%s() %zu samples at offset 0x%x refused: beyond the window of 0x%x bytes", what, count,
            offset, DANTE_DDR_SIZE);
        return false;
    }
    return true;
}

void DanteAudioHal::WriteAudioInputData(unsigned offset, const ZQ::CSlice<int>& samples)
{
    // The offset counts bytes while m_Samples points to words, hence the division.
    if (Fits(offset, samples.Length(), __func__))
        std::memcpy(m_Samples + offset / ONE_WORD_BYTES, samples.Data(), samples.Length() * ONE_WORD_BYTES);
}

void DanteAudioHal::ReadAudioData(unsigned offset, ZQ::CSlice<int>& samples)
{
    // A refused read leaves the caller's samples as they were.
    if (Fits(offset, samples.Length(), __func__))
        std::memcpy(samples.Data(), m_Samples + offset / ONE_WORD_BYTES, samples.Length() * ONE_WORD_BYTES);
}

void DanteAudioHal::WriteAudioInputMetadata(unsigned word1, unsigned offset, unsigned count)
{
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_METADATA_WORD1, word1);
    // Offset 2 and count 48 pack to 0x00020030; the mask keeps a large count out of the offset
    // half.
    m_Mem.Write(REG_METADATA_WORD2, offset << 16 | (count & 0xffff));
    Strobe(m_Mem, REG_METADATA_STROBE);
}

void DanteAudioHal::SetAudioInputReferenceTimestamp(unsigned timestamp)
{
    m_Mem.Write(REG_REFERENCE_TIMESTAMP, timestamp);
}

void DanteAudioHal::SetAudioInputMclk(unsigned rate)
{
    IMemAdapter::Hold hold(m_Mem);
    // A rate of 48000 gives 48000 x 512 = 24576000; the strobe follows once clock and reference
    // are both written.
    m_Mem.Write(REG_INPUT_MCLK, rate * MCLK_PER_SAMPLE);
    m_Mem.Write(REG_MCLK_REFERENCE, MASTER_CLOCK_REFERENCE);
    Strobe(m_Mem, REG_CLOCK_LOAD);
}

void DanteAudioHal::SetAudioSource(InputAudioSource_e source, AudioCodecType_e codec)
{
    m_Mem.Write(REG_DANTE_SOURCE, IpmxCommon::GetTranslateAudioSourceValue(source, codec));
}

void DanteAudioHal::SetOutputVolume(unsigned char volume)
{
    m_Mem.Write(REG_DANTE_VOLUME, volume);
}

unsigned DanteAudioHal::GetEpochNsTimestamp()
{
    return m_Mem.Read(REG_EPOCH_NS);
}
