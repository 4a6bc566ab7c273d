/*
 * Keeps one process-wide directory and puts it before absolute paths.
 */
#include "sys/Root.h"

namespace Sys {

namespace {
std::string& RootDir()
{
    static std::string dir;
    return dir;
}
} // namespace

void Root::Set(const std::string& dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (d == "/")
        d.clear();
    RootDir() = d;
}

const std::string& Root::Get()
{
    return RootDir();
}

std::string Root::Resolve(const std::string& path)
{
    const std::string& root = RootDir();
    if (root.empty() || path.empty() || path[0] != '/')
        return path;
    // A path already below the root is not prefixed twice: with the root /tmp/a, /tmp/a/x stays as
    // it is, while /tmp/ab becomes /tmp/a/tmp/ab.
    if (path.compare(0, root.size(), root) == 0 &&
        (path.size() == root.size() || path[root.size()] == '/'))
        return path;
    return root + path;
}

} // namespace Sys
