#include "usb/usbip/UsbIpBusId.h"

TRM::COid GetOidFromBusid(const std::string& busId)
{
    std::string text = "." + busId;
    const size_t dash = text.find('-');
    if (dash != std::string::npos)
        text[dash] = '.';
    return TRM::COid(text);
}

std::string GetBusidFromOid(const TRM::COid& inst)
{
    std::string text = inst.OidStr();
    if (!text.empty() && text[0] == '.')
        text.erase(0, 1);
    const size_t dot = text.find('.');
    if (dot != std::string::npos)
        text[dot] = '-';
    return text;
}
