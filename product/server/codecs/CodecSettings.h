#pragma once
// What every codec front shares: the store-and-mark rule of its setters and
// the choice of its output format and colour from the source (input or
// native) values, the auto/manual modes and the manual values.

#include "codecs/VideoDecoder.h"
#include "codecs/VideoEncoder.h"
#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"

// Stores value and ORs into changed whether it differs from the stored one.
template <typename T>
void SetAndMark(bool& changed, T& stored, const T& value)
{
    changed |= !(stored == value);
    stored = value;
}

// The format and colour settings of a codec; all 0 (not set) at first.
struct CodecFormat_t {
    DisplayType_e sourceFormat = DISPLAY_TYPE_NONE; // the encoder's input, the decoder's native stream
    VideoTimingStandard_e sourceTimingStd = VIDEO_TIMING_STANDARD_NONE;
    VideoChromaFormat_e sourceChroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e sourceDepth = VIDEO_COLOR_DEPTH_NONE;
    ModeAutoManual_e formatMode = MODE_NONE;
    DisplayType_e manualFormat = DISPLAY_TYPE_NONE;
    VideoColorMode_e colorMode = VIDEO_COLOR_MODE_NONE;
    VideoChromaFormat_e manualChroma = VIDEO_CHROMA_FORMAT_NONE;
    VideoColorDepth_e manualDepth = VIDEO_COLOR_DEPTH_NONE;

    DisplayType_e OutputFormat() const;
    VideoTimingStandard_e OutputTimingStd() const;
    VideoChromaFormat_e OutputChroma() const;
    VideoColorDepth_e OutputDepth() const;

    // The timing of the source format and standard, its pixel-format word
    // holding the chroma code and bits per component that the FPGA video
    // path carries of the source chroma format and depth (decoders).
    IpmxCommon::VideoTimingInfo_t SourceVideoTiming() const;

    // The output format, timing standard, chroma format and colour depth.
    void FillOutput(VideoEncoder::Status_t& status) const;
    // The same, and the output pair chosen from what the FPGA video path
    // carries of the native chroma format and depth.
    void FillOutput(VideoDecoder::Status_t& status) const;
};
