#pragma once
// The FPGA's video processing block: output timing, output clock generator
// (M / N), test-pattern generator, main and thumbnail input selection,
// output channel selection and the generator reset.

#include "common/IpmxCommon.h"
#include "common/MediaTypes.h"

#include <cstdint>

class IMemAdapter;
namespace log4cpp { class Category; }

class VideoProcessFpgaHal {
public:
    enum GenerateClockMode_e : uint32_t {
        GENERATE_CLOCK_FOLLOW_INPUT = 0, // input clock x output / input pixel rate
        GENERATE_CLOCK_EQUAL_INPUT = 1,  // M = N = 1
        GENERATE_CLOCK_OUTPUT_FORMAT = 2, // output format's pixel clock against 200 MHz
    };
    // Test-pattern generator mode, written unchanged.
    enum VideoTpgMode_e : uint32_t {
        VIDEO_TPG_MODE_DEFAULT = 0,
    };
    enum VideoInputSelection_e : uint32_t {
        VIDEO_INPUT_SELECTION_HDMI_USBC = 0,
        VIDEO_INPUT_SELECTION_TEST_PATTERN = 2,
        VIDEO_INPUT_SELECTION_IPMX_GROUP1 = 3,
        VIDEO_INPUT_SELECTION_IPMX_GROUP2 = 4,
    };
    enum VideoOutputChannel_e : uint32_t {
        VIDEO_OUTPUT_CHANNEL_0 = 0,
        VIDEO_OUTPUT_CHANNEL_1 = 1,
    };
    // A 4-bit source of an output channel (the transmitter writes 1 when the
    // channel's format equals the input format, else 0).
    enum VideoOutputSelection_e : uint32_t {
        VIDEO_OUTPUT_SELECTION_SCALED = 0,
        VIDEO_OUTPUT_SELECTION_INPUT = 1,
    };

    explicit VideoProcessFpgaHal(IMemAdapter& mem);

    // The ten-word timing block of the processing output.
    void SetVideoParamRegister(const IpmxCommon::VideoTimingInfo_t& timing);
    // Programs the output clock generator: M, N, load strobe, mode.
    void SetClockGenerate(GenerateClockMode_e mode, DisplayType_e input, DisplayType_e output,
        VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard);
    void SetTpgMode(VideoTpgMode_e mode);
    void SetVideoInputSelection(VideoInputSelection_e selection);
    void SetVideoThumbnailInputSelection(VideoInputSelection_e selection);
    // Replaces one channel's 4-bit field (channel 0 bits 3-0, channel 1 bits
    // 7-4) in one locked read-modify-write; another channel writes the
    // register back unchanged. 0 done; -1 for a selection above 15, which
    // would reach the other channel's field (nothing written).
    int SetVideoOutputSelection(VideoOutputChannel_e channel, VideoOutputSelection_e selection);
    // Holds the generator in reset for 200 ms.
    void ResetVideoGenerator();

private:
    IMemAdapter& m_Mem;
    log4cpp::Category& m_Logger;
};
