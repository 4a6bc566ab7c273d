/*
 * Computes pixel clocks and the ratio between two pixel rates in integer arithmetic, from the
 * clock, timing and frame-rate records of IpmxCommon. PixelRateRatio builds the two products and
 * leaves their reduction to ReduceRatio.
 */
#include "hal/PixelClock.h"

#include "common/IpmxCommon.h"

namespace Fpga {

uint32_t NominalPixelClock(DisplayType_e type, VideoTimingStandard_e standard)
{
    const IpmxCommon::VideoClockInfo_t c = IpmxCommon::GetVideoClockInfo(type, standard);
    if (c.denominator == 0 || c.divider == 0)
        return 0;
    // Dividing first keeps the product within 32 bits but drops the fraction: reference 297000000,
    // denominator 1001 and divider 2 give 296703, then 148351500.
    return (c.refClock / c.denominator) * 1000u / c.divider;
}

bool ReduceRatio(uint64_t a, uint64_t b, ClockRatio_t& ratio)
{
    const uint64_t g = IpmxCommon::GetGreatestCommonDivisor(a, b);
    if (g == 0)
        return false;
    ratio.m = static_cast<uint32_t>(a / g);
    ratio.n = static_cast<uint32_t>(b / g);
    return true;
}

bool PixelRateRatio(DisplayType_e input, DisplayType_e output, VideoTimingStandard_e inputStandard,
    VideoTimingStandard_e outputStandard, ClockRatio_t& ratio)
{
    unsigned inNum = 0, inDen = 0, outNum = 0, outDen = 0;
    IpmxCommon::GetTranslateFrameRateRatio(IpmxCommon::GetTranslateVideoInfo(input).frameRate, inNum, inDen);
    IpmxCommon::GetTranslateFrameRateRatio(IpmxCommon::GetTranslateVideoInfo(output).frameRate, outNum, outDen);
    const IpmxCommon::VideoTimingInfo_t in = IpmxCommon::GetVideoTimingInfo(input, inputStandard);
    const IpmxCommon::VideoTimingInfo_t out = IpmxCommon::GetVideoTimingInfo(output, outputStandard);
    // rate = num / den, so out / in = (outNum x inDen x totals) / (inNum x outDen x totals).
    const uint64_t a = uint64_t{outNum} * inDen * out.vTotal * out.hTotal;
    const uint64_t b = uint64_t{inNum} * outDen * in.vTotal * in.hTotal;
    // With equal totals, 60/1 in and 60000/1001 out give a : b = 60000 : 60060, reduced to m =
    // 1000, n = 1001.
    return ReduceRatio(a, b, ratio);
}

} // namespace Fpga
