#pragma once
// One full set of the JPEG XS encoder's settings and their storing through
// the encoder's setters, as the encoder controller stores them.

#include "codecs/IpmxEncoder.h"

namespace CodecsTest {

struct IpmxEncoderSettings {
    VideoCodec_e codec;
    VideoColorMode_e colorMode;
    VideoChromaFormat_e inputChroma, manualChroma;
    VideoColorDepth_e inputDepth, manualDepth;
    ModeAutoManual_e formatMode;
    DisplayType_e inputFormat, manualFormat;
    VideoTimingStandard_e timingStd;
    VideoBitrateMode_e bitrateMode;
    VideoBpp_e bpp;
    int mbps;
    Colorimetry_e colorimetry;
};

inline void Apply(IpmxEncoder& encoder, const IpmxEncoderSettings& s)
{
    encoder.SetCodec(s.codec);
    encoder.SetColorMode(s.colorMode);
    encoder.SetInputChromaFormat(s.inputChroma);
    encoder.SetChromaFormat(s.manualChroma);
    encoder.SetInputColorDepth(s.inputDepth);
    encoder.SetColorDepth(s.manualDepth);
    encoder.SetFormatMode(s.formatMode);
    encoder.SetInputFormat(s.inputFormat);
    encoder.SetManualFormat(s.manualFormat);
    encoder.SetInputTimingStd(s.timingStd);
    encoder.SetBitrateMode(s.bitrateMode);
    encoder.SetBitsPerPixel(s.bpp);
    encoder.SetBitrate(s.mbps);
    encoder.SetInputColorimetery(s.colorimetry);
}

} // namespace CodecsTest
