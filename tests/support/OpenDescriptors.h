#pragma once
// The descriptors this process holds now (a leak or a bound shows in it).

#include <dirent.h>

#include <cstddef>

namespace TestSupport {

// The entries of /proc/self/fd, "." and ".." and the listing's own
// descriptor included: compare two counts, not one with a number.
inline size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

} // namespace TestSupport
