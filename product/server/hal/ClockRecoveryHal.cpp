/*
 * Derives the clock for recovered video and hands it to VideoInputFpgaHal together with a divider.
 * ConfigClockByVideoFormat handles a format change: it stores the formats, loads the M / N ratio,
 * then runs CheckUpdateVideoInput with first set. Later CheckUpdateVideoInput calls reuse those
 * formats, the ratio, the last clock and the last accepted RTCP difference, so a format change has
 * to come before them. UpdateFreqAdjustValue refreshes the buffer correction that these later
 * calls add.
 */
#include "hal/ClockRecoveryHal.h"

#include "hal/IMemAdapter.h"
#include "hal/PixelClock.h"
#include "hal/VideoInputFpgaHal.h"
#include "zq/Thread.h"

#include <log4cpp/Category.hh>

#include <cstdlib>

namespace {
constexpr unsigned REG_RATIO_N = 0x91a40;
constexpr unsigned REG_RATIO_M = 0x91a44;
constexpr unsigned REG_RATIO_LOAD = 0x91a48;
constexpr unsigned REG_RATIO_UNITY = 0x91a4c;
constexpr unsigned REG_RX_CHANNEL_INDEX = 0x92090;
constexpr unsigned REG_RX_ACTIVITY = 0x92094;
constexpr unsigned REG_BUFFER_MEASURE = 0x9a0c8;
constexpr unsigned REG_VIDEO_OUTPUT_RESET = 0x9a018;
constexpr unsigned ACTIVITY_THRESHOLD = 10;
constexpr uint32_t REFERENCE_CLOCK_HZ = 200000000;
constexpr uint32_t DIVIDER_BASE_CLOCK_HZ = 148500000;
// Differences above 600 parts per million of the nominal clock are applied at once.
constexpr uint32_t BIG_DIFF_PER_10000 = 6;
} // namespace

ClockRecoveryHal::ClockRecoveryHal(IMemAdapter& mem, VideoInputFpgaHal& videoInput)
    : m_Logger(log4cpp::Category::getInstance("quorlin.clockrecoveryfpgahal")), m_Mem(mem), m_VideoInput(videoInput)
{
}

unsigned ClockRecoveryHal::UpdateFreqAdjustValue()
{
    uint32_t first, second;
    {
        IMemAdapter::Hold hold(m_Mem);
        first = m_Mem.Read(REG_BUFFER_MEASURE);
        second = m_Mem.Read(REG_BUFFER_MEASURE);
    }
    // With 1000 in the upper half of the second reading and 700 in the lower half of the first,
    // 200 is stored and 300 returned, so the caller still sees the full size of the deviation.
    const int32_t adjust = static_cast<int32_t>(second >> 16) - static_cast<int32_t>(first & 0xffff);
    m_FreqAdjustValue = adjust > FREQ_ADJUST_LIMIT ? FREQ_ADJUST_LIMIT
        : adjust < -FREQ_ADJUST_LIMIT             ? -FREQ_ADJUST_LIMIT
                                                  : adjust;
    return static_cast<unsigned>(std::abs(adjust));
}

bool ClockRecoveryHal::CheckInputValid(unsigned channel)
{
    // The hold spans both accesses: another index written between them would make the count that
    // of a different channel.
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_RX_CHANNEL_INDEX, channel);
    return m_Mem.Read(REG_RX_ACTIVITY) > ACTIVITY_THRESHOLD;
}

void ClockRecoveryHal::SetRcvClockRatio(DisplayType_e input, DisplayType_e output,
    VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard)
{
    // Starts from the present ratio, so whatever PixelRateRatio leaves untouched stays in force.
    Fpga::ClockRatio_t ratio{m_RatioM, m_RatioN};
    Fpga::PixelRateRatio(input, output, inputStandard, outputStandard, ratio);
    m_RatioM = ratio.m;
    m_RatioN = ratio.n;
    m_Logger.debug("%s() inputFormat:%u outputFormat:%u ratioM:%u ratioN:%u", __func__, input, output, m_RatioM,
        m_RatioN);
    IMemAdapter::Hold hold(m_Mem);
    m_Mem.Write(REG_RATIO_N, m_RatioN);
    m_Mem.Write(REG_RATIO_M, m_RatioM);
    // Pulsed after N and M are written, so that the load finds the new pair complete.
    m_Mem.Write(REG_RATIO_LOAD, 1);
    m_Mem.Write(REG_RATIO_LOAD, 0);
    m_Mem.Write(REG_RATIO_UNITY, m_RatioM == m_RatioN ? 1 : 0);
}

void ClockRecoveryHal::ResetVideoOutput()
{
    m_Mem.Write(REG_VIDEO_OUTPUT_RESET, 1);
    // Held shorter when the server stops meanwhile: the next start resets again.
    ZQ::CThread::SleepUnlessStopped(200);
    m_Mem.Write(REG_VIDEO_OUTPUT_RESET, 0);
}

unsigned ClockRecoveryHal::GetClockAdjustValue(DisplayType_e output, unsigned value)
{
    if (output > 52)
        return value;
    if (output >= 40)
        return value >> 1;
    if (output >= 16)
        return value / 3;
    return value >> 2;
}

unsigned ClockRecoveryHal::GetClockScaleFactor(unsigned a, unsigned b)
{
    if (a == 0 || b == 0)
        return 0;
    const uint64_t larger = a > b ? a : b;
    const uint64_t smaller = a > b ? b : a;
    // Adding half the smaller value before dividing rounds to nearest: 148500000 and 59400000 have
    // the quotient 2.5 and give 3. The doubled values need the 64-bit operands.
    return static_cast<unsigned>((2 * larger + smaller) / (2 * smaller));
}

ClockRecoveryStatus_t ClockRecoveryHal::ConfigClockByVideoFormat(unsigned, DisplayType_e input,
    DisplayType_e output, VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard,
    unsigned rtcpClock, Enable_e seamless)
{
    // Worked out before the members below are overwritten; afterwards a change of output format or
    // seamless state could no longer be seen.
    const bool reset = output != m_OutputFormat || seamless != m_SeamlessState || seamless == ENABLE_OFF;
    m_InputFormat = input;
    m_OutputFormat = output;
    m_SeamlessState = seamless;
    SetRcvClockRatio(input, output, inputStandard, outputStandard);
    return CheckUpdateVideoInput(true, FORMAT_CHANGE_TUNING, reset, inputStandard, outputStandard, rtcpClock,
        seamless);
}

void ClockRecoveryHal::ApplyClock(uint32_t clock)
{
    if (clock == 0) {
        m_VideoInput.SetJpegVideoClock(0, REFERENCE_CLOCK_HZ, 0);
        return;
    }
    // The clock is passed multiplied by its divider: 74250000 gets divider 2 and goes out as
    // 148500000.
    const unsigned divider = GetClockScaleFactor(DIVIDER_BASE_CLOCK_HZ, clock);
    m_VideoInput.SetJpegVideoClock(divider * clock, REFERENCE_CLOCK_HZ, divider);
}

ClockRecoveryStatus_t ClockRecoveryHal::CheckUpdateVideoInput(bool first, ClockRecoveryConfig_t tuning, bool reset,
    VideoTimingStandard_e inputStandard, VideoTimingStandard_e outputStandard, unsigned rtcpClock, Enable_e seamless)
{
    const uint32_t nominal = Fpga::NominalPixelClock(m_InputFormat, inputStandard);
    // An adjustValue of 30 allows a step of 7 for output types below 16, 10 for 16 to 39 and 15
    // for 40 to 52.
    const uint32_t adjust = GetClockAdjustValue(m_OutputFormat, tuning.adjustValue);
    // Added in unsigned 32-bit arithmetic: a negative correction subtracts.
    const uint32_t bufferCorrection =
        first ? 0 : static_cast<uint32_t>(static_cast<int64_t>(m_FreqAdjustValue) * tuning.bufferStepValue);

    // Target: the RTCP clock when it is close enough to the nominal one,
    // else the nominal clock with the last accepted difference.
    uint32_t target;
    // Without an RTCP clock the remembered difference is dropped too, so a later out-of-range
    // clock falls back to the plain nominal one.
    if (rtcpClock == 0) {
        target = nominal + bufferCorrection;
        m_FreqDifference = 0;
    } else {
        // With nominal 148500000 and maxDiff 6291456, an RTCP clock of 148501000 is accepted and
        // 1000 remembered. If 200000000 follows, it is refused and the target stays at 148501000
        // plus the buffer correction.
        const int64_t difference = static_cast<int64_t>(rtcpClock) - nominal;
        if (std::llabs(difference) <= static_cast<int64_t>(tuning.maxDiff)) {
            target = rtcpClock + bufferCorrection;
            m_FreqDifference = static_cast<int32_t>(difference);
        } else {
            target = nominal + static_cast<uint32_t>(m_FreqDifference) + bufferCorrection;
        }
    }
    // Multiplied in 64 bits because target times M can exceed 32. An N of 0 gives 0, which
    // ApplyClock passes on with a divider of 0.
    const uint64_t scaled = m_RatioN ? uint64_t{target} * m_RatioM / m_RatioN : 0;

    uint64_t applied;
    if (seamless == ENABLE_ON) {
        // With seamless on, the recovered target is still computed and its difference remembered,
        // but the output runs at its format's nominal clock.
        applied = Fpga::NominalPixelClock(m_OutputFormat, outputStandard);
    } else if (first && (reset || seamless == ENABLE_OFF)) {
        applied = scaled;
    } else {
        const int64_t last = m_LastClockFreq;
        const uint64_t distance = static_cast<uint64_t>(std::llabs(last - static_cast<int64_t>(scaled)));
        // For a nominal clock of 148500000 the threshold is 6 x 14850 = 89100.
        if (distance > BIG_DIFF_PER_10000 * (nominal / 10000)) {
            m_Logger.debug("%s() Error state - big clock diff. rcvClockFreq:%u rtcpVideoClock:%u freqDifference:%d "
                           "freqAdjustValue:%d adjustClock:%u adjustClockLimited:%u m_LastClockFreq:%u",
                __func__, nominal, rtcpClock, m_FreqDifference, m_FreqAdjustValue, static_cast<uint32_t>(scaled),
                static_cast<uint32_t>(scaled), m_LastClockFreq);
            applied = scaled;
        } else if (distance > adjust) {
            // From 148500000 towards 148500100 with a step of 7 this gives 148500007. The
            // subtraction cannot pass below 0, as the last clock here exceeds the target by more
            // than the step.
            applied = scaled > m_LastClockFreq ? uint64_t{m_LastClockFreq} + adjust : m_LastClockFreq - adjust;
        } else {
            applied = scaled;
        }
    }

    const uint32_t clock = static_cast<uint32_t>(applied);
    if (first || clock != m_LastClockFreq) {
        ApplyClock(clock);
        m_LastClockFreq = clock;
    }
    if (first) {
        m_Logger.debug("%s() rcvClockFreq:%u rtcpVideoClock:%u freqDifference:%d freqAdjustValue:%d adjustClock:%u "
                       "adjustClockLimited:%u",
            __func__, nominal, rtcpClock, m_FreqDifference, m_FreqAdjustValue, static_cast<uint32_t>(scaled), clock);
        if (reset || seamless == ENABLE_OFF)
            ResetVideoOutput();
    }
    return {m_LastClockFreq, rtcpClock, m_Mem.Read(REG_BUFFER_MEASURE) >> 16};
}
