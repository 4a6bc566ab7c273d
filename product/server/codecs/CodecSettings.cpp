/*
 * Derives a codec's output format, timing standard and colour from its source values, modes and
 * manual values. Nothing is cached: each call computes from the current fields, so the caller must
 * keep them from changing meanwhile. The FillOutput overloads use the same four getters, which
 * keeps a status in line with them.
 */
#include "codecs/CodecSettings.h"

#include "common/CommonInterface.h"

DisplayType_e CodecFormat_t::OutputFormat() const
{
    return CommonInterface::GetOutputFormat(sourceFormat, formatMode, manualFormat);
}

VideoTimingStandard_e CodecFormat_t::OutputTimingStd() const
{
    return CommonInterface::GetOutputVideoTimingStd(sourceTimingStd, formatMode);
}

VideoChromaFormat_e CodecFormat_t::OutputChroma() const
{
    return CommonInterface::GetOutputChromaFormat(sourceChroma, colorMode, manualChroma);
}

VideoColorDepth_e CodecFormat_t::OutputDepth() const
{
    return CommonInterface::GetOutputColorDepth(sourceDepth, colorMode, manualDepth);
}

IpmxCommon::VideoTimingInfo_t CodecFormat_t::SourceVideoTiming() const
{
    IpmxCommon::VideoTimingInfo_t timing = IpmxCommon::GetVideoTimingInfo(sourceFormat, sourceTimingStd);
    // Filled in by the translation call below, which takes them by reference.
    VideoChromaFormat_e chroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e depth = VIDEO_COLOR_DEPTH_NONE;
    CommonInterface::GetTranslateInputVideoChromaFormat(sourceChroma, sourceDepth, chroma, depth);
    // The shift binds tighter than the OR, so depth sits above the low four bits: chroma code 2
    // with depth 10 gives 2 | 160 = 162.
    timing.pixelFormat =
        IpmxCommon::GetTranslateChromaFormatValue(chroma) | IpmxCommon::GetTranslateColorDepth(depth) << 4;
    return timing;
}

void CodecFormat_t::FillOutput(VideoEncoder::Status_t& status) const
{
    status.outputFormat = OutputFormat();
    status.outputTimingStandard = OutputTimingStd();
    status.outputChromaFormat = OutputChroma();
    status.outputColorDepth = OutputDepth();
}

void CodecFormat_t::FillOutput(VideoDecoder::Status_t& status) const
{
    status.outputFormat = OutputFormat();
    status.outputTimingStandard = OutputTimingStd();
    status.outputChromaFormat = OutputChroma();
    status.outputColorDepth = OutputDepth();
    VideoChromaFormat_e carriedChroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e carriedDepth = VIDEO_COLOR_DEPTH_NONE;
    CommonInterface::GetTranslateInputVideoChromaFormat(sourceChroma, sourceDepth, carriedChroma, carriedDepth);
    // Same choice as OutputChroma, but starting from the translated chroma instead of the native
    // one.
    status.convertOutputChromaFormat = CommonInterface::GetOutputChromaFormat(carriedChroma, colorMode, manualChroma);
    status.convertOutputColorDepth = CommonInterface::GetOutputColorDepth(carriedDepth, colorMode, manualDepth);
}
