#pragma once
// The configuration the AVC/HEVC encoder component gives its codec-unit
// encoder engine: the framework's generic encoder record plus the codec
// unit's expert settings (labels vcuencode...).

#include "codecs/VcuCodec.h"
#include "dlv/VideoEncoder.h"

#include <cstdint>

// 3: the codec unit's low-latency rate control (with sub-frame latency).
enum VcuRateCtrlMode_e : uint32_t {};
enum VcuGopCtrlMode_e : uint32_t {};
enum VcuGopGdrMode_e : uint32_t {};

struct VcuEncodeConfig_t : Dlv::VideoEncoder::VideoEncoderConfig_t {
    uint32_t logFreq = 0;           // output logging every n-th frame; 0 off
    bool logDetailedState = false;  // every section of a logged frame
    uint32_t logDelayTarget = 0;    // µs; 0 off
    uint32_t logDelayTolerance = 0; // µs
    VcuLatencyMode_e latencyMode = VcuLatencyMode_e(3);
    bool expertModeState = false;
    VcuRateCtrlMode_e rateCtrlMode = VcuRateCtrlMode_e(3);
    int32_t sliceQP = -1;
    uint32_t initialDelayMs = 500;
    uint32_t cpbSizeMs = 1000;
    uint32_t sceneChangeResilience = 1;
    uint32_t maxPictureSizeKb = 1500;
    VcuGopCtrlMode_e gopCtrlMode = VcuGopCtrlMode_e(1);
    uint32_t gopSize = 120;
    uint32_t numBFrames = 0;
    int32_t freqIDR = 120;
    VcuGopGdrMode_e gopGdrMode = VcuGopGdrMode_e(2);
    uint32_t freqRp = 120;
    uint32_t avcProfile = 0;
    uint32_t hevcProfile = 0;
    uint32_t avcLevel = 0;
    uint32_t hevcLevel = 0;
    uint32_t hevcTier = 2;
    uint32_t avcEntropyMode = 1;
    uint32_t numSlices = 8;
    uint32_t codecUnitQpMode = 1;
    bool loopFilterState = true;
    bool prefetchState = true;

    VcuEncodeConfig_t() = default;
    VcuEncodeConfig_t(const VcuEncodeConfig_t&) = default;
    VcuEncodeConfig_t& operator=(const VcuEncodeConfig_t&) = default;
    ~VcuEncodeConfig_t() override = default;
};

// The codec library's values of the setting enumerations.
uint32_t ConvertGopCtrlMode(VcuGopCtrlMode_e mode);
uint32_t ConvertRateCtrlMode(VcuRateCtrlMode_e mode);
uint32_t ConvertGdrMode(VcuGopGdrMode_e mode);
