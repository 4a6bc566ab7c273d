// The video format catalogue: display types, frame rates and scan types.

#include "common/IpmxCommon.h"

#include <iterator>

namespace {

// The row carries no type number: its position does, with type n at index n - 1. The resolution
// code repeats width and height in another form, so both must be changed together.
struct FormatRow {
    uint32_t width;
    uint32_t height;
    VideoFrameRate_e rate;
    VideoScanType_e scan;
    IpmxCommon::VideoFmtResolution_e resolution;
};

constexpr VideoScanType_e I = VIDEO_SCAN_TYPE_INTERLACED;
constexpr VideoScanType_e P = VIDEO_SCAN_TYPE_PROGRESSIVE;

// Display types 1 to 68 in order.
constexpr FormatRow kFormats[] = {
    {640, 480, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_640x480},       // 1
    {640, 480, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_640x480},    // 2
    {640, 480, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_640x480},       // 3
    {720, 480, VIDEO_FRAME_RATE_29_97, I, IpmxCommon::VIDEO_FMT_RES_720x480},    // 4
    {720, 480, VIDEO_FRAME_RATE_30, I, IpmxCommon::VIDEO_FMT_RES_720x480},       // 5
    {720, 480, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_720x480},    // 6
    {720, 480, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_720x480},       // 7
    {720, 480, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_720x480},    // 8
    {720, 480, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_720x480},       // 9
    {720, 576, VIDEO_FRAME_RATE_25, I, IpmxCommon::VIDEO_FMT_RES_720x576},       // 10
    {720, 576, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_720x576},       // 11
    {800, 600, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_800x600},    // 12
    {800, 600, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_800x600},       // 13
    {1024, 768, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1024x768},  // 14
    {1024, 768, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1024x768},     // 15
    {1280, 720, VIDEO_FRAME_RATE_23_98, P, IpmxCommon::VIDEO_FMT_RES_1280x720},  // 16
    {1280, 720, VIDEO_FRAME_RATE_24, P, IpmxCommon::VIDEO_FMT_RES_1280x720},     // 17
    {1280, 720, VIDEO_FRAME_RATE_25, P, IpmxCommon::VIDEO_FMT_RES_1280x720},     // 18
    {1280, 720, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_1280x720},  // 19
    {1280, 720, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_1280x720},     // 20
    {1280, 720, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_1280x720},     // 21
    {1280, 720, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1280x720},  // 22
    {1280, 720, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1280x720},     // 23
    {1280, 1024, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1280x1024}, // 24
    {1280, 1024, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1280x1024},   // 25
    {1440, 900, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1440x900},  // 26
    {1440, 900, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1440x900},     // 27
    {1600, 1200, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1600x1200}, // 28
    {1600, 1200, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1600x1200},   // 29
    {1680, 1050, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1680x1050}, // 30
    {1680, 1050, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1680x1050},   // 31
    {1920, 1080, VIDEO_FRAME_RATE_25, I, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 32
    {1920, 1080, VIDEO_FRAME_RATE_29_97, I, IpmxCommon::VIDEO_FMT_RES_1920x1080}, // 33
    {1920, 1080, VIDEO_FRAME_RATE_30, I, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 34
    {1920, 1080, VIDEO_FRAME_RATE_23_98, P, IpmxCommon::VIDEO_FMT_RES_1920x1080}, // 35
    {1920, 1080, VIDEO_FRAME_RATE_24, P, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 36
    {1920, 1080, VIDEO_FRAME_RATE_25, P, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 37
    {1920, 1080, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_1920x1080}, // 38
    {1920, 1080, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 39
    {1920, 1080, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 40
    {1920, 1080, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1920x1080}, // 41
    {1920, 1080, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1920x1080},   // 42
    {1920, 1200, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_1920x1200}, // 43
    {1920, 1200, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_1920x1200},   // 44
    {2304, 2880, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_2304x2880}, // 45
    {2304, 2880, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_2304x2880},   // 46
    {2560, 1080, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_2560x1080}, // 47
    {2560, 1080, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_2560x1080},   // 48
    {2560, 1440, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_2560x1440}, // 49
    {2560, 1440, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_2560x1440},   // 50
    {2560, 1600, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_2560x1600}, // 51
    {2560, 1600, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_2560x1600},   // 52
    {3840, 2160, VIDEO_FRAME_RATE_23_98, P, IpmxCommon::VIDEO_FMT_RES_3840x2160}, // 53
    {3840, 2160, VIDEO_FRAME_RATE_24, P, IpmxCommon::VIDEO_FMT_RES_3840x2160},   // 54
    {3840, 2160, VIDEO_FRAME_RATE_25, P, IpmxCommon::VIDEO_FMT_RES_3840x2160},   // 55
    {3840, 2160, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_3840x2160}, // 56
    {3840, 2160, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_3840x2160},   // 57
    {3840, 2160, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_3840x2160},   // 58
    {3840, 2160, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_3840x2160}, // 59
    {3840, 2160, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_3840x2160},   // 60
    {4096, 2160, VIDEO_FRAME_RATE_23_98, P, IpmxCommon::VIDEO_FMT_RES_4096x2160}, // 61
    {4096, 2160, VIDEO_FRAME_RATE_24, P, IpmxCommon::VIDEO_FMT_RES_4096x2160},   // 62
    {4096, 2160, VIDEO_FRAME_RATE_25, P, IpmxCommon::VIDEO_FMT_RES_4096x2160},   // 63
    {4096, 2160, VIDEO_FRAME_RATE_29_97, P, IpmxCommon::VIDEO_FMT_RES_4096x2160}, // 64
    {4096, 2160, VIDEO_FRAME_RATE_30, P, IpmxCommon::VIDEO_FMT_RES_4096x2160},   // 65
    {4096, 2160, VIDEO_FRAME_RATE_50, P, IpmxCommon::VIDEO_FMT_RES_4096x2160},   // 66
    {4096, 2160, VIDEO_FRAME_RATE_59_94, P, IpmxCommon::VIDEO_FMT_RES_4096x2160}, // 67
    {4096, 2160, VIDEO_FRAME_RATE_60, P, IpmxCommon::VIDEO_FMT_RES_4096x2160},   // 68
};
constexpr uint32_t kFormatCount = std::size(kFormats);
// Catches a missing or surplus row at compile time but not two rows in the wrong order. A type
// added after the last one needs its row at the end and its name here.
static_assert(kFormatCount == DISPLAY_TYPE_4096x2160P_6000, "one row per display type");

// Like the formats, a rate is found by position, with rate n at index n - 1.
struct RateRow {
    // The fractional rates carry the rounded number, so 23.98 and 24 both give 24 and this field
    // cannot tell them apart.
    unsigned whole;
    // The ratio is kept in thousandths and is not reduced: 25 is 25000/1000. That way the
    // denominator alone tells a fractional rate (1001) from a whole one (1000).
    unsigned numerator;
    unsigned denominator;
    // Hundredths of a frame per second, inclusive at both ends. Ranges must not overlap; the close
    // pairs meet without a gap, as 59.94 ends at 5996 and 60 starts at 5997.
    IpmxCommon::FrameRateRange_t range;
};

// Frame rates 1 to 10 in order: whole rate, exact ratio, measuring range.
constexpr RateRow kRates[] = {
    {24, 24000, 1001, {2374, 2398}},
    {24, 24000, 1000, {2399, 2424}},
    {25, 25000, 1000, {2475, 2525}},
    {30, 30000, 1001, {2967, 2998}},
    {30, 30000, 1000, {2999, 3030}},
    {50, 50000, 1000, {4950, 5050}},
    {60, 60000, 1001, {5934, 5996}},
    {60, 60000, 1000, {5997, 6060}},
    {100, 100000, 1000, {9900, 10100}},
    {120, 120000, 1000, {11880, 12120}},
};
static_assert(std::size(kRates) == VIDEO_FRAME_RATE_120, "one row per frame rate");

// Agrees with the 60 Hz format that GetTranslateVideoInfo falls back to for an unknown display
// type.
constexpr unsigned kDefaultWholeRate = 60;

// Returns a pointer into the constant table, so nothing has to be released, or null for NONE,
// UNDEFINED and larger values. The range check has to come before the index, because rate - 1
// would wrap around for 0.
const RateRow* FindRate(VideoFrameRate_e rate)
{
    if (rate < VIDEO_FRAME_RATE_23_98 || rate > VIDEO_FRAME_RATE_120)
        return nullptr;
    return &kRates[rate - 1];
}

std::map<DisplayType_e, IpmxCommon::VideoInfo_t> BuildFormatInfo()
{
    std::map<DisplayType_e, IpmxCommon::VideoInfo_t> table;
    for (uint32_t i = 0; i < kFormatCount; ++i) {
        const FormatRow& r = kFormats[i];
        // The + 1 turns the index back into a display type, as 0 is reserved for none. No two rows
        // agree in size, rate and scan type together, so the table can also be searched backwards
        // without ambiguity.
        table[static_cast<DisplayType_e>(i + 1)] = {r.width, r.height, r.rate, r.scan};
    }
    return table;
}

// The frame rate whose measuring range holds a rate in hundredths of a frame
// per second; 0 when none does. The whole 64-bit rate is compared, so a
// rate beyond 32 bits never matches.
VideoFrameRate_e FindRateByHundredths(uint64_t hundredths)
{
    for (uint32_t i = 0; i < std::size(kRates); ++i) {
        // The ranges are disjoint, so at most one can match and the order of the search does not
        // affect the result. Between distant rates there are real gaps: 5500 lies above 5050 and
        // below 5934 and matches nothing.
        if (kRates[i].range.min <= hundredths && hundredths <= kRates[i].range.max)
            return static_cast<VideoFrameRate_e>(i + 1);
    }
    return VIDEO_FRAME_RATE_NONE;
}

// Both outputs are written on every path, so the caller's initial values do not matter.
void ResolutionSize(VideoResolution_e resolution, uint32_t& width, uint32_t& height)
{
    switch (resolution) {
    case VIDEO_RESOLUTION_1280x720:
        width = 1280;
        height = 720;
        break;
    case VIDEO_RESOLUTION_1920x1080:
        width = 1920;
        height = 1080;
        break;
    // Takes in the named 3840x2160 value as well as NONE and any number without a name.
    default:
        width = 3840;
        height = 2160;
        break;
    }
}

} // namespace

// Serves the reverse search from properties to type. Lookups by type index the constant rows
// directly.
const std::map<DisplayType_e, IpmxCommon::VideoInfo_t> IpmxCommon::m_FormatInfo = BuildFormatInfo();

// The scan type has to take part: types 4 and 6 are both 720x480 at 29.97 and differ in nothing
// else.
bool operator==(const IpmxCommon::VideoInfo_t& a, const IpmxCommon::VideoInfo_t& b)
{
    return a.width == b.width && a.height == b.height && a.frameRate == b.frameRate && a.scanType == b.scanType;
}

// Read from the constant rows rather than from m_FormatInfo, so that the
// tables of other files may use it while they are being built.
IpmxCommon::VideoInfo_t IpmxCommon::GetTranslateVideoInfo(DisplayType_e type)
{
    // Replacing the type before indexing keeps type - 1 within 0 to 67. An unset type 0, for
    // instance, yields 3840x2160 progressive at 60 Hz rather than an error.
    if (type < 1 || type > kFormatCount)
        type = DISPLAY_TYPE_3840x2160P_6000;
    const FormatRow& r = kFormats[type - 1];
    return {r.width, r.height, r.rate, r.scan};
}

// The rate is passed through unchecked, so the result may describe a format the catalogue lacks,
// such as 1280x720 at 100.
IpmxCommon::VideoInfo_t IpmxCommon::GetTranslateVideoInfo(VideoResolution_e resolution, VideoFrameRate_e rate)
{
    VideoInfo_t info{0, 0, rate, VIDEO_SCAN_TYPE_PROGRESSIVE};
    ResolutionSize(resolution, info.width, info.height);
    return info;
}

// All four fields must match exactly; there is no nearest format. Since it reads m_FormatInfo, it
// must not be called while another source file's static objects are being initialised.
DisplayType_e IpmxCommon::GetTranslateVideoFormat(const VideoInfo_t& info)
{
    for (const auto& entry : m_FormatInfo) {
        if (entry.second == info)
            return entry.first;
    }
    return DISPLAY_TYPE_NONE;
}

// Builds the description first and then searches for it: 1920x1080 with 59.94 becomes 1920, 1080,
// 59.94, progressive and gives type 41. An interlaced type can never result, and a rate not
// offered at that size gives DISPLAY_TYPE_NONE.
DisplayType_e IpmxCommon::GetTranslateVideoFormat(VideoResolution_e resolution, VideoFrameRate_e rate)
{
    return GetTranslateVideoFormat(GetTranslateVideoInfo(resolution, rate));
}

IpmxCommon::VideoFmtResolution_e IpmxCommon::GetTranslateVideoResolution(DisplayType_e type)
{
    // Uses the same limits and the same fallback size as the lookup by type, so both describe an
    // unknown type alike.
    if (type < 1 || type > kFormatCount)
        return VIDEO_FMT_RES_3840x2160;
    return kFormats[type - 1].resolution;
}

// Suits code that needs a plain count of frames: 59.94 gives 60. The exact value comes from
// GetTranslateFrameRateRatio.
unsigned IpmxCommon::GetTranslateFrameRate(VideoFrameRate_e rate)
{
    const RateRow* row = FindRate(rate);
    return row ? row->whole : kDefaultWholeRate;
}

// Values above UNDEFINED match neither branch and leave both arguments as they were, so the caller
// should initialise them.
void IpmxCommon::GetTranslateFrameRateRatio(VideoFrameRate_e rate, unsigned& numerator, unsigned& denominator)
{
    if (const RateRow* row = FindRate(rate)) {
        numerator = row->numerator;
        denominator = row->denominator;
    } else if (rate == VIDEO_FRAME_RATE_NONE || rate == VIDEO_FRAME_RATE_UNDEFINED) {
        // A zero denominator marks the absence of a rate and must be tested before dividing.
        // Passed to the reverse function below, the pair 0/0 comes back as NONE, even if it
        // started as UNDEFINED.
        numerator = 0;
        denominator = 0;
    }
}

VideoFrameRate_e IpmxCommon::GetTranslateFrameRate(unsigned numerator, unsigned denominator)
{
    // Zero lies in no measuring range, so this gives NONE and avoids the division.
    if (denominator == 0)
        return FindRateByHundredths(0);
    // Widening comes before the multiplication, because numerators above 42949672 would overflow
    // 32 bits when multiplied by 100. The division truncates: 30000/1001 becomes 3000000 / 1001 =
    // 2997, which falls in the range of 29.97.
    return FindRateByHundredths(uint64_t{numerator} * 100 / denominator);
}

// Unpacks one word: bits 31-30 hold the scan type, bits 29-24 the whole rate and bits 15-0 the
// divisor code, while bits 23-16 are ignored. For example 0x5E000001 holds 1, 30 and 1, which is
// interlaced at 30.
void IpmxCommon::GetTranslateScanTypeAndFrameRate(unsigned word, VideoScanType_e& scanType, VideoFrameRate_e& rate)
{
    switch (word >> 30) {
    case 0:
        scanType = VIDEO_SCAN_TYPE_PROGRESSIVE;
        break;
    case 1:
        scanType = VIDEO_SCAN_TYPE_INTERLACED;
        break;
    // Codes 2 and 3 leave the scan type unset, yet the rate is still decoded below.
    default:
        scanType = VIDEO_SCAN_TYPE_NONE;
        break;
    }
    const uint64_t whole = (word >> 24) & 0x3f;
    const unsigned code = word & 0xffff;
    // Codes 1 and 2 are shorthand for 1000 and 1001; any other code is itself the divisor. With 60
    // in the rate field, code 2 gives 6000000 / 1001 = 5994, hence 59.94, and code 1 gives 6000,
    // hence 60.
    const uint64_t divisor = code == 1 ? 1000 : code == 2 ? 1001 : code;
    // A divisor of 0 is turned into rate 0, which ends as NONE. The six-bit field stops at 63, so
    // 100 and 120 need a smaller divisor: 60 with code 500 gives 12000.
    rate = FindRateByHundredths(divisor == 0 ? 0 : whole * 1000 * 100 / divisor);
}

// The incoming numbers are not those of VideoScanType_e, where 1 means interlaced, so a plain cast
// would give wrong results. Negative and unlisted values end as NONE.
VideoScanType_e IpmxCommon::ConvertPictureScanTypeToIpmxScanType(int pictureScanType)
{
    switch (pictureScanType) {
    case 1:
    case 2:
        return VIDEO_SCAN_TYPE_PROGRESSIVE;
    case 3:
        return VIDEO_SCAN_TYPE_INTERLACED;
    default:
        return VIDEO_SCAN_TYPE_NONE;
    }
}
