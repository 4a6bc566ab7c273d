/*
 * Drives the media block by writing and reading registers through one shared memory adapter.
 * Single-register calls go straight to it, while sequences that must stay together take a hold
 * first, so another thread cannot slip its own index, address or flag in between. The two codec
 * cores are configured through the ipx driver, which works on a core base address, while their
 * resets, rates and error state are plain registers here. The mailboxes check the word count
 * before they touch the hardware, then move one word at a time through an index or address
 * register and a data register.
 */
#include "hal/IpmxFpgaHal.h"

#include "hal/IMemAdapter.h"
#include "hal/TimingBlock.h"
#include "hal/XilIo.h"
#include "jpegxs/ipx_jpegxs.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

namespace {

constexpr unsigned REG_PIXELS_PER_LINE = 0x91024;
constexpr unsigned REG_VIDEO_INPUT_SELECTION0 = 0x91028;
constexpr unsigned REG_VIDEO_INPUT_SELECTION1 = 0x9102c;
constexpr unsigned REG_ENC_RESET1 = 0x91030;
constexpr unsigned REG_ENC_RESET2 = 0x91034;
constexpr unsigned REG_ENC_RESET3 = 0x91038;
constexpr unsigned REG_ENC_INPUT_RATE = 0x91050;
constexpr unsigned REG_ENC_OUTPUT_RATE = 0x91054;
constexpr unsigned REG_TX_VIDEO_CLOCK = 0x91080;
constexpr unsigned REG_RTP_TIMESTAMP_BLOCK = 0x910ac;
constexpr unsigned REG_RTCP_TX_STROBE = 0x91260;
constexpr unsigned REG_RTCP_TX_ADDRESS = 0x91264;
constexpr unsigned REG_RTCP_TX_DATA = 0x91268;
constexpr unsigned REG_RTCP_TX_OVERRIDE = 0x91278;
constexpr unsigned REG_AUDIO_OUT_HOLD = 0x91300;
constexpr unsigned REG_AUDIO_OUT_PARAMS = 0x91324;
constexpr unsigned REG_AUDIO_TX_SAMPLE_RATE = 0x91360;
constexpr unsigned REG_HDR_TX_START = 0x91500;
constexpr unsigned REG_HDR_TX_STROBE = 0x91510;
constexpr unsigned REG_HDR_TX_INDEX = 0x91514;
constexpr unsigned REG_HDR_TX_DATA = 0x91518;
constexpr unsigned REG_VCU_TX_PAYLOAD_TYPE = 0x91634;
constexpr unsigned REG_VCU_OUT_DELAY = 0x91644;
constexpr unsigned REG_VCU_ENC_OUTPUT_RATE = 0x91670;
constexpr unsigned REG_AUDIO_OUT_CODEC = 0x9168c;
constexpr unsigned REG_SECOND_AUDIO_DISABLE = 0x916a4;
constexpr unsigned REG_VIDEO_OUTPUT_SELECTION = 0x91824;
constexpr unsigned REG_DEC_FRAME_TIMING = 0x91834;
constexpr unsigned REG_DEC_RESET1 = 0x91880;
constexpr unsigned REG_DEC_RESET2 = 0x91884;
constexpr unsigned REG_DEC_ERROR_FLAG = 0x91890;
constexpr unsigned REG_DEC_ERROR_COUNTER = 0x91894;
constexpr unsigned REG_DEC_VALID = 0x91898;
constexpr unsigned REG_DEC_INPUT_RATE = 0x918a4;
constexpr unsigned REG_DEC_PIXEL_RATE = 0x918a8;
constexpr unsigned REG_JPEG_TIMING_BLOCK = 0x91a50;
constexpr unsigned REG_AUDIO_OUT_ENABLE = 0x91b0c;
constexpr unsigned REG_AUDIO_IN_PARAMS = 0x91b14;
constexpr unsigned REG_AUDIO_IN_KIND = 0x91b30;
constexpr unsigned REG_AUDIO_OUT_MUTE = 0x91b90;
constexpr unsigned REG_HDR_RX_INDEX = 0x91d10;
constexpr unsigned REG_HDR_RX_DATA = 0x91d14;
constexpr unsigned REG_VCU_RX_PAYLOAD_TYPE = 0x91e30;
constexpr unsigned REG_VCU_TIMING_BLOCK = 0x91e50;
constexpr unsigned REG_AUDIO_IN_SELECTION = 0x91e88;
constexpr unsigned REG_RTCP_VIDEO_CLOCK = 0x920f4;
constexpr unsigned REG_RTCP_VIDEO_CLOCK_VALID = 0x920f8;
constexpr unsigned REG_AUDIO_CLOCK_CHANNEL = 0x92108;
constexpr unsigned REG_AUDIO_IN_CLOCK = 0x9210c;
constexpr unsigned REG_RTCP_RX_BUFFER = 0x92120;
constexpr unsigned REG_RTCP_RX_INDEX = 0x92124;
constexpr unsigned REG_RTCP_RX_DATA = 0x92128;
constexpr unsigned REG_AUDIO_OUT_VOLUME1 = 0x9060c;
constexpr unsigned REG_AUDIO_OUT_VOLUME2 = 0x908a8;

// Core decoder registers (relative to the core base).
constexpr unsigned DEC_WIDTH = 0x14;
constexpr unsigned DEC_HEIGHT = 0x1c;
constexpr unsigned DEC_CHROMA = 0x2c;
constexpr unsigned DEC_CORE_WORD = 0x44;
constexpr unsigned DEC_DEPTH = 0x48;

// Wraps to 0xffffffc4, so the 32-bit RTP timestamp starts 60 ticks below zero and passes through
// zero soon after.
constexpr unsigned RTP_TIMESTAMP_START = static_cast<unsigned>(-60);
constexpr unsigned PRE_HEADER_A = 1;
constexpr unsigned PRE_HEADER_B = 26;
// Both clocks are divided by lines per second in ConfigTicoXsDecoder to give a line time in clock
// ticks.
constexpr uint64_t LINE_CLOCK_A_HZ = 200000000;
constexpr uint64_t LINE_CLOCK_B_HZ = 250000000;

// 90 kHz RTP timestamp increments of four consecutive frames; the 1001-rate
// cadences add up to the exact tick count of four frames.
struct Cadence {
    // Three values describe four frames because b is used twice, in the order a, b, c, b.
    unsigned a, b, c;
};

// A 1001-rate frame may last a fraction of a tick, so the steps alternate around it. At 23.98 a
// frame is 3753.75 ticks, and 3753 + 3754 + 3754 + 3754 = 15015, exactly four frames. At 59.94 it
// is 1501.5 ticks, and 1501 + 1502 + 1501 + 1502 = 6006. At 29.97 it is a whole 3003, so no
// alternation is needed.
Cadence TimestampCadence(VideoFrameRate_e rate)
{
    switch (rate) {
    case VIDEO_FRAME_RATE_23_98:
        return {3753, 3754, 3754};
    case VIDEO_FRAME_RATE_24:
        return {3750, 3750, 3750};
    case VIDEO_FRAME_RATE_25:
        return {3600, 3600, 3600};
    case VIDEO_FRAME_RATE_29_97:
        return {3003, 3003, 3003};
    case VIDEO_FRAME_RATE_30:
        return {3000, 3000, 3000};
    case VIDEO_FRAME_RATE_50:
        return {1800, 1800, 1800};
    case VIDEO_FRAME_RATE_59_94:
        return {1501, 1502, 1501};
    case VIDEO_FRAME_RATE_100:
        return {900, 900, 900};
    case VIDEO_FRAME_RATE_120:
        return {750, 750, 750};
    default:
        // A rate without its own case gets 90000 / 1500 = 60 frames per second.
        return {1500, 1500, 1500};
    }
}

} // namespace

// Keeps only a reference to the adapter, so the adapter must outlive this object; no register is
// touched here.
IpmxFpgaHal::IpmxFpgaHal(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("quorlin.ipmxfpgahal")), m_Mem(mem)
{
}

unsigned IpmxFpgaHal::Read(unsigned offset) const
{
    return m_Mem.Read(offset);
}

// Shared by the JPEG and VCU paths, which differ only in the offset of their block.
void IpmxFpgaHal::WriteTimingBlock(unsigned offset, const IpmxCommon::VideoTimingInfo_t& timing)
{
    Fpga::WriteTimingBlock(m_Mem, offset, timing);
}

// The reset holds end early when the server stops meanwhile (the next start
// resets again); the register steps are the same either way.
void IpmxFpgaHal::ResetTicoXsEncoder()
{
    // Writing 0 before 1 gives a fresh rising edge even if an earlier run left the register at 1.
    // The first two resets go up together, the third follows after 100 ms, and all three stay up
    // for another 200 ms before they are released.
    m_Mem.Write(REG_ENC_RESET1, 0);
    m_Mem.Write(REG_ENC_RESET1, 1);
    m_Mem.Write(REG_ENC_RESET2, 0);
    m_Mem.Write(REG_ENC_RESET2, 1);
    ZQ::CThread::SleepUnlessStopped(100);
    m_Mem.Write(REG_ENC_RESET3, 0);
    m_Mem.Write(REG_ENC_RESET3, 1);
    ZQ::CThread::SleepUnlessStopped(200);
    m_Mem.Write(REG_ENC_RESET1, 0);
    m_Mem.Write(REG_ENC_RESET2, 0);
    m_Mem.Write(REG_ENC_RESET3, 0);
}

void IpmxFpgaHal::ResetTicoXsDecoder()
{
    // Same pattern with two registers: the first is up for about 300 ms and the second for the
    // last 200 ms, then both are released in the order they were raised.
    m_Mem.Write(REG_DEC_RESET1, 0);
    m_Mem.Write(REG_DEC_RESET1, 1);
    ZQ::CThread::SleepUnlessStopped(100);
    m_Mem.Write(REG_DEC_RESET2, 0);
    m_Mem.Write(REG_DEC_RESET2, 1);
    ZQ::CThread::SleepUnlessStopped(200);
    m_Mem.Write(REG_DEC_RESET1, 0);
    m_Mem.Write(REG_DEC_RESET2, 0);
}

bool IpmxFpgaHal::ConfigTicoXsEncoder(const EncoderConfig_t& c)
{
    // The length is checked before the hold is taken, so a refused pre-header leaves the core as
    // it was. The limit follows from the 8-bit byte count passed below: 63 words are 252 bytes,
    // while 64 words would be 256 and mask to 0.
    const unsigned words = static_cast<unsigned>(c.preHeader.Length());
    if (words > MAX_PRE_HEADER_WORDS) {
        m_Logger.error("%s() refused: a pre-header of %u words does not fit the core's %u", __func__, words,
            MAX_PRE_HEADER_WORDS);
        return false;
    }
    // Both guards stay in scope until the function returns, on the refusal path too, so the
    // driver's whole sequence runs under them. The hook window is declared second and is therefore
    // released first.
    IMemAdapter::Hold hold(m_Mem);
    XilHookWindow window(m_Mem);
    // The driver judges the picture and budget itself and returns non-zero to refuse. The
    // pre-header load and the start come after this check, so a refused set-up never starts the
    // core.
    if (ipx_enc_send_cfg(IPX_ENC_CORE_BASE, c.width, c.height, c.colorMode, c.colorDepth, c.budget, c.weightType,
            c.csProfile, c.profile, c.level) != 0) {
        m_Logger.error("%s() refused: %ux%u with a budget of %u bytes", __func__, c.width, c.height, c.budget);
        return false;
    }
    ipx_enc_load_pre_header(IPX_ENC_CORE_BASE, c.preHeader.Data(), words, (words * 4) & 0xff, PRE_HEADER_A,
        PRE_HEADER_B);
    // The start comes last, once both the configuration and the pre-header are in place.
    ipx_enc_start(IPX_ENC_CORE_BASE);
    return true;
}

bool IpmxFpgaHal::ConfigTicoXsDecoder(const DecoderConfig_t& c)
{
    m_Logger.debug("%s()", __func__);
    // Lines per second, widened to 64 bits before multiplying so a large height and rate cannot
    // overflow. For 2160 lines at 60 frames it is 129600, which gives a = 200000000 / 129600 =
    // 1543 and b = 1929, both rounded down. A zero height or rate gives 0 for both instead of
    // dividing by zero.
    const uint64_t lines = uint64_t{c.height} * c.frameRate;
    const uint16_t a = lines ? static_cast<uint16_t>(LINE_CLOCK_A_HZ / lines) : 0;
    const uint16_t b = lines ? static_cast<uint16_t>(LINE_CLOCK_B_HZ / lines) : 0;
    IMemAdapter::Hold hold(m_Mem);
    XilHookWindow window(m_Mem);
    // The core is stopped before its configuration changes and started again afterwards, all under
    // one hold. There is no refusal path here, so the result is true for any input.
    ipx_dec_stop(IPX_DEC_CORE_BASE);
    ipx_dec_send_cfg(IPX_DEC_CORE_BASE, static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height), a, b,
        c.shift, c.optionWord, c.optionByte);
    ipx_dec_start(IPX_DEC_CORE_BASE);
    return true;
}

bool IpmxFpgaHal::GetTicoXsDecoderStatus(DecoderStatus_t& s) const
{
    // The hold keeps other threads' accesses out of the snapshot. All fields are filled even when
    // the core reports no valid stream, so callers should look at the result before using them.
    IMemAdapter::Hold hold(m_Mem);
    s.width = Read(IPX_DEC_CORE_BASE + DEC_WIDTH);
    s.height = Read(IPX_DEC_CORE_BASE + DEC_HEIGHT);
    s.chromaWord = Read(IPX_DEC_CORE_BASE + DEC_CHROMA);
    s.coreWord = Read(IPX_DEC_CORE_BASE + DEC_CORE_WORD);
    s.colorDepth = static_cast<uint16_t>(Read(IPX_DEC_CORE_BASE + DEC_DEPTH));
    s.frameTiming = Read(REG_DEC_FRAME_TIMING);
    // The register counts in units of 64 bit/s, so a reading of 1000 becomes 64000 bit/s.
    s.inputRate = Read(REG_DEC_INPUT_RATE) * 64;
    s.pixelRate = Read(REG_DEC_PIXEL_RATE) * 4;
    s.errorFlag = Read(REG_DEC_ERROR_FLAG);
    s.errorCounter = Read(REG_DEC_ERROR_COUNTER);
    // Only an exact 1 counts as valid; any other reading gives false.
    s.valid = Read(REG_DEC_VALID) == 1;
    return s.valid;
}

unsigned IpmxFpgaHal::GetTicoXsEncoderStatus(EncoderStatus_t& s) const
{
    IMemAdapter::Hold hold(m_Mem);
    // The input and output counters have different units, 144 and 64, so their raw readings cannot
    // be compared directly.
    s.inputRate = Read(REG_ENC_INPUT_RATE) * 144;
    s.outputRate = Read(REG_ENC_OUTPUT_RATE) * 64;
    return s.outputRate;
}

unsigned IpmxFpgaHal::GetVcuEncoderStatus(EncoderStatus_t& s) const
{
    // No input rate is read on this path, so the field is set to 0 rather than left undefined. The
    // single register read needs no hold.
    s.inputRate = 0;
    s.outputRate = Read(REG_VCU_ENC_OUTPUT_RATE) * 64;
    return s.outputRate;
}

void IpmxFpgaHal::SetPixelsPerline(unsigned pixels)
{
    m_Mem.Write(REG_PIXELS_PER_LINE, pixels);
}

void IpmxFpgaHal::SetVideoTimestampIpmxOutput(VideoFrameRate_e rate)
{
    const Cadence c = TimestampCadence(rate);
    // Five consecutive registers take the start value and then the steps a, b, c and b again. The
    // hold keeps two callers from mixing the cadences of different rates.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_RTP_TIMESTAMP_BLOCK, RTP_TIMESTAMP_START);
    m_Mem.Write(REG_RTP_TIMESTAMP_BLOCK + 4, c.a);
    m_Mem.Write(REG_RTP_TIMESTAMP_BLOCK + 8, c.b);
    m_Mem.Write(REG_RTP_TIMESTAMP_BLOCK + 12, c.c);
    m_Mem.Write(REG_RTP_TIMESTAMP_BLOCK + 16, c.b);
}

void IpmxFpgaHal::SetJpegVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    WriteTimingBlock(REG_JPEG_TIMING_BLOCK, timing);
}

void IpmxFpgaHal::SetVcuVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    WriteTimingBlock(REG_VCU_TIMING_BLOCK, timing);
}

void IpmxFpgaHal::SetVcuVideoOutDelay(unsigned delay)
{
    m_Mem.Write(REG_VCU_OUT_DELAY, delay);
}

void IpmxFpgaHal::SetVcuTxRtpPayloadType(RtpPayloadType_e type)
{
    m_Logger.debug("set vcu encode rtp payload type 0x%02x", type);
    m_Mem.Write(REG_VCU_TX_PAYLOAD_TYPE, type);
}

void IpmxFpgaHal::SetVcuRxRtpPayloadType(RtpPayloadType_e type)
{
    m_Logger.debug("set vcu decode rtp payload type 0x%02x(hevc)", type);
    m_Mem.Write(REG_VCU_RX_PAYLOAD_TYPE, type);
}

void IpmxFpgaHal::SetVideoInputSelection(unsigned which, unsigned value)
{
    // Any non-zero value of which picks the second selection register, not just 1.
    m_Mem.Write(which != 0 ? REG_VIDEO_INPUT_SELECTION1 : REG_VIDEO_INPUT_SELECTION0, value);
}

void IpmxFpgaHal::SetVideoOutputSelection(unsigned value)
{
    m_Mem.Write(REG_VIDEO_OUTPUT_SELECTION, value);
}

unsigned IpmxFpgaHal::GetVideoTxClock() const
{
    return Read(REG_TX_VIDEO_CLOCK) * 4;
}

unsigned IpmxFpgaHal::GetRtcpVideoClock() const
{
    IMemAdapter::Hold hold(m_Mem);
    // The valid flag is read first and the clock only when the flag is exactly 1. Under one hold
    // no other thread's access falls between the two reads.
    return Read(REG_RTCP_VIDEO_CLOCK_VALID) == 1 ? Read(REG_RTCP_VIDEO_CLOCK) / 4 : 0;
}

void IpmxFpgaHal::SetAudioIpmxOutput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5)
{
    IMemAdapter::Hold hold(m_Mem);
    // The hold register is raised around the five parameter writes and dropped after the last one,
    // so a new parameter belongs between these two writes. The parameters fill consecutive
    // registers from 0x91324 to 0x91334.
    m_Mem.Write(REG_AUDIO_OUT_HOLD, 1);
    const unsigned params[] = {p1, p2, p3, p4, p5};
    for (unsigned i = 0; i < 5; ++i)
        m_Mem.Write(REG_AUDIO_OUT_PARAMS + 4 * i, params[i]);
    m_Mem.Write(REG_AUDIO_OUT_HOLD, 0);
}

void IpmxFpgaHal::SetAudioIpmxInput(unsigned p1, unsigned p2, unsigned p3, unsigned p4, unsigned p5)
{
    IMemAdapter::Hold hold(m_Mem);
    // Only four parameters are consecutive here; the fifth goes to a separate clock register, so
    // the loop must not be stretched to five.
    const unsigned params[] = {p1, p2, p3, p4};
    for (unsigned i = 0; i < 4; ++i)
        m_Mem.Write(REG_AUDIO_IN_PARAMS + 4 * i, params[i]);
    m_Mem.Write(REG_AUDIO_IN_CLOCK, p5);
}

void IpmxFpgaHal::SetAudioIpmxOutputVolume(unsigned char volume)
{
    // Two registers receive the same volume, and the hold stops two callers from leaving them with
    // different values.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_AUDIO_OUT_VOLUME1, volume);
    m_Mem.Write(REG_AUDIO_OUT_VOLUME2, volume);
}

void IpmxFpgaHal::SetAudioIpmxOutputCodecType(unsigned type)
{
    m_Mem.Write(REG_AUDIO_OUT_CODEC, type);
}

void IpmxFpgaHal::SetAudioIpmxInputSeletion(unsigned selection)
{
    m_Mem.Write(REG_AUDIO_IN_SELECTION, selection);
}

void IpmxFpgaHal::SetAudioClockRcvChannel(unsigned channel)
{
    m_Mem.Write(REG_AUDIO_CLOCK_CHANNEL, channel);
}

void IpmxFpgaHal::SetAudioOutputMute(bool mute)
{
    // Mute and enable have opposite polarity and must change together: muting writes 1 and then 0,
    // unmuting writes 0 and then 1.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_AUDIO_OUT_MUTE, mute ? 1 : 0);
    m_Mem.Write(REG_AUDIO_OUT_ENABLE, mute ? 0 : 1);
}

void IpmxFpgaHal::SetSecondAudioOutputEnable(bool enable)
{
    // The register disables, so the flag is inverted.
    m_Mem.Write(REG_SECOND_AUDIO_DISABLE, enable ? 0 : 1);
}

AudioMode_e IpmxFpgaHal::GetAudioMode() const
{
    // A reading of 0 means high bit rate audio; any other value is taken as multichannel PCM.
    return Read(REG_AUDIO_IN_KIND) == 0 ? AUDIO_MODE_I2S_HBR : AUDIO_MODE_I2S_PCM_MULTICHANNEL;
}

unsigned IpmxFpgaHal::GetAudioTxSampleRate() const
{
    return Read(REG_AUDIO_TX_SAMPLE_RATE);
}

int IpmxFpgaHal::WriteRtcpCpuData(unsigned buffer, ZQ::CSlice<unsigned int> words)
{
    // The address is buffer << 6 | word, so a word index above 63 would reach into the next
    // buffer, and a buffer index above 0x3ffffff would lose its top bits in the shift. Word 5 of
    // buffer 2 goes to address 133.
    if (words.Length() > RTCP_BUFFER_WORDS || buffer > (~0u >> 6)) {
        m_Logger.error("%s() refused: %zu words for buffer %u (a buffer holds %u)", __func__, words.Length(), buffer,
            RTCP_BUFFER_WORDS);
        return -1;
    }
    IMemAdapter::Hold hold(m_Mem);
    for (unsigned i = 0; i < words.Length(); ++i) {
        m_Mem.Write(REG_RTCP_TX_ADDRESS, buffer << 6 | i);
        // Address and data are both set before the 0, 1, 0 strobe, which is repeated for each
        // word. An empty slice writes nothing and still returns 0.
        m_Mem.Write(REG_RTCP_TX_DATA, words[i]);
        m_Mem.Write(REG_RTCP_TX_STROBE, 0);
        m_Mem.Write(REG_RTCP_TX_STROBE, 1);
        m_Mem.Write(REG_RTCP_TX_STROBE, 0);
    }
    return 0;
}

int IpmxFpgaHal::ReadRtcpCpuData(unsigned buffer, ZQ::CSlice<unsigned int>& words)
{
    if (words.Length() > RTCP_BUFFER_WORDS) {
        m_Logger.error("%s() refused: %zu words from buffer %u (a buffer holds %u)", __func__, words.Length(),
            buffer, RTCP_BUFFER_WORDS);
        return -1;
    }
    IMemAdapter::Hold hold(m_Mem);
    // The buffer is selected once and then only the word index moves. Another caller selecting its
    // own buffer midway would redirect the remaining reads, hence the hold over the whole loop.
    m_Mem.Write(REG_RTCP_RX_BUFFER, buffer);
    for (unsigned i = 0; i < words.Length(); ++i) {
        m_Mem.Write(REG_RTCP_RX_INDEX, i);
        // The caller's slice length decides how many words are read, and they land in the caller's
        // own elements.
        words[i] = m_Mem.Read(REG_RTCP_RX_DATA);
    }
    return 0;
}

void IpmxFpgaHal::SetRtcpTxOverRide(bool on)
{
    m_Mem.Write(REG_RTCP_TX_OVERRIDE, on ? 0xff : 0);
}

int IpmxFpgaHal::WriteHdrCpuData(const ZQ::CSlice<unsigned int>& words)
{
    if (words.Length() > HDR_BUFFER_WORDS) {
        m_Logger.error("%s() refused: %zu words (the buffer holds %u)", __func__, words.Length(), HDR_BUFFER_WORDS);
        return -1;
    }
    IMemAdapter::Hold hold(m_Mem);
    // Written once before the words, even when the slice is empty.
    m_Mem.Write(REG_HDR_TX_START, 0);
    for (unsigned i = 0; i < words.Length(); ++i) {
        m_Mem.Write(REG_HDR_TX_INDEX, i);
        m_Mem.Write(REG_HDR_TX_DATA, words[i]);
        // The strobe goes up and back down after index and data are set, leaving it at 0 for the
        // next word.
        m_Mem.Write(REG_HDR_TX_STROBE, 1);
        m_Mem.Write(REG_HDR_TX_STROBE, 0);
    }
    return 0;
}

int IpmxFpgaHal::ReadHdrCpuData(ZQ::CSlice<unsigned int>& words)
{
    // Reading starts at word 3, so at most 61 words fit: the last one, i = 60, comes from word 63.
    if (words.Length() > HDR_BUFFER_WORDS - HDR_RX_FIRST_WORD) {
        m_Logger.error("%s() refused: %zu words from word %u on (the buffer holds %u)", __func__, words.Length(),
            HDR_RX_FIRST_WORD, HDR_BUFFER_WORDS);
        return -1;
    }
    IMemAdapter::Hold hold(m_Mem);
    for (unsigned i = 0; i < words.Length(); ++i) {
        m_Mem.Write(REG_HDR_RX_INDEX, i + HDR_RX_FIRST_WORD);
        words[i] = m_Mem.Read(REG_HDR_RX_DATA);
    }
    return 0;
}
