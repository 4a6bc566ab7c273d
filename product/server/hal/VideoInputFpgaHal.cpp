/*
 * Sets up the FPGA's video input and the JPEG XS video clock by register writes through the memory
 * adapter. Sequences of several accesses run under a hold, while the input configuration is one
 * plain write.
 */
#include "hal/VideoInputFpgaHal.h"

#include "hal/IMemAdapter.h"
#include "hal/TimingBlock.h"

#include <log4cpp/Category.hh>

namespace {
constexpr unsigned REG_INPUT_CFG = 0x9002c;
constexpr unsigned REG_CLOCK_CFG = 0x90030;
constexpr unsigned REG_INPUT_TIMING_BLOCK = 0x90150;
constexpr unsigned REG_JPEG_CLOCK = 0x91a30;
constexpr unsigned REG_JPEG_CLOCK_REFERENCE = 0x91a34;
constexpr unsigned REG_JPEG_CLOCK_DIVIDER = 0x91a38;
constexpr unsigned CLOCK_CFG_FIELD = 0xff0;
constexpr unsigned CLOCK_LOAD = 1;
} // namespace

VideoInputFpgaHal::VideoInputFpgaHal(IMemAdapter& mem)
    : m_Logger(log4cpp::Category::getInstance("quorlin.videoInputFpgaHal")), m_Mem(mem)
{
}

void VideoInputFpgaHal::SetVideoInputRegister(VideoCfg_e cfg)
{
    m_Mem.Write(REG_INPUT_CFG, cfg);
}

void VideoInputFpgaHal::SetVideoPictureRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    Fpga::WriteTimingBlock(m_Mem, REG_INPUT_TIMING_BLOCK, timing);
}

void VideoInputFpgaHal::SetVideoClockCfg(unsigned value)
{
    IMemAdapter::Hold hold(m_Mem);
    const unsigned old = m_Mem.Read(REG_CLOCK_CFG);
    // The field is cleared before the new bits go in. With old 0x12345 and value 0x1ab, the result
    // is 0x12ab5.
    m_Mem.Write(REG_CLOCK_CFG, (old & ~CLOCK_CFG_FIELD) | (value & 0xff) << 4);
}

void VideoInputFpgaHal::SetJpegVideoClock(unsigned clock, unsigned reference, unsigned divider)
{
    const unsigned field = (divider & 0xff) << 4;
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_JPEG_CLOCK, clock);
    m_Mem.Write(REG_JPEG_CLOCK_REFERENCE, reference);
    // The load bit is raised after clock and reference are written, then dropped with the divider
    // unchanged: divider 0x10 writes 0x101, then 0x100.
    m_Mem.Write(REG_JPEG_CLOCK_DIVIDER, field | CLOCK_LOAD);
    m_Mem.Write(REG_JPEG_CLOCK_DIVIDER, field);
}
