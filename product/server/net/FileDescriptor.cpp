/*
 * Exchanges the owned number atomically, so two threads closing at once cannot both close the same
 * descriptor.
 */
#include "net/FileDescriptor.h"

#include <unistd.h>

FileDescriptor::~FileDescriptor()
{
    close();
}

void FileDescriptor::set(int fd)
{
    const int previous = m_Fd.exchange(fd);
    if (previous >= 0 && previous != fd)
        ::close(previous);
}

int FileDescriptor::close()
{
    const int fd = m_Fd.exchange(-1);
    return fd >= 0 ? ::close(fd) : 0;
}
