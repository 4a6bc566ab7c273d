#pragma once
// The interpreter the tests run their python peers and helpers with: Debian's,
// the one scripts/install-deps gives its modules (jsonschema, zeroconf). A
// python3 found on PATH may be a version manager's shim instead, which lacks
// them and takes seconds to start on a loaded machine.

namespace TestSupport {

inline const char* Python()
{
    return "/usr/bin/python3";
}

} // namespace TestSupport
