#include "zq/Fs.h"

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.fs");
}

bool IsKept(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Moves by copying and then removing the source (the two paths lie on
// different file systems). Like rename, a directory may only replace an empty
// directory and a file may not replace a directory.
bool CopyAndDelete(const std::string& src, const std::string& dst)
{
    std::error_code ec;
    const fs::file_status from = fs::symlink_status(src, ec);
    if (ec)
        return false;
    const fs::file_status to = fs::symlink_status(dst, ec);
    const bool dstExists = !ec && fs::exists(to);
    if (dstExists) {
        if (fs::is_directory(from) != fs::is_directory(to))
            return false;
        if (fs::is_directory(to) && !fs::is_empty(dst, ec))
            return false;
        if (!fs::remove(dst, ec))
            return false;
    }
    if (fs::is_directory(from))
        fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    else if (fs::is_symlink(from))
        fs::copy_symlink(src, dst, ec);
    else
        fs::copy_file(src, dst, ec);
    if (ec) {
        Log().error("cannot copy %s to %s (%s)", src.c_str(), dst.c_str(), ec.message().c_str());
        std::error_code ignored;
        fs::remove_all(dst, ignored);
        return false;
    }
    fs::remove_all(src, ec);
    if (ec) {
        Log().error("copied %s to %s but cannot remove the source (%s)", src.c_str(), dst.c_str(),
                    ec.message().c_str());
        return false;
    }
    return true;
}

// A new name beside a host path, for something made there and then renamed
// over it; no other thread or process picks the same name.
std::string NameBeside(const std::string& host)
{
    static std::atomic<unsigned> s_Count{0};
    return host + ".new." + std::to_string(::getpid()) + "." + std::to_string(s_Count++);
}

// Writes a new file (mode 0644) and starts bringing it to the disk; its
// descriptor, or -1 (errno set, nothing left) when a step fails. SyncNew
// waits for it: the writeback of several files written one after another
// then goes to the disk together instead of one file after the other.
int WriteNew(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    ok = ok && ::fchmod(fd, 0644) == 0;
    if (ok) {
        // Only a hint: SyncNew brings the file to the disk either way.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return fd;
    }
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    return -1;
}

// Waits until the file WriteNew made is on the disk and closes it; false
// (errno set, the file removed) when that fails.
bool SyncNew(int fd, const std::string& path)
{
    bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        errno = saved;
    }
    return ok;
}

} // namespace

bool CFs::DelFile(const std::string& path)
{
    return ::unlink(Sys::Path(path).c_str()) == 0;
}

uint64_t CFs::FreeSpace(const std::string& path)
{
    struct statvfs st {};
    if (::statvfs(Sys::Path(path).c_str(), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool CFs::FsNodeExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(Sys::Path(path).c_str(), &st) == 0;
}

bool CFs::MkDir(const std::string& path, unsigned mode)
{
    const std::string host = Sys::Path(path);
    if (host.empty())
        return false;
    for (size_t pos = host.find('/', 1); pos != std::string::npos; pos = host.find('/', pos + 1))
        ::mkdir(host.substr(0, pos).c_str(), mode);
    ::mkdir(host.c_str(), mode);
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CFs::MoveFile(const std::string& from, const std::string& to)
{
    const std::string src = Sys::Path(from);
    const std::string dst = Sys::Path(to);
    if (::rename(src.c_str(), dst.c_str()) == 0)
        return true;
    if (errno == EXDEV)
        return CopyAndDelete(src, dst);
    Log().debug("cannot move %s to %s (%s)", src.c_str(), dst.c_str(), std::strerror(errno));
    return false;
}

bool CFs::RemoveTree(const std::string& path)
{
    const fs::path board = fs::path(path).lexically_normal();
    if (board.empty() || board == "/" || board == "." || (board.is_absolute() && board.relative_path().empty())) {
        Log().error("refusing to remove the root directory (%s)", path.c_str());
        return false;
    }
    const std::string host = Sys::Path(path);
    std::error_code ec;
    fs::remove_all(host, ec);
    if (ec) {
        Log().error("cannot remove %s (%s)", host.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool CFs::CopyTree(const std::string& from, const std::string& to)
{
    const std::string src = Sys::Path(from);
    const std::string dst = Sys::Path(to);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(src, ec))) {
        Log().error("cannot copy %s: no directory", src.c_str());
        return false;
    }
    fs::create_directories(dst, ec);
    if (!ec)
        fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                               fs::copy_options::copy_symlinks, ec);
    if (ec) {
        Log().error("cannot copy %s to %s (%s)", src.c_str(), dst.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool CFs::ReplaceLink(const std::string& target, const std::string& link)
{
    std::string host = Sys::Path(link);
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    const std::string temp = NameBeside(host);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
        Log().error("cannot make the link %s (%s)", temp.c_str(), std::strerror(errno));
        return false;
    }
    if (::rename(temp.c_str(), host.c_str()) != 0) {
        Log().error("cannot replace the link %s (%s)", host.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string CFs::NormalizeFilename(const std::string& name, const std::string& replacement)
{
    std::string safeReplacement;
    for (char c : replacement)
        if (c != '/' && c != '\0')
            safeReplacement += c;
    std::string out;
    for (char c : name) {
        if (IsKept(c))
            out += c;
        else
            out += safeReplacement;
    }
    // "." and ".." name directories, not files.
    if (out == "." || out == "..")
        out.assign(out.size(), '_');
    return out;
}

std::string CFs::RemoveExtension(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= base)
        return name;
    return name.substr(0, dot);
}

bool CFs::ReplaceFile(const std::string& path, const std::string& content)
{
    return ReplaceHostFile(Sys::Path(path), content);
}

bool CFs::ReplaceHostFile(const std::string& host, const std::string& content)
{
    return ReplaceHostFiles({{host, content}}, nullptr);
}

bool CFs::ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string>* replaced)
{
    std::vector<std::pair<std::string, std::string>> host;
    for (const auto& f : files)
        host.emplace_back(Sys::Path(f.first), f.second);
    std::vector<std::string> replacedHost;
    const bool ok = ReplaceHostFiles(host, &replacedHost);
    if (replaced) {
        replaced->clear();
        for (const auto& f : files)
            for (const auto& r : replacedHost)
                if (Sys::Path(f.first) == r)
                    replaced->push_back(f.first);
    }
    return ok;
}

bool CFs::ReplaceHostFiles(const std::vector<std::pair<std::string, std::string>>& files,
                           std::vector<std::string>* replaced)
{
    if (replaced)
        replaced->clear();
    // 1. Every content beside its place, on the disk: the files of a window
    // are all written before the first of them is waited for (a window keeps
    // the descriptors open at once few).
    const size_t kWindow = 64;
    std::vector<std::string> temps;
    bool ok = true;
    int error = 0;
    size_t bad = 0;
    for (size_t from = 0; ok && from < files.size(); from += kWindow) {
        std::vector<int> fds;
        for (size_t i = from; ok && i < std::min(files.size(), from + kWindow); ++i) {
            temps.push_back(NameBeside(files[i].first));
            const int fd = WriteNew(temps.back(), files[i].second);
            ok = fd >= 0;
            if (ok) {
                fds.push_back(fd);
            } else {
                error = errno;
                bad = i;
            }
        }
        for (size_t i = 0; i < fds.size(); ++i)
            if (!SyncNew(fds[i], temps[from + i]) && ok) {
                ok = false;
                error = errno;
                bad = from + i;
            }
        if (!ok) {
            Log().error("cannot replace %s (%s)", files[bad].first.c_str(), std::strerror(error));
            for (const auto& t : temps)
                ::unlink(t.c_str());
            return false;
        }
    }
    // 2. Renamed over their places in order. With more than one file, the
    // old one stays reachable under a name beside it until all are in place,
    // so that a failed rename puts the earlier ones back.
    const bool together = files.size() > 1;
    std::vector<std::string> backups(files.size());
    size_t done = 0;
    for (; done < files.size(); ++done) {
        const std::string& place = files[done].first;
        if (together) {
            const std::string backup = NameBeside(place);
            if (::link(place.c_str(), backup.c_str()) == 0)
                backups[done] = backup;
            else if (errno != ENOENT)
                break; // an old file that cannot be kept is not replaced
        }
        if (::rename(temps[done].c_str(), place.c_str()) != 0)
            break;
    }
    if (done < files.size()) {
        Log().error("cannot replace %s (%s)", files[done].first.c_str(), std::strerror(errno));
        for (size_t i = done; i < files.size(); ++i)
            ::unlink(temps[i].c_str());
        if (!backups[done].empty())
            ::unlink(backups[done].c_str());
        for (size_t i = done; i-- > 0;) {
            const std::string& place = files[i].first;
            const bool restored = backups[i].empty() ? ::unlink(place.c_str()) == 0
                                                     : ::rename(backups[i].c_str(), place.c_str()) == 0;
            if (!restored) {
                Log().error("cannot put the old %s back (%s)", place.c_str(), std::strerror(errno));
                if (!backups[i].empty())
                    ::unlink(backups[i].c_str());
                if (replaced)
                    replaced->insert(replaced->begin(), place);
            }
        }
        return false;
    }
    for (const auto& b : backups)
        if (!b.empty())
            ::unlink(b.c_str());
    // The renames themselves reach the disk with their directories.
    std::vector<std::string> dirs;
    for (const auto& f : files) {
        const std::string dir = fs::path(f.first).parent_path().string();
        if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end())
            continue;
        dirs.push_back(dir);
        const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    if (replaced)
        for (const auto& f : files)
            replaced->push_back(f.first);
    return true;
}

} // namespace ZQ
