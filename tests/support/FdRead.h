#pragma once
// Reading what a peer sends on a descriptor (socket, pipe, pseudo-terminal)
// with a generous limit per wait instead of sleeps.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace TestSupport {

// Reads until more(got) is false, nothing arrives for limitMs, or the end;
// never more than atMost bytes in all.
inline std::string ReadWhile(int fd, const std::function<bool(const std::string&)>& more, int limitMs = 20000,
                             size_t atMost = std::string::npos)
{
    std::string got;
    char buffer[8192];
    while (got.size() < atMost && more(got)) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, limitMs) != 1)
            break;
        const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), atMost - got.size()));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Up to count bytes; fewer when nothing more came within limitMs.
inline std::string ReadUpTo(int fd, size_t count, int limitMs = 20000)
{
    return ReadWhile(fd, [](const std::string&) { return true; }, limitMs, count);
}

// Reads until what came ends with the given text.
inline std::string ReadUntilEnd(int fd, const std::string& end, int limitMs = 20000)
{
    return ReadWhile(
        fd,
        [&](const std::string& got) {
            return got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0;
        },
        limitMs);
}

} // namespace TestSupport
