/*
 * Sends each video node call either to the simulated board's model or to the kernel. Close, Ioctl
 * and Mmap ask the model whether it owns the descriptor; Open, Munmap and Poll have no single
 * descriptor to ask about, so they go by whether the board is simulated.
 */
#include "v4l2/v4l2_backend.h"

#include "simboard/V4l2Dev.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace V4l2Backend {

namespace {
SimBoard::V4l2Dev& Model() { return SimBoard::V4l2Dev::Instance(); }
} // namespace

int Open(const char* path, int flags)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (Sys::IsSimulated())
        return Model().Open(path, flags);
    return ::open(Sys::Path(path).c_str(), flags | O_CLOEXEC);
}

int Close(int fd)
{
    if (Model().Owns(fd))
        return Model().Close(fd);
    return ::close(fd);
}

int Ioctl(int fd, unsigned long request, void* arg)
{
    if (Model().Owns(fd))
        return Model().Ioctl(fd, request, arg);
    int r;
    // A signal can interrupt the kernel call with EINTR; the same request is then issued again, so
    // callers do not see that error from here.
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

void* Mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    if (Model().Owns(fd))
        return Model().Mmap(length, prot, flags, fd, offset);
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int Munmap(void* address, size_t length)
{
    if (Sys::IsSimulated())
        return Model().Munmap(address, length);
    return ::munmap(address, length);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    // One call goes wholly to one side, so simulated and kernel descriptors cannot be mixed in
    // fds.
    if (Sys::IsSimulated())
        return Model().Poll(fds, count, timeoutMs);
    return ::poll(fds, count, timeoutMs);
}

} // namespace V4l2Backend
