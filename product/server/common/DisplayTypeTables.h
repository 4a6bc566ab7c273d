#pragma once
// The names and CTA-861 video identification codes (VIC) of the display
// types, for the common interface helpers. Both tables hold the same display
// types: the progressive formats with a CTA-861 timing. A name is the active
// size, "P_" and the nominal frame rate times 100 in four digits
// ("1920x1080P_5994"); a VIC is that of the integer frame rate, so both
// members of a 59.94/60 pair carry the same code.

#include "common/MediaTypes.h"

#include <cstdint>
#include <map>
#include <string>

struct DisplayTypeTables {
    static const std::map<DisplayType_e, std::string> m_DisplayTypeString;
    static const std::map<DisplayType_e, uint8_t> m_DisplayTypeVic;

    DisplayTypeTables() = delete;
};
