#pragma once
// What this test process holds: its open descriptors and its threads, for
// tests that check a server does not spend one per peer, and how one of its
// threads waits, for tests that check an idle thread does not wake.

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

// The threads of this process: each one's id and name.
inline std::vector<std::pair<pid_t, std::string>> ThreadNames()
{
    std::vector<std::pair<pid_t, std::string>> threads;
    if (DIR* listing = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(listing)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (entry->d_name[0] != '.' && std::getline(comm, name))
                threads.emplace_back(static_cast<pid_t>(std::stol(entry->d_name)), name);
        }
        closedir(listing);
    }
    return threads;
}

// The id of the thread of this process with the given name, 0 when there
// is none.
inline pid_t ThreadNamed(const std::string& name)
{
    for (const auto& thread : ThreadNames())
        if (thread.second == name)
            return thread.first;
    return 0;
}

// How a thread of this process waits now, from /proc/self/task/TID/syscall
// (the call's number, then its arguments; x86-64 numbers): "futex forever"
// for a futex wait without a time-out, "futex until" for one with, else
// "other".
inline std::string FutexWaitOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number, uaddr, op, value, timeout;
    if (!(in >> number >> uaddr >> op >> value >> timeout) || number != "202")
        return "other";
    return std::stoull(timeout, nullptr, 16) == 0 ? "futex forever" : "futex until";
}

} // namespace TestSupport
