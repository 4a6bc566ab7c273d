#pragma once
// Waits until a socket has something to read.

#include "net/FileDescriptor.h"

struct fd_wait {
    enum Result { Failed = 0, Timeout = 1, Readable = 2 };
    // One wait of up to `seconds`: 0 the wait failed (errno says why), 1 time
    // out, 2 readable (also an end of the connection or an error pending on
    // it, which the next receive reports).
    static int waitFor(const FileDescriptor& fd, unsigned seconds);
};
