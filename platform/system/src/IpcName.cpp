#include "sys/IpcName.h"

#include "sys/Backend.h"
#include "sys/Root.h"

#include <cstdint>
#include <cstdio>

namespace Sys {

std::string IpcName(const std::string& name)
{
    if (!IsSimulated())
        return name;
    // FNV-1a of the root: 8 hex digits are plenty to keep roots apart.
    uint32_t hash = 2166136261u;
    for (const unsigned char c : Root::Get()) {
        hash ^= c;
        hash *= 16777619u;
    }
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "q%08x.", static_cast<unsigned>(hash));
    return prefix + name;
}

} // namespace Sys
