/*
 * Forwards open, close and ioctl either to the kernel or to the simulated board. Open chooses by
 * Sys::IsSimulated, while Close and Ioctl choose by who owns the descriptor and so need no mode
 * check.
 */
#include "i2c/i2c_backend.h"

#include "simboard/I2cDev.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace I2cBackend {

int Open(const char* path)
{
    if (Sys::IsSimulated())
        return SimBoard::I2cDev::Open(path);
    return ::open(Sys::Path(path).c_str(), O_RDWR | O_CLOEXEC);
}

int Close(int fd)
{
    if (SimBoard::I2cDev::Owns(fd))
        return SimBoard::I2cDev::Close(fd);
    return ::close(fd);
}

int Ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (SimBoard::I2cDev::Owns(fd))
        return SimBoard::I2cDev::Ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

} // namespace I2cBackend
