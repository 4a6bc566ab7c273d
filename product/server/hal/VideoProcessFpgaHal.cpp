/*
 * Turns enumerated choices and timings into register writes through one IMemAdapter. The object
 * remembers no setting: the registers hold the state, and the one value read back here is the
 * output selection, whose two channels share a word. The clock programming and that
 * read-modify-write each run under an IMemAdapter::Hold so that their steps stay together, while
 * the plain selections are single writes.
 */
#include "hal/VideoProcessFpgaHal.h"

#include "hal/IMemAdapter.h"
#include "hal/PixelClock.h"
#include "hal/TimingBlock.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

namespace {
constexpr unsigned REG_TPG_MODE = 0x9a00c;
constexpr unsigned REG_OUTPUT_SELECTION = 0x9a010;
constexpr unsigned REG_INPUT_SELECTION = 0x9a014;
constexpr unsigned REG_GENERATOR_RESET = 0x9a018;
constexpr unsigned REG_THUMBNAIL_SELECTION = 0x9a01c;
constexpr unsigned REG_CLOCK_M = 0x9a030;
constexpr unsigned REG_CLOCK_N = 0x9a034;
constexpr unsigned REG_CLOCK_LOAD = 0x9a038;
constexpr unsigned REG_CLOCK_MODE = 0x9a03c;
constexpr unsigned REG_OUTPUT_TIMING_BLOCK = 0x9a050;
constexpr uint32_t REFERENCE_CLOCK_HZ = 200000000;
constexpr unsigned MAX_SELECTION = 0xf;
} // namespace

VideoProcessFpgaHal::VideoProcessFpgaHal(IMemAdapter& mem)
    : m_Mem(mem), m_Logger(log4cpp::Category::getInstance("quorlin.VideoProcessFpgaHal"))
{
}

void VideoProcessFpgaHal::SetVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing)
{
    Fpga::WriteTimingBlock(m_Mem, REG_OUTPUT_TIMING_BLOCK, timing);
}

void VideoProcessFpgaHal::SetClockGenerate(GenerateClockMode_e mode, DisplayType_e input, DisplayType_e output,
    VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard)
{
    m_Logger.debug("mode = %u videoInputFormat = %u videoOutputFormat = %u videoInputTimingStd = %u "
                   "videoOutputTimingStd = %u",
        mode, input, output, inputStandard, outputStandard);
    Fpga::ClockRatio_t ratio{0, 0};
    switch (mode) {
    case GENERATE_CLOCK_OUTPUT_FORMAT:
        // The ratio is taken over the 200 MHz reference and is not reduced here: a nominal clock
        // of 148500000 Hz gives M = 148500000 and N = 200000000.
        ratio = {Fpga::NominalPixelClock(output, outputStandard), REFERENCE_CLOCK_HZ};
        break;
    case GENERATE_CLOCK_EQUAL_INPUT:
        ratio = {1, 1};
        break;
    default:
        Fpga::PixelRateRatio(input, output, inputStandard, outputStandard, ratio);
        break;
    }
    m_Logger.debug("clockGenM = %u clockGenN = %u", ratio.m, ratio.n);
    // Taken only once the ratio is known, so the calculation and the logging do not lengthen the
    // hold.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_CLOCK_M, ratio.m);
    m_Mem.Write(REG_CLOCK_N, ratio.n);
    // The strobe follows M and N so that the pulse finds both new values in place; it returns to 0
    // so that the next call can raise it again.
    m_Mem.Write(REG_CLOCK_LOAD, 1);
    m_Mem.Write(REG_CLOCK_LOAD, 0);
    m_Mem.Write(REG_CLOCK_MODE, mode);
}

void VideoProcessFpgaHal::SetTpgMode(VideoTpgMode_e mode)
{
    m_Mem.Write(REG_TPG_MODE, mode);
}

void VideoProcessFpgaHal::SetVideoInputSelection(VideoInputSelection_e selection)
{
    m_Mem.Write(REG_INPUT_SELECTION, selection);
}

void VideoProcessFpgaHal::SetVideoThumbnailInputSelection(VideoInputSelection_e selection)
{
    m_Mem.Write(REG_THUMBNAIL_SELECTION, selection);
}

int VideoProcessFpgaHal::SetVideoOutputSelection(VideoOutputChannel_e channel, VideoOutputSelection_e selection)
{
    if (selection > MAX_SELECTION) {
        m_Logger.error("%s() refused: selection %u of channel %u does not fit 4 bits", __func__, selection, channel);
        return -1;
    }
    IMemAdapter::Hold hold(m_Mem);
    unsigned value = m_Mem.Read(REG_OUTPUT_SELECTION);
    // The channel's own nibble is cleared before the OR, since old bits would otherwise remain:
    // 0x21 with selection 1 on channel 1 becomes 0x01, then 0x11.
    if (channel == VIDEO_OUTPUT_CHANNEL_0)
        value = (value & ~0xfu) | selection;
    else if (channel == VIDEO_OUTPUT_CHANNEL_1)
        value = (value & ~0xf0u) | selection << 4;
    m_Mem.Write(REG_OUTPUT_SELECTION, value);
    return 0;
}

void VideoProcessFpgaHal::ResetVideoGenerator()
{
    m_Mem.Write(REG_GENERATOR_RESET, 1);
    // Held shorter when the server stops meanwhile: the next start resets again.
    ZQ::CThread::SleepUnlessStopped(200);
    // Written also when the sleep ends early, so a stopping server does not leave the generator in
    // reset.
    m_Mem.Write(REG_GENERATOR_RESET, 0);
}
