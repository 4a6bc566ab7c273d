#pragma once
// The row instance of a USB device in the `UsbDevice` list and the kernel
// bus id it stands for: "1-1.2" is .1.1.2, "3-1" is .3.1, "10-1" is .10.1.
// Both sides of USB over IP and the NMOS node's USB tags use these.

#include "trm/Oid.h"
#include "trm/Param.h"

#include <string>

// "." + the bus id with its first '-' made a '.'; the empty instance for a
// text that does not give a dotted number path.
TRM::COid GetOidFromBusid(const std::string& busId);
// The instance's text without its leading dot, with its first '.' made a
// '-'; "" for the empty instance.
std::string GetBusidFromOid(const TRM::COid& inst);

struct UsbDeviceInfo_t;

// The `UsbDevice` row of a connected device, as both sides of USB over IP
// write it.
TRM::CParam MakeUsbDeviceRow(const UsbDeviceInfo_t& info, const std::string& manufacturer,
                             const std::string& product);
