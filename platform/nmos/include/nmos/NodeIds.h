#pragma once
// Identifiers and versions of the node's resources. Ids are name-based
// UUIDs (version 5, SHA-1) of the primary interface's MAC address and a
// resource name, so a unit keeps its ids across restarts and
// re-registrations. Versions are "<seconds>:<nanoseconds>" TAI times that
// only ever rise.

#include <cstddef>
#include <string>

namespace Nmos {

// The version 5 UUID of mac and name, in lower-case 8-4-4-4-12 form.
std::string NameUuid(const std::string& mac, const std::string& name);

// A UUID written as its eight 16-bit groups in decimal joined by "."
// ("0.1.65535..."); empty for a text that is not a UUID.
std::string DottedId(const std::string& uuid);

// The hex digits of text in lower-case pairs joined by "-" ("aa-bb-..."),
// or "" when text does not hold exactly `digits` of them.
std::string HexPairs(const std::string& text, size_t digits);

// A PTP clock identity in any common writing as "xx-xx-xx-xx-xx-xx-xx-xx",
// zeros when it is not one.
std::string GrandmasterId(const std::string& identity);

// The current TAI time as "<seconds>:<nanoseconds>".
std::string TaiNow();

// A TAI text as seconds; false when it is not "<digits>:<digits>" of at
// most ZQ::ServiceBounds::NMOS_TAI_TEXT_BYTES characters.
bool ParseTai(const std::string& text, long double& seconds);

// A version later than every one it gave before (and than the clock).
std::string NextVersion();

} // namespace Nmos
