/*
 * Opens, reads or writes, and closes one sysfs file per call, retrying transfers that a signal
 * interrupts. Files are reached through Sys::Path, while the simulated side is told the unresolved
 * board path.
 */
#include "gpio/SysfsFile.h"

#include "simboard/SysfsGpio.h"
#include "sys/Backend.h"
#include "sys/Root.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace SysfsFile {

int Write(const std::string& boardPath, const std::string& text)
{
    int fd = ::open(Sys::Path(boardPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as failure and is not continued, since sysfs would take the rest as a
    // new value.
    const bool whole = n == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !whole)
        return -1;
    if (Sys::IsSimulated())
        SimBoard::Sysfs::Written(boardPath, text);
    return 0;
}

int Read(const std::string& boardPath, std::string& text, size_t max)
{
    text.clear();
    int fd = ::open(Sys::Path(boardPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string buffer(max, '\0');
    ssize_t n;
    do {
        n = ::read(fd, &buffer[0], max);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0)
        return -1;
    // At the end of the file n is 0, which gives an empty text and still success.
    text = buffer.substr(0, static_cast<size_t>(n));
    return 0;
}

bool IsDirectory(const std::string& boardPath)
{
    DIR* dir = ::opendir(Sys::Path(boardPath).c_str());
    if (!dir)
        return false;
    ::closedir(dir);
    return true;
}

} // namespace SysfsFile
