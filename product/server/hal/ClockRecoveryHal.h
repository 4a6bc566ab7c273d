#pragma once
// Receiver-side recovery of the pixel clock of the video decoded from an
// IPMX stream: the receive clock ratio between input and output formats,
// the output buffer's frequency-adjust measure, and the JPEG XS video clock
// (through VideoInputFpgaHal) steered from the sender's RTCP video clock
// towards the target in limited steps.

#include "common/MediaTypes.h"

#include <cstdint>

class IMemAdapter;
class VideoInputFpgaHal;
namespace log4cpp { class Category; }

struct ClockRecoveryConfig_t {
    uint32_t adjustValue;     // largest step of the applied clock, before scaling by format
    uint32_t bufferStepValue; // clock change per unit of frequency adjust
    uint32_t maxDiff;         // largest accepted RTCP clock - nominal clock
};

struct ClockRecoveryStatus_t {
    uint32_t lastClock;   // last applied clock
    uint32_t rtcpClock;   // the RTCP video clock passed in
    uint32_t bufferLevel; // bits 31-16 of the output buffer measure
};

class ClockRecoveryHal {
public:
    static constexpr int32_t FREQ_ADJUST_LIMIT = 200;
    static constexpr ClockRecoveryConfig_t FORMAT_CHANGE_TUNING{30, 30, 6291456};

    ClockRecoveryHal(IMemAdapter& mem, VideoInputFpgaHal& videoInput);

    // Frequency adjust = upper half of a second reading minus lower half of
    // a first one; kept within +-200, its unlimited magnitude returned.
    unsigned UpdateFreqAdjustValue();
    // True when the receive channel's activity count is above 10.
    bool CheckInputValid(unsigned channel);
    // M / N = output pixel rate / input pixel rate; kept when both rates are 0.
    void SetRcvClockRatio(DisplayType_e input, DisplayType_e output, VideoTimingStandard_e inputStandard,
        VideoTimingStandard_e outputStandard);
    // Holds the video output in reset for 200 ms.
    void ResetVideoOutput();
    // The step limit of a format: the value for types above 52, halved for
    // 40 to 52, a third for 16 to 39, a quarter below 16.
    unsigned GetClockAdjustValue(DisplayType_e output, unsigned value);
    // Nearest whole number to the larger over the smaller (.5 up); 0 when
    // either is 0.
    unsigned GetClockScaleFactor(unsigned a, unsigned b);

    // A format change: ratio, then the clock applied at once (and the output
    // reset when the output format or the state changed, or the state is 2).
    ClockRecoveryStatus_t ConfigClockByVideoFormat(unsigned unused, DisplayType_e input, DisplayType_e output,
        VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard, unsigned rtcpClock,
        Enable_e seamless);
    // One step of the recovery (see the class comment); first = a format
    // change, applied without the step limit.
    ClockRecoveryStatus_t CheckUpdateVideoInput(bool first, ClockRecoveryConfig_t tuning, bool reset,
        VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard, unsigned rtcpClock,
        Enable_e seamless);

private:
    void ApplyClock(uint32_t clock);

    log4cpp::Category& m_Logger;
    IMemAdapter& m_Mem;
    VideoInputFpgaHal& m_VideoInput;
    int32_t m_FreqAdjustValue = 0;
    uint32_t m_LastClockFreq = 0;
    int32_t m_FreqDifference = 0;
    DisplayType_e m_InputFormat = DISPLAY_TYPE_NONE;
    DisplayType_e m_OutputFormat = DISPLAY_TYPE_NONE;
    Enable_e m_SeamlessState = ENABLE_NONE;
    uint32_t m_RatioM = 1;
    uint32_t m_RatioN = 1;
};
