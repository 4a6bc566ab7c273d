/*
 * Translates between a video format and its mode id, and from a mode id to its detailed timing,
 * using one constant table. Both lookups scan that table from the start and share no mutable
 * state, so they need no set-up and can run in any order. A caller usually turns size, rate and
 * scan type into an id first and then asks for the timing of that id.
 */
#include "xilinx/xvidc.h"

#include <cstddef>

namespace {

// One row of the table. Each total is the sum of the four numbers before it: for 1920x1080 at 60
// progressive, 1920 + 88 + 44 + 148 = 2200 and 1080 + 4 + 5 + 36 = 1125. In interlaced rows both
// fields share the active height: 540 + 2 + 5 + 15 = 562 and 540 + 2 + 5 + 16 = 563, together 1125
// lines.
struct Mode {
    XVidC_VideoMode id;
    // For interlaced modes this counts fields per second, not full frames.
    u32 frameRate;
    bool interlaced;
    XVidC_VideoTiming timing;
};

// CTA-861 timings. Horizontal: active, front porch, sync, back porch, total,
// polarity; vertical: active, front porch, sync, back porch, total of field
// 0, the same of field 1 (interlaced only), polarity.
const Mode kModes[] = {
    {XVIDC_VM_640x480_60_P, 60, false, {640, 16, 96, 48, 800, 0, 480, 10, 2, 33, 525, 0, 0, 0, 0, 0}},
    {XVIDC_VM_720x480_60_P, 60, false, {720, 16, 62, 60, 858, 0, 480, 9, 6, 30, 525, 0, 0, 0, 0, 0}},
    {XVIDC_VM_720x576_50_P, 50, false, {720, 12, 64, 68, 864, 0, 576, 5, 5, 39, 625, 0, 0, 0, 0, 0}},
    {XVIDC_VM_1280x720_24_P, 24, false, {1280, 1760, 40, 220, 3300, 1, 720, 5, 5, 20, 750, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1280x720_25_P, 25, false, {1280, 2420, 40, 220, 3960, 1, 720, 5, 5, 20, 750, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1280x720_30_P, 30, false, {1280, 1760, 40, 220, 3300, 1, 720, 5, 5, 20, 750, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1280x720_50_P, 50, false, {1280, 440, 40, 220, 1980, 1, 720, 5, 5, 20, 750, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1280x720_60_P, 60, false, {1280, 110, 40, 220, 1650, 1, 720, 5, 5, 20, 750, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_24_P, 24, false, {1920, 638, 44, 148, 2750, 1, 1080, 4, 5, 36, 1125, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_25_P, 25, false, {1920, 528, 44, 148, 2640, 1, 1080, 4, 5, 36, 1125, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_30_P, 30, false, {1920, 88, 44, 148, 2200, 1, 1080, 4, 5, 36, 1125, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_50_P, 50, false, {1920, 528, 44, 148, 2640, 1, 1080, 4, 5, 36, 1125, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_60_P, 60, false, {1920, 88, 44, 148, 2200, 1, 1080, 4, 5, 36, 1125, 0, 0, 0, 0, 1}},
    {XVIDC_VM_1920x1080_50_I, 50, true, {1920, 528, 44, 148, 2640, 1, 540, 2, 5, 15, 562, 2, 5, 16, 563, 1}},
    {XVIDC_VM_1920x1080_60_I, 60, true, {1920, 88, 44, 148, 2200, 1, 540, 2, 5, 15, 562, 2, 5, 16, 563, 1}},
    {XVIDC_VM_3840x2160_24_P, 24, false, {3840, 1276, 88, 296, 5500, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_3840x2160_25_P, 25, false, {3840, 1056, 88, 296, 5280, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_3840x2160_30_P, 30, false, {3840, 176, 88, 296, 4400, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_3840x2160_50_P, 50, false, {3840, 1056, 88, 296, 5280, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_3840x2160_60_P, 60, false, {3840, 176, 88, 296, 4400, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_4096x2160_24_P, 24, false, {4096, 1020, 88, 296, 5500, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_4096x2160_25_P, 25, false, {4096, 968, 88, 128, 5280, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_4096x2160_30_P, 30, false, {4096, 88, 88, 128, 4400, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_4096x2160_50_P, 50, false, {4096, 968, 88, 128, 5280, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
    {XVIDC_VM_4096x2160_60_P, 60, false, {4096, 88, 88, 128, 4400, 1, 2160, 8, 10, 72, 2250, 0, 0, 0, 0, 1}},
};

// The array takes its length from its rows, so a forgotten row would otherwise compile. Only the
// number is checked, not the order or that ids are unique.
static_assert(sizeof(kModes) / sizeof(kModes[0]) == XVIDC_VM_NUM_SUPPORTED, "one table entry per mode");

} // namespace

extern "C" {

XVidC_VideoMode XVidC_GetVideoModeId(u32 Width, u32 Height, u32 FrameRate, u8 IsInterlaced)
{
    for (const Mode& m : kModes) {
        // Interlaced rows store the lines of one field, while callers pass the height of the full
        // frame: 2 * 540 matches a Height of 1080.
        const u32 frameHeight = m.interlaced ? 2u * m.timing.VActive : m.timing.VActive;
        // Every value must match exactly, so a rate of 59 does not find a 60 row. The scan type is
        // needed to tell apart rows such as 1920x1080 at 60, which exists both ways; any non-zero
        // IsInterlaced means interlaced.
        if (m.timing.HActive == Width && frameHeight == Height && m.frameRate == FrameRate &&
            m.interlaced == (IsInterlaced != 0))
            return m.id;
    }
    return XVIDC_VM_NOT_SUPPORTED;
}

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. An id without a row gives NULL.
const XVidC_VideoTiming* XVidC_GetTimingInfo(XVidC_VideoMode VmId)
{
    for (const Mode& m : kModes)
        if (m.id == VmId)
            return &m.timing;
    return NULL;
}

} // extern "C"
