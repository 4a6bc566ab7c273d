#pragma once
// Pixel clocks of the display types, as the FPGA clock generators use them.

#include "common/MediaTypes.h"

#include <cstdint>

namespace Fpga {

// The nominal pixel clock in Hz of a format and timing standard from its
// clock record: (reference / denominator) x 1000 / divider, each step an
// unsigned 32-bit operation; 0 when a divisor is 0.
uint32_t NominalPixelClock(DisplayType_e type, VideoTimingStandard_e standard);

// M / N = output pixel rate / input pixel rate, reduced by the greatest
// common divisor; each pixel rate is frame rate x horizontal total x
// vertical total.
struct ClockRatio_t {
    uint32_t m;
    uint32_t n;
};

// The reduced ratio a / b (each part kept to its low 32 bits); false and
// the ratio untouched when the greatest common divisor is 0 (a = b = 0).
bool ReduceRatio(uint64_t a, uint64_t b, ClockRatio_t& ratio);

// The ratio of the output format's pixel rate to the input format's; false
// and the ratio untouched when both rates are 0 (no frame rate).
bool PixelRateRatio(DisplayType_e input, DisplayType_e output, VideoTimingStandard_e inputStandard,
    VideoTimingStandard_e outputStandard, ClockRatio_t& ratio);

} // namespace Fpga
