// Framework files: JSON documents read from and written to board paths.

#include "trm/Param.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace TRM {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("trm.file");
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool CParam::DeserializeFile(const std::string& path)
{
    std::ifstream in(Sys::Path(path), std::ios::binary);
    if (!in) {
        *this = CParam();
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Deserialize(text.str());
}

bool CParam::SerializeToFile(const std::string& path) const
{
    // The new content goes to a temporary file beside the target, reaches the
    // disk, and then replaces the target in one rename: a crash leaves either
    // the old or the new file, never a part of one.
    const std::string target = Sys::Path(path);
    std::string temp = target + ".tmpXXXXXX";
    const int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        Log().error("cannot create a temporary file for %s: %s", target.c_str(), std::strerror(errno));
        return false;
    }
    const std::string text = Serialize(true) + "\n";
    int err = 0;
    if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        Log().error("cannot write %s: %s", target.c_str(), std::strerror(err));
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dirFd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

CTrmFile::CTrmFile(const std::string& path)
{
    CParam doc;
    m_Loaded = doc.DeserializeFile(path);
    if (!m_Loaded)
        return;
    if (doc.IsObject() && doc.Length() == 1 && doc.HasMember("Body"))
        m_Body = doc["Body"];
    else
        m_Body = doc;
}

} // namespace TRM
