// The unit's video values as the NMOS library takes them. The library
// defines what its values mean; the node passes exactly these.

#include "nmos/NmosSubsystemController.h"

#include <algorithm>
#include <iterator>

namespace {

// The sizes the library describes; any other becomes 3840 x 2160.
const uint32_t WIDTHS[] = {640, 720, 800, 1024, 1280, 1440, 1600, 1680, 1920, 2304, 2560, 4096};
const uint32_t HEIGHTS[] = {480, 576, 600, 720, 768, 900, 1024, 1050, 1080, 1200, 1440, 1600, 2880};
constexpr uint32_t OTHER_WIDTH = 3840;
constexpr uint32_t OTHER_HEIGHT = 2160;

// The array's length is part of the parameter type, so lists of different lengths are searched to
// their own ends.
template <size_t N>
uint32_t Listed(const uint32_t (&list)[N], uint32_t value, uint32_t other)
{
    return std::find(std::begin(list), std::end(list), value) != std::end(list) ? value : other;
}

} // namespace

bool NmosSubsystemController::Translate(RegistrationMode_e mode)
{
    return mode == REGISTRATION_MODE_MANUAL;
}

// Any format not named here, including an invalid one, gives 0.
uint32_t NmosSubsystemController::Translate(VideoChromaFormat_e chroma)
{
    switch (chroma) {
    case VIDEO_CHROMA_FORMAT_RGB:
        return 3;
    case VIDEO_CHROMA_FORMAT_YCBCR420:
        return 2;
    case VIDEO_CHROMA_FORMAT_YCBCR422:
        return 1;
    default:
        return 0;
    }
}

uint32_t NmosSubsystemController::Translate(VideoFrameRate_e rate)
{
    // The range test comes before the subtraction, so an unknown rate gives the value for 30 and
    // never an arbitrary number.
    if (rate < VIDEO_FRAME_RATE_23_98 || rate > VIDEO_FRAME_RATE_120)
        return VIDEO_FRAME_RATE_30 - 1;
    return rate - 1;
}

bool NmosSubsystemController::Translate(VideoScanType_e scan)
{
    return scan == VIDEO_SCAN_TYPE_INTERLACED;
}

uint8_t NmosSubsystemController::Translate(VideoColorDepth_e depth)
{
    // Only two depths come out: 12 bit is passed as 10, and anything not listed as 8.
    return depth == VIDEO_COLOR_DEPTH_10BIT || depth == VIDEO_COLOR_DEPTH_12BIT ? 10 : 8;
}

// Width and height are replaced independently: 1366 x 768 gives 3840 here, while TranslateHeight
// keeps 768.
uint32_t NmosSubsystemController::TranslateWidth(uint32_t width)
{
    return Listed(WIDTHS, width, OTHER_WIDTH);
}

uint32_t NmosSubsystemController::TranslateHeight(uint32_t height)
{
    return Listed(HEIGHTS, height, OTHER_HEIGHT);
}

// Both BT2020 variants share the value 2, and a colorimetry not listed gives 1, not an error.
uint32_t NmosSubsystemController::GetTranslatedColorimetry(Colorimetry_e colorimetry)
{
    switch (colorimetry) {
    case COLORIMETRY_SMPTE_ST_170:
        return 0;
    case COLORIMETRY_BT2020CYCC:
    case COLORIMETRY_BT2020YCCRGB:
        return 2;
    default:
        return 1;
    }
}
