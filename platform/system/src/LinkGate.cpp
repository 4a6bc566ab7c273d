#include "sys/LinkGate.h"

#include "sys/Backend.h"

#include <log4cpp/Category.hh>

#include <mutex>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sys {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("qrl.linkgate");
}

// The target of a namespace link ("net:[4026531840]"); "" when unreadable.
std::string NamespaceOf(const char* link)
{
    char buffer[64];
    const ssize_t n = readlink(link, buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::mutex s_Lock;
std::set<std::pair<std::string, std::string>> s_Logged; // guarded by s_Lock

} // namespace

// A bind mount below "/var/run/netns/" that `ip netns add` made.
bool LinkGate::InNamedNetNamespace()
{
    struct stat own {};
    if (stat("/proc/self/ns/net", &own) != 0)
        return false;
    DIR* dir = opendir("/var/run/netns");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        struct stat named {};
        const std::string path = std::string("/var/run/netns/") + entry->d_name;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &named) == 0 && named.st_ino == own.st_ino &&
            named.st_dev == own.st_dev) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool LinkGate::InInitialNetNamespace()
{
    const std::string own = NamespaceOf("/proc/self/ns/net");
    const std::string initial = NamespaceOf("/proc/1/ns/net");
    if (!own.empty() && !initial.empty())
        return own == initial;
    // Where the first process's namespace cannot be read (a container),
    // only a named namespace counts as another one.
    return !InNamedNetNamespace();
}

bool LinkGate::IsOpen()
{
    return !IsSimulated() || (InNamedNetNamespace() && !InInitialNetNamespace());
}

bool LinkGate::Allow(const std::string& action, const std::string& ifname)
{
    if (IsOpen())
        return true;
    std::lock_guard<std::mutex> g(s_Lock);
    if (s_Logged.insert({action, ifname}).second)
        Log().warn("%s on \"%s\" not made: the simulated board acts on links only in a lab (scripts/run --lab)",
                   action.c_str(), ifname.c_str());
    return false;
}

void LinkGate::ForgetLogged()
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Logged.clear();
}

} // namespace Sys
