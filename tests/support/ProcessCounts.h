#pragma once
// What this test process holds: its open descriptors and its threads, for
// tests that check a server does not spend one per peer.

#include <dirent.h>

#include <string>

namespace TestSupport {

// Entries of a directory of /proc/self ("fd": open descriptors, "task":
// threads).
inline int CountEntries(const char* dir)
{
    int count = 0;
    if (DIR* listing = opendir((std::string("/proc/self/") + dir).c_str())) {
        while (dirent* entry = readdir(listing))
            count += entry->d_name[0] != '.';
        closedir(listing);
    }
    return count;
}
inline int OpenDescriptors()
{
    return CountEntries("fd");
}
inline int Threads()
{
    return CountEntries("task");
}

} // namespace TestSupport
