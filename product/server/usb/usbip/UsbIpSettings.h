#pragma once
// How both sides of USB over IP read their settings' texts.

#include "trm/Convert.h"

#include <string>

namespace UsbIpSettings {

// A switch: on for 1 or "true" (any case), off for anything else.
inline bool IsOn(const std::string& text)
{
    return text == "1" || TRM::Detail::LowerCase(text) == "true";
}

// A number setting: "true" reads as 1, "false" as 0.
inline unsigned Number(const std::string& text)
{
    const std::string lower = TRM::Detail::LowerCase(text);
    if (lower == "true")
        return 1;
    if (lower == "false")
        return 0;
    return TRM::TextToNumber<unsigned>(text, 0);
}

} // namespace UsbIpSettings
