// Raster timings and video clocks of the display types, per timing standard.

#include "common/IpmxCommon.h"

#include <vector>

namespace {

// S_NONE is a real key in the tables below, not a gap: the interlaced rows are filed under it, so
// looking up one of those types with S_NONE is a direct match.
constexpr VideoTimingStandard_e S_NONE = VIDEO_TIMING_STANDARD_NONE;
constexpr VideoTimingStandard_e S_CTA861 = VIDEO_TIMING_STANDARD_CTA861;
constexpr VideoTimingStandard_e S_CVT = VIDEO_TIMING_STANDARD_CVT;
constexpr VideoTimingStandard_e S_CVT_RB = VIDEO_TIMING_STANDARD_CVT_RB;
constexpr VideoTimingStandard_e S_CVT_RB2 = VIDEO_TIMING_STANDARD_CVT_RB2;
constexpr VideoTimingStandard_e S_DMT = VIDEO_TIMING_STANDARD_DMT;

// Pixel-format word every record is stored with: 10 bits per component,
// FPGA chroma code 1 (YCbCr 4:2:2). Users put the actual picture's word in.
constexpr uint32_t kStoredPixelFormat = 0xA1;

// One record shared by the listed display types under the listed standards.
// The field-2 columns are 0 for progressive formats.
struct TimingRow {
    // A row stands for the cross product of its types and standards: {26, 27} under {S_DMT, S_CVT}
    // becomes four table entries. A 59.94 Hz type and its 60 Hz partner can share a row because
    // the raster is the same and just the clock differs.
    std::vector<uint32_t> types;
    std::vector<VideoTimingStandard_e> standards;
    uint32_t formatClass;
    // Totals include blanking. GetVideoTimingStd recognises a standard by vTotal and hTotal alone,
    // so two rows of one type with equal totals cannot be told apart there.
    uint32_t vTotal;
    uint32_t vActive;
    uint32_t hTotal;
    // For the interlaced 720-wide types this is 1440, twice the width in the format catalogue, and
    // hTotal is doubled with it. The two widths therefore must not be compared directly.
    uint32_t hActive;
    // Horizontal sync is counted in pixels from the start of horizontal blanking, and the end is
    // exclusive. In the 640x480 row, 16 and 112 mean a front porch of 16 and a sync of 96, which
    // leaves 160 - 112 = 48 for the back porch.
    uint32_t hSyncStart;
    uint32_t hSyncEnd;
    // Lines are numbered from 1 and the end is the first line after the sync, so 1 and 6 describe
    // a sync of five lines.
    uint32_t vSyncStart;
    uint32_t vSyncEnd;
    uint32_t vBlankStart;
    uint32_t vBlankEnd;
    // With interlace the blanking is split between the fields. In the 1920x1080 rows, 1124 to 1125
    // plus 1 to 20 give 22 lines and 561 to 583 give 23, together the 45 lines of 1125 - 1080.
    uint32_t vSyncStartF2;
    uint32_t vSyncEndF2;
    uint32_t vBlankStartF1;
    uint32_t vBlankEndF2;
};

// clang-format off
const std::vector<TimingRow> kTimingRows = {
    // types, standards, class word, vTotal, vActive, hTotal, hActive, hSyncStart, hSyncEnd, vSyncStart,
    // vSyncEnd, vBlankStart, vBlankEnd, then the interlaced words: vSyncStartF2, vSyncEndF2,
    // vBlankStartF1, vBlankEndF2
    {{2, 3}, {S_CTA861}, 0, 525, 480, 800, 640, 16, 112, 1, 3, 516, 35, 0, 0, 0, 0},
    {{4, 5}, {S_NONE}, 3, 525, 480, 1716, 1440, 38, 162, 4, 7, 525, 21, 266, 269, 262, 284},
    {{8, 9}, {S_CTA861}, 3, 525, 480, 858, 720, 16, 78, 7, 13, 523, 42, 0, 0, 0, 0},
    {{10}, {S_NONE}, 3, 625, 576, 1728, 1440, 24, 150, 1, 4, 624, 22, 313, 316, 311, 335},
    {{11}, {S_CTA861}, 3, 625, 576, 864, 720, 12, 76, 1, 6, 621, 44, 0, 0, 0, 0},
    {{12, 13}, {S_DMT}, 0, 628, 600, 1056, 800, 40, 168, 1, 5, 628, 27, 0, 0, 0, 0},
    {{12, 13}, {S_CVT}, 0, 624, 600, 1024, 800, 32, 112, 1, 5, 622, 21, 0, 0, 0, 0},
    {{12, 13}, {S_CVT_RB}, 0, 618, 600, 960, 800, 48, 80, 1, 5, 616, 15, 0, 0, 0, 0},
    {{12, 13}, {S_CVT_RB2}, 0, 618, 600, 880, 800, 8, 40, 1, 9, 615, 14, 0, 0, 0, 0},
    {{14, 15}, {S_DMT}, 0, 806, 768, 1344, 1024, 24, 160, 1, 7, 804, 35, 0, 0, 0, 0},
    {{14, 15}, {S_CVT}, 0, 798, 768, 1328, 1024, 48, 152, 1, 5, 796, 27, 0, 0, 0, 0},
    {{14, 15}, {S_CVT_RB}, 0, 790, 768, 1184, 1024, 48, 80, 1, 5, 788, 19, 0, 0, 0, 0},
    {{14, 15}, {S_CVT_RB2}, 0, 790, 768, 1104, 1024, 8, 40, 1, 9, 783, 14, 0, 0, 0, 0},
    {{16, 17, 19, 20}, {S_CTA861}, 0, 750, 720, 3300, 1280, 1760, 1800, 1, 6, 746, 25, 0, 0, 0, 0},
    {{18}, {S_CTA861}, 0, 750, 720, 3960, 1280, 2420, 2460, 1, 6, 746, 25, 0, 0, 0, 0},
    {{21}, {S_CTA861}, 0, 750, 720, 1980, 1280, 440, 480, 1, 6, 746, 25, 0, 0, 0, 0},
    {{22, 23}, {S_CTA861}, 0, 750, 720, 1650, 1280, 110, 150, 1, 6, 746, 25, 0, 0, 0, 0},
    {{24, 25}, {S_DMT}, 0, 1066, 1024, 1688, 1280, 48, 160, 1, 4, 1066, 41, 0, 0, 0, 0},
    {{24, 25}, {S_CVT}, 0, 1063, 1024, 1712, 1280, 80, 216, 1, 8, 1061, 36, 0, 0, 0, 0},
    {{24, 25}, {S_CVT_RB}, 0, 1054, 1024, 1440, 1280, 48, 80, 1, 8, 1052, 27, 0, 0, 0, 0},
    {{24, 25}, {S_CVT_RB2}, 0, 1054, 1024, 1360, 1280, 8, 40, 1, 9, 1039, 14, 0, 0, 0, 0},
    {{26, 27}, {S_DMT, S_CVT}, 0, 934, 900, 1904, 1440, 80, 232, 1, 7, 932, 31, 0, 0, 0, 0},
    {{26, 27}, {S_CVT_RB}, 0, 926, 900, 1600, 1440, 48, 80, 1, 7, 924, 23, 0, 0, 0, 0},
    {{26, 27}, {S_CVT_RB2}, 0, 926, 900, 1520, 1440, 8, 40, 1, 9, 915, 14, 0, 0, 0, 0},
    {{28, 29}, {S_DMT}, 0, 1250, 1200, 2160, 1600, 64, 256, 1, 4, 1250, 49, 0, 0, 0, 0},
    {{28, 29}, {S_CVT}, 0, 1245, 1200, 2160, 1600, 112, 280, 1, 5, 1243, 42, 0, 0, 0, 0},
    {{28, 29}, {S_CVT_RB}, 0, 1235, 1200, 1760, 1600, 48, 80, 1, 5, 1233, 32, 0, 0, 0, 0},
    {{28, 29}, {S_CVT_RB2}, 0, 1235, 1200, 1680, 1600, 8, 40, 1, 9, 1215, 14, 0, 0, 0, 0},
    {{30, 31}, {S_DMT, S_CVT}, 0, 1089, 1050, 2240, 1680, 104, 280, 1, 7, 1087, 36, 0, 0, 0, 0},
    {{30, 31}, {S_CVT_RB}, 0, 1080, 1050, 1840, 1680, 48, 80, 1, 7, 1078, 27, 0, 0, 0, 0},
    {{30, 31}, {S_CVT_RB2}, 0, 1080, 1050, 1760, 1680, 8, 40, 1, 9, 1065, 14, 0, 0, 0, 0},
    {{32}, {S_NONE}, 1, 1125, 1080, 2640, 1920, 528, 572, 1, 6, 1124, 20, 563, 568, 561, 583},
    {{33, 34}, {S_NONE}, 1, 1125, 1080, 2200, 1920, 88, 132, 1, 6, 1124, 20, 563, 568, 561, 583},
    {{35, 36}, {S_CTA861}, 0, 1125, 1080, 2750, 1920, 638, 682, 1, 6, 1122, 41, 0, 0, 0, 0},
    {{37, 40}, {S_CTA861}, 0, 1125, 1080, 2640, 1920, 528, 572, 1, 6, 1122, 41, 0, 0, 0, 0},
    {{38, 39, 41, 42}, {S_CTA861}, 0, 1125, 1080, 2200, 1920, 88, 132, 1, 6, 1122, 41, 0, 0, 0, 0},
    {{43, 44}, {S_DMT, S_CVT}, 0, 1245, 1200, 2592, 1920, 136, 336, 1, 7, 1243, 42, 0, 0, 0, 0},
    {{43, 44}, {S_CVT_RB}, 0, 1235, 1200, 2080, 1920, 48, 80, 1, 7, 1233, 32, 0, 0, 0, 0},
    {{43, 44}, {S_CVT_RB2}, 0, 1235, 1200, 2000, 1920, 8, 40, 1, 9, 1215, 14, 0, 0, 0, 0},
    {{45, 46}, {S_CVT}, 0, 2932, 2880, 3136, 2304, 168, 416, 1, 11, 2930, 49, 0, 0, 0, 0},
    {{45, 46}, {S_CVT_RB}, 0, 2921, 2880, 2464, 2304, 48, 80, 1, 11, 2919, 38, 0, 0, 0, 0},
    {{45, 46}, {S_CVT_RB2}, 0, 2921, 2880, 2384, 2304, 8, 40, 1, 9, 2895, 14, 0, 0, 0, 0},
    {{47, 48}, {S_CTA861}, 0, 1100, 1080, 3000, 2560, 248, 292, 1, 6, 1097, 16, 0, 0, 0, 0},
    {{49, 50}, {S_CVT}, 0, 1493, 1440, 3488, 2560, 192, 464, 1, 6, 1491, 50, 0, 0, 0, 0},
    {{49, 50}, {S_CVT_RB}, 0, 1481, 1440, 2720, 2560, 48, 80, 1, 6, 1479, 38, 0, 0, 0, 0},
    {{49, 50}, {S_CVT_RB2}, 0, 1481, 1440, 2640, 2560, 8, 40, 1, 9, 1455, 14, 0, 0, 0, 0},
    {{51, 52}, {S_DMT, S_CVT}, 0, 1658, 1600, 3504, 2560, 192, 472, 1, 7, 1656, 55, 0, 0, 0, 0},
    {{51, 52}, {S_CVT_RB}, 0, 1646, 1600, 2720, 2560, 48, 80, 1, 7, 1644, 43, 0, 0, 0, 0},
    {{51, 52}, {S_CVT_RB2}, 0, 1646, 1600, 2640, 2560, 8, 40, 1, 9, 1615, 14, 0, 0, 0, 0},
    {{53, 54}, {S_CTA861}, 0, 2250, 2160, 5500, 3840, 1276, 1364, 1, 11, 2243, 82, 0, 0, 0, 0},
    {{55, 58}, {S_CTA861}, 0, 2250, 2160, 5280, 3840, 1056, 1144, 1, 11, 2243, 82, 0, 0, 0, 0},
    {{56, 57, 59, 60}, {S_CTA861}, 0, 2250, 2160, 4400, 3840, 176, 264, 1, 11, 2243, 82, 0, 0, 0, 0},
    {{61, 62}, {S_CTA861}, 0, 2250, 2160, 5500, 4096, 1020, 1108, 1, 11, 2243, 82, 0, 0, 0, 0},
    {{63, 66}, {S_CTA861}, 0, 2250, 2160, 5280, 4096, 968, 1056, 1, 11, 2243, 82, 0, 0, 0, 0},
    {{64, 65, 67, 68}, {S_CTA861}, 0, 2250, 2160, 4400, 4096, 88, 176, 1, 11, 2243, 82, 0, 0, 0, 0},
};

// One clock shared by the listed display types under the listed standards.
struct ClockRow {
    std::vector<uint32_t> types;
    std::vector<VideoTimingStandard_e> standards;
    // The value belongs to the whole-number frame rate; the 1000/1001 slow-down is added later as
    // a denominator. Divided by the divider it is typically a quarter of the pixel clock: 800x600
    // under S_DMT has 1056 * 628 * 60 / 4 = 9947520.
    uint32_t refClock;
    // Lets many formats run from one reference: 148500000 / 4 = 37125000 serves 1920x1080 at 60
    // Hz, and a divider of 8 serves it at 30 Hz.
    uint32_t divider;
};

const std::vector<ClockRow> kClockRows = {
    // types, standards, reference clock (Hz), divider
{{2, 3}, {S_CTA861}, 6300000, 1},
    {{4, 5, 6, 7, 10}, {S_NONE}, 148500000, 44},
    {{8, 9, 11}, {S_CTA861}, 148500000, 22},
    {{12, 13}, {S_DMT}, 9947520, 1},
    {{12, 13}, {S_CVT}, 9584640, 1},
    {{12, 13}, {S_CVT_RB}, 8899200, 1},
    {{12, 13}, {S_CVT_RB2}, 8157600, 1},
    {{14, 15}, {S_DMT}, 16248960, 1},
    {{14, 15}, {S_CVT}, 15896160, 1},
    {{14, 15}, {S_CVT_RB}, 14030400, 1},
    {{14, 15}, {S_CVT_RB2}, 13082400, 1},
    {{16, 17}, {S_CTA861}, 148500000, 10},
    {{18, 19, 20, 21, 22, 23, 35, 36, 37, 38, 39}, {S_CTA861}, 148500000, 8},
    {{24, 25}, {S_DMT}, 26991120, 1},
    {{24, 25}, {S_CVT}, 27297840, 1},
    {{24, 25}, {S_CVT_RB}, 22766400, 1},
    {{24, 25}, {S_CVT_RB2}, 21501600, 1},
    {{26, 27}, {S_DMT, S_CVT}, 26675040, 1},
    {{26, 27}, {S_CVT_RB}, 22224000, 1},
    {{26, 27}, {S_CVT_RB2}, 21112800, 1},
    {{28, 29}, {S_DMT}, 40500000, 1},
    {{28, 29}, {S_CVT}, 40338000, 1},
    {{28, 29}, {S_CVT_RB}, 32604000, 1},
    {{28, 29}, {S_CVT_RB2}, 31122000, 1},
    {{30, 31}, {S_DMT, S_CVT}, 36590400, 1},
    {{30, 31}, {S_CVT_RB}, 29808000, 1},
    {{30, 31}, {S_CVT_RB2}, 28512000, 1},
    {{32, 33, 34}, {S_NONE}, 148500000, 8},
    {{40, 41, 42}, {S_CTA861}, 148500000, 4},
    {{43, 44}, {S_DMT, S_CVT}, 48405600, 1},
    {{43, 44}, {S_CVT_RB}, 38532000, 1},
    {{43, 44}, {S_CVT_RB2}, 37050000, 1},
    {{45, 46}, {S_CVT}, 68960640, 1},
    {{45, 46}, {S_CVT_RB}, 53980080, 1},
    {{45, 46}, {S_CVT_RB2}, 52227480, 1},
    {{47, 48}, {S_CTA861}, 49500000, 1},
    {{49, 50}, {S_CVT}, 78113760, 1},
    {{49, 50}, {S_CVT_RB}, 60424800, 1},
    {{49, 50}, {S_CVT_RB2}, 58647600, 1},
    {{51, 52}, {S_DMT, S_CVT}, 87144480, 1},
    {{51, 52}, {S_CVT_RB}, 67156800, 1},
    {{51, 52}, {S_CVT_RB2}, 65181600, 1},
    {{53, 54, 55, 56, 57, 61, 62, 63, 64, 65}, {S_CTA861}, 148500000, 2},
    {{58, 59, 60, 66, 67, 68}, {S_CTA861}, 148500000, 1},
};
// clang-format on

using TimingTable = std::map<DisplayType_e, std::map<VideoTimingStandard_e, IpmxCommon::VideoTimingInfo_t>>;
using ClockTable = std::map<DisplayType_e, std::map<VideoTimingStandard_e, IpmxCommon::VideoClockInfo_t>>;

// Runs once during static initialisation. Writing through operator[] creates the inner maps on
// demand, and a type and standard listed in two rows would silently keep the later one.
TimingTable BuildTimingTable()
{
    TimingTable table;
    for (const TimingRow& r : kTimingRows) {
        // The initialiser is positional and its order differs from the row's: the field-2 sync
        // lines come before the vertical blanking lines. The horizontal blanking width is derived
        // here, for example 2200 - 1920 = 280; the subtraction is unsigned, so hTotal must not be
        // below hActive.
        const IpmxCommon::VideoTimingInfo_t record{kStoredPixelFormat, r.formatClass, r.vTotal, r.vActive, r.hTotal,
            r.hActive, r.hSyncStart, r.hSyncEnd, r.vSyncStart, r.vSyncEnd, r.vSyncStartF2, r.vSyncEndF2, 1,
            r.hTotal - r.hActive, r.vBlankStart, r.vBlankEnd, r.vBlankStartF1, r.vBlankEndF2};
        for (uint32_t type : r.types)
            for (VideoTimingStandard_e standard : r.standards)
                table[static_cast<DisplayType_e>(type)][standard] = record;
    }
    return table;
}

// The rates of 100 and 120 and the unset value count as whole rates here.
bool IsFractionalRate(VideoFrameRate_e rate)
{
    return rate == VIDEO_FRAME_RATE_23_98 || rate == VIDEO_FRAME_RATE_29_97 || rate == VIDEO_FRAME_RATE_59_94;
}

ClockTable BuildClockTable()
{
    ClockTable table;
    for (const ClockRow& r : kClockRows) {
        for (uint32_t type : r.types) {
            // The frame rate comes from the format catalogue, which lets one clock row serve both
            // members of a pair: types 41 and 42 share 148500000 and divider 4 but get
            // denominators 1001 and 1000. This overload must stay independent of m_FormatInfo,
            // since the initialisation order between source files is not fixed.
            const auto info = IpmxCommon::GetTranslateVideoInfo(static_cast<DisplayType_e>(type));
            const uint32_t denominator = IsFractionalRate(info.frameRate) ? 1001 : 1000;
            // The denominator goes between the two row columns, so the stored order is reference
            // clock, denominator, divider.
            for (VideoTimingStandard_e standard : r.standards)
                table[static_cast<DisplayType_e>(type)][standard] = {r.refClock, denominator, r.divider};
        }
    }
    return table;
}

// The requested standard's entry of a display type's map, or its entry with
// the lowest standard.
template <typename Inner>
const typename Inner::mapped_type& ByStandard(const Inner& inner, VideoTimingStandard_e standard)
{
    // The inner map must not be empty, because begin() is dereferenced without a check. The
    // builders guarantee this by creating an inner map just when they store an entry. Type 12
    // asked for CTA861 has no such entry and falls back to CVT, the lowest of its four standards.
    auto it = inner.find(standard);
    return it != inner.end() ? it->second : inner.begin()->second;
}

} // namespace

// Both tables must stay below the row vectors: those are built at run time too, and objects of one
// source file are initialised in the order of their definitions.
const TimingTable IpmxCommon::m_VideoTimingInfo = BuildTimingTable();
const ClockTable IpmxCommon::m_VideoClockInfo = BuildClockTable();

// Picks the type's map first and the standard within it second. The result is a copy, so the
// caller can change its pixel-format word without touching the shared table.
IpmxCommon::VideoTimingInfo_t IpmxCommon::GetVideoTimingInfo(DisplayType_e type, VideoTimingStandard_e standard)
{
    return ByStandard(ByDisplayType(m_VideoTimingInfo, type), standard);
}

// Same two-step lookup as for the timings, with the same fallback on the standard. A caller that
// needs to know which standard was really used cannot learn it from the result.
IpmxCommon::VideoClockInfo_t IpmxCommon::GetVideoClockInfo(DisplayType_e type, VideoTimingStandard_e standard)
{
    return ByStandard(ByDisplayType(m_VideoClockInfo, type), standard);
}

// Works backwards from a raster's totals to the standard. Entries are tried in ascending order of
// the standard, so where DMT and CVT share a row CVT wins: type 31 with 2240 x 1089 gives CVT.
VideoTimingStandard_e IpmxCommon::GetVideoTimingStd(DisplayType_e type, int32_t hTotal, int32_t vTotal)
{
    for (const auto& entry : ByDisplayType(m_VideoTimingInfo, type)) {
        const VideoTimingInfo_t& t = entry.second;
        // Both sides are compared as 64-bit signed numbers; otherwise a negative total would be
        // converted to a large unsigned one and could match by accident.
        if (static_cast<int64_t>(t.hTotal) == hTotal && static_cast<int64_t>(t.vTotal) == vTotal)
            return entry.first;
    }
    // This value is ambiguous for interlaced types, whose own rows are filed under it: it is the
    // answer for a match there as well as for no match.
    return VIDEO_TIMING_STANDARD_NONE;
}

// Euclid's algorithm: 1920 and 1080 leave 840, 240, 120 and 0, so the result is 120. When a is
// smaller than b, the first pass merely swaps them. If one argument is 0 the other is returned,
// and two zeros give 0, which a caller must not divide by.
uint64_t IpmxCommon::GetGreatestCommonDivisor(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}
