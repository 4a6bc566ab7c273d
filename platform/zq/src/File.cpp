/*
 * Wraps one file descriptor with whole-buffer reads and writes that carry on after signals and
 * short transfers. Open translates the board path to a host path and must succeed first; without
 * it the other operations report failure, and Close does nothing. Reading, writing and seeking
 * share the file position of the descriptor.
 */
#include "zq/File.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.file");
}

// Gives false for an unknown mode, so that Open never uses flags that were not set.
bool ModeFlags(unsigned mode, int& flags)
{
    switch (mode) {
    case CFile::MODE_READ: flags = O_RDONLY; return true;
    case CFile::MODE_READ_WRITE: flags = O_RDWR; return true;
    case CFile::MODE_APPEND: flags = O_WRONLY | O_CREAT | O_APPEND; return true;
    case CFile::MODE_READ_WRITE_CREATE: flags = O_RDWR | O_CREAT; return true;
    case CFile::MODE_WRITE_TRUNCATE:
    case CFile::MODE_WRITE_CREATE: flags = O_WRONLY | O_CREAT | O_TRUNC; return true;
    // Truncated once it is known to be a plain file; a pipe does not block.
    case CFile::MODE_WRITE_TRUNCATE_PLAIN: flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK; return true;
    default: return false;
    }
}

} // namespace

CFile::~CFile()
{
    Close();
}

// Closes the file held before, even if the new one then fails to open. The members are set only
// after the last check, so a failed Open leaves the object closed.
bool CFile::Open(const std::string& path, unsigned mode, unsigned /*access*/, bool sync)
{
    Close();
    int flags = 0;
    if (!ModeFlags(mode, flags)) {
        Log().error("%s: unknown open mode %u", path.c_str(), mode);
        return false;
    }
    flags |= O_CLOEXEC;
    if (sync)
        flags |= O_SYNC;
    const std::string host = Sys::Path(path);
    int fd;
    do {
        fd = ::open(host.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Log().debug("%s: cannot open (%s)", host.c_str(), std::strerror(errno));
        return false;
    }
    if (mode == MODE_WRITE_TRUNCATE_PLAIN) {
        struct stat st {};
        // The checks use the open descriptor, so they apply to the very file that is then emptied.
        // Non-blocking mode served only the opening and is switched off again.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            Log().debug("%s: not a plain file", host.c_str());
            ::close(fd);
            return false;
        }
    }
    m_Fd = fd;
    m_Path = host;
    return true;
}

void CFile::Close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    m_Path.clear();
}

// Returns fewer bytes than asked at the end of the file, or when an error follows some data; -1
// only if nothing was read before the error.
long CFile::Read(void* buffer, size_t size)
{
    if (m_Fd < 0)
        return -1;
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(m_Fd, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            if (done == 0)
                return -1;
            break;
        }
    }
    return static_cast<long>(done);
}

// Returns the full size or -1; after -1, part of the buffer may already be in the file.
long CFile::Write(const void* buffer, size_t size)
{
    if (m_Fd < 0)
        return -1;
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_Fd, p + done, size - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return -1;
    }
    return static_cast<long>(done);
}

bool CFile::Flush()
{
    if (m_Fd < 0)
        return false;
    // Pipes, sockets and some device nodes have nothing to flush.
    return ::fsync(m_Fd) == 0 || errno == EINVAL || errno == EROFS;
}

// Unlike Flush, fdatasync may leave out metadata that is not needed to read the data back, such as
// the modification time.
bool CFile::SyncData()
{
    if (m_Fd < 0)
        return false;
    return ::fdatasync(m_Fd) == 0 || errno == EINVAL || errno == EROFS;
}

bool CFile::Truncate(int64_t size)
{
    if (m_Fd < 0 || size < 0)
        return false;
    int ret;
    do {
        ret = ::ftruncate(m_Fd, static_cast<off_t>(size));
    } while (ret != 0 && errno == EINTR);
    return ret == 0;
}

bool CFile::Seek(int64_t offset)
{
    if (m_Fd < 0 || offset < 0)
        return false;
    return ::lseek(m_Fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t CFile::GetSize() const
{
    struct stat st {};
    if (m_Fd < 0 || ::fstat(m_Fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// Reads from the start whatever the position was, and leaves it at the end on success.
bool CFile::ReadAll(std::string& content, size_t maxSize)
{
    content.clear();
    if (!Seek(0))
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(m_Fd, buffer, sizeof(buffer));
        // content never exceeds maxSize, so the subtraction cannot wrap. With a limit of 100 and
        // 80 bytes held, a read of 30 exceeds the 20 left and fails with empty content.
        if (n > 0 && static_cast<size_t>(n) > maxSize - content.size()) {
            content.clear();
            return false;
        }
        if (n > 0)
            content.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

} // namespace ZQ
