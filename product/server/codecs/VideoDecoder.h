#pragma once
// The interface through which the decoder controller drives the video
// decoder of each IP group of the receiver (group 1 JPEG XS on the FPGA
// core, group 2 AVC/HEVC on the codec unit).
//
// Setters store and mark as the encoders' do (VideoEncoder.h); CommitConfig
// applies the stored settings when a flag is raised: enabled it (re)starts
// decoding, disabled it stops the decoder. The controller asks only an
// enabled decoder for its status, in a record it filled with zeros first.
// The interface takes no lock.

#include "common/MediaTypes.h"
#include "zq/Uncopyable.h"

#include <cstdint>

class VideoDecoder : private ZQ::CUncopyable {
public:
    // The decoder's status as the controller publishes it; fields an
    // implementation does not fill keep the caller's value.
    struct Status_t {
        uint32_t width = 0;
        uint32_t height = 0;
        VideoScanType_e scanType = VIDEO_SCAN_TYPE_NONE;
        VideoFrameRate_e frameRate = VIDEO_FRAME_RATE_NONE;
        VideoChromaFormat_e chromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e colorDepth = VIDEO_COLOR_DEPTH_NONE;
        int32_t status = 0; // 1 running, 2 not running
        DisplayType_e outputFormat = DISPLAY_TYPE_NONE;
        VideoTimingStandard_e outputTimingStandard = VIDEO_TIMING_STANDARD_NONE;
        VideoChromaFormat_e outputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e outputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        // The output pair after the FPGA video path's conversion.
        VideoChromaFormat_e convertOutputChromaFormat = VIDEO_CHROMA_FORMAT_NONE;
        VideoColorDepth_e convertOutputColorDepth = VIDEO_COLOR_DEPTH_NONE;
        VideoCodec_e codec = VIDEO_CODEC_NONE;
        uint32_t inBitrate = 0;  // bit/s received
        uint32_t outBitrate = 0; // bit/s of the decoded, uncompressed video
    };

    virtual ~VideoDecoder() = default;

    virtual void Stop() = 0;
    virtual void SetState(bool enabled) = 0;
    virtual bool GetState() = 0;
    virtual void SetNativeChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetNativeColorDepth(VideoColorDepth_e depth) = 0;
    // 1 follows the stream, 2 takes the manual chroma format and depth.
    virtual void SetColorMode(VideoColorMode_e mode) = 0;
    virtual void SetChromaFormat(VideoChromaFormat_e chroma) = 0;
    virtual void SetColorDepth(VideoColorDepth_e depth) = 0;
    virtual void SetNativeFormat(DisplayType_e format) = 0;
    virtual void SetNativeTimingStd(VideoTimingStandard_e standard) = 0;
    // 1 outputs the stream's format, 2 the manual format.
    virtual void SetFormatMode(ModeAutoManual_e mode) = 0;
    virtual void SetManualFormat(DisplayType_e format) = 0;
    virtual void GetStatus(Status_t& status) = 0;
    virtual void CommitConfig() = 0;
    virtual void ResetDecoder() = 0;
};
