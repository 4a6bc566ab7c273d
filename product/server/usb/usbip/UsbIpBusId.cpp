/*
 * Converts between bus ids and row instances by swapping separators in the text, and builds the
 * row of a connected device.
 */
#include "usb/usbip/UsbIpBusId.h"

#include "usb/UsbDeviceHelpers.h"
#include "usb/UsbDeviceMonitor.h"

TRM::COid GetOidFromBusid(const std::string& busId)
{
    std::string text = "." + busId;
    // Only the first '-' parts the bus from the port path; deeper levels already use '.'.
    const size_t dash = text.find('-');
    if (dash != std::string::npos)
        text[dash] = '.';
    return TRM::COid(text);
}

std::string GetBusidFromOid(const TRM::COid& inst)
{
    std::string text = inst.OidStr();
    // The leading dot goes first, or the search below would find it instead of the bus separator.
    if (!text.empty() && text[0] == '.')
        text.erase(0, 1);
    const size_t dot = text.find('.');
    if (dot != std::string::npos)
        text[dot] = '-';
    return text;
}

TRM::CParam MakeUsbDeviceRow(const UsbDeviceInfo_t& info, const std::string& manufacturer, const std::string& product)
{
    TRM::CParam row(TRM::CParam::TYPE_OBJECT);
    row["usbdeviceConnect"] = TRM::CParam("1");
    row["usbdevicePort"] = TRM::CParam(std::to_string(GetUsbDevicePort(info.busId)));
    row["usbdeviceType"] = TRM::CParam(std::to_string(static_cast<unsigned>(info.type)));
    // Ids are written as decimal text: 0x1234 becomes "4660".
    row["usbdeviceVendorId"] = TRM::CParam(std::to_string(info.id.vendorId));
    row["usbdeviceProductId"] = TRM::CParam(std::to_string(info.id.productId));
    row["usbdeviceBusId"] = TRM::CParam(info.busId);
    row["usbdeviceManufacturer"] = TRM::CParam(manufacturer);
    row["usbdeviceProduct"] = TRM::CParam(product);
    return row;
}
