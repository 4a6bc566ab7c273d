#include "net/FdWait.h"

#include "zq/Thread.h"

#include <climits>

#include <poll.h>

int fd_wait::waitFor(const FileDescriptor& fd, unsigned seconds)
{
    // poll rather than select: a descriptor number above FD_SETSIZE must not
    // write past a descriptor set.
    pollfd entry{fd.get(), POLLIN, 0};
    const int limitMs = seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
    const int rc = ZQ::CThread::Poll(&entry, 1, limitMs);
    if (rc < 0)
        return Failed;
    return rc == 0 ? Timeout : Readable;
}
