#pragma once
// Variable patterns: '%' matches any run of characters (none included); every
// other character matches itself. The text is the label followed by the
// instance's text (".1.2"), compared without being built.

#include "trm/Oid.h"

#include <string>

namespace TRM {

bool WildcardMatch(const std::string& pattern, const std::string& label, const COid& inst);

} // namespace TRM
