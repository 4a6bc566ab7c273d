/*
 * Sends device node calls either to the simulated interrupt sources or to the system call of the
 * same kind. Opening decides by the board in use; the later calls decide by who owns the
 * descriptor, so it goes back to the side that issued it.
 */
#include "uio/uio_backend.h"

#include "simboard/UioDev.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace UioBackend {

int Open(const char* path)
{
    if (Sys::IsSimulated())
        return SimBoard::UioDev::Open(path);
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    return ::open(Sys::Path(path).c_str(), O_RDWR | O_CLOEXEC);
}

int Close(int fd)
{
    if (SimBoard::UioDev::Owns(fd))
        return SimBoard::UioDev::Close(fd);
    return ::close(fd);
}

long Write(int fd, const void* buffer, size_t size)
{
    if (SimBoard::UioDev::Owns(fd))
        return SimBoard::UioDev::Write(fd, buffer, size);
    return ::write(fd, buffer, size);
}

int Poll(int fd, int timeoutMs)
{
    if (SimBoard::UioDev::Owns(fd))
        return SimBoard::UioDev::Poll(fd, timeoutMs);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}

long Read(int fd, void* buffer, size_t size)
{
    if (SimBoard::UioDev::Owns(fd))
        return SimBoard::UioDev::Read(fd, buffer, size);
    return ::read(fd, buffer, size);
}

} // namespace UioBackend
