#pragma once
// The interface through which the encoder controller drives every video
// encoder of the transmitter (JPEG XS on the FPGA core, AVC/HEVC on the
// codec unit).
//
// Setters store and mark: a setter keeps the value for the next commit and
// raises the changed flag only when the value differs from the stored one;
// it touches no hardware. CommitConfig applies the stored settings when a
// flag is raised and clears the flags. The interface takes no lock: callers
// do not call one encoder from two threads at once.

#include "common/MediaTypes.h"
#include "zq/Uncopyable.h"

#include <cstdint>
#include <string>

class VideoEncoder : private ZQ::CUncopyable {
public:
    // The encoder's status as the controller publishes it.
    struct Status_t {
        int32_t status = 0; // 1 running, 2 not running
        uint32_t inBitrate = 0;  // bit/s
        uint32_t outBitrate = 0; // bit/s
        DisplayType_e outputFormat = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e outputTimingStandard = VIDEO_TIMING_STANDARD_NONE;
        VideoChromaFormat_e outputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e outputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        std::string outputProfile;
        std::string outputLevel;
        std::string outputSublevel;
        uint32_t outputMeasuredClock = 0; // Hz
    };

    virtual ~VideoEncoder() = default;

    virtual void SetState(bool enabled) = 0;
    virtual void SetCodec(VideoCodec_e codec) = 0;
    virtual void SetInputChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetInputColorDepth(VideoColorDepth_e depth) = 0;
    // 1 follows the input, 2 takes the manual chroma format and depth.
    virtual void SetColorMode(VideoColorMode_e mode) = 0;
    virtual void SetChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetBitrateMode(VideoBitrateMode_e mode) = 0;
    virtual void SetBitsPerPixel(VideoBpp_e bpp) = 0;
    // Mbit/s.
    virtual void SetBitrate(int mbps) = 0;
    virtual void SetInputFormat(DisplayType_e format) = 0;
    virtual void SetInputTimingStd(VideoTimingStandard_e standard) = 0;
    virtual void SetInputColorimetery(Colorimetry_e colorimetry) = 0;
    // 1 encodes the input format, 2 the manual format.
    virtual void SetFormatMode(ModeAutoManual_e mode) = 0;
    virtual void SetManualFormat(DisplayType_e format) = 0;
    virtual void GetStatus(Status_t& status) = 0;
    virtual void CommitConfig() = 0;
};
