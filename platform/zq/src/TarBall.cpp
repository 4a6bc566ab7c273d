#include "zq/TarBall.h"

#include "sys/Root.h"

#include <archive.h>
#include <archive_entry.h>
#include <log4cpp/Category.hh>

#include <memory>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.tarball");
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr OpenArchive(const std::string& hostPath)
{
    ArchivePtr a(archive_read_new());
    if (!a)
        return nullptr;
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), hostPath.c_str(), 10240) != ARCHIVE_OK) {
        Log().warn("%s: cannot open (%s)", hostPath.c_str(), archive_error_string(a.get()));
        return nullptr;
    }
    return a;
}

// Next member; false at the end or on an error (ok tells which).
bool NextHeader(archive* a, archive_entry*& entry, bool& ok)
{
    const int rc = archive_read_next_header(a, &entry);
    ok = rc == ARCHIVE_EOF;
    return rc == ARCHIVE_OK || rc == ARCHIVE_WARN;
}

// Reads the current member's data (all of it, so that a truncated archive
// shows); appends it to content when given.
bool ReadData(archive* a, std::string* content)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return true;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return false;
        if (content) {
            // Sparse members give their holes as gaps between blocks.
            if (static_cast<uint64_t>(offset) > content->size())
                content->resize(static_cast<size_t>(offset), '\0');
            content->append(static_cast<const char*>(block), size);
        }
    }
}

std::string WithoutDotSlash(const std::string& name)
{
    std::string n = name;
    while (n.compare(0, 2, "./") == 0)
        n.erase(0, 2);
    return n;
}

} // namespace

bool CTarBall::Open(const std::string& path)
{
    m_Path = Sys::Path(path);
    m_Ok = false;
    m_Entries.clear();
    ArchivePtr a = OpenArchive(m_Path);
    if (!a)
        return false;
    archive_entry* e = nullptr;
    bool ok = false;
    while (NextHeader(a.get(), e, ok)) {
        Entry_t entry;
        const char* name = archive_entry_pathname(e);
        entry.name = name ? name : "";
        entry.size = static_cast<uint64_t>(archive_entry_size(e));
        const char* hardlink = archive_entry_hardlink(e);
        const char* symlink = archive_entry_symlink(e);
        if (hardlink) {
            entry.type = ENTRY_HARDLINK;
            entry.linkTarget = hardlink;
        } else {
            switch (archive_entry_filetype(e)) {
            case AE_IFREG: entry.type = ENTRY_FILE; break;
            case AE_IFDIR: entry.type = ENTRY_DIRECTORY; break;
            case AE_IFLNK:
                entry.type = ENTRY_SYMLINK;
                entry.linkTarget = symlink ? symlink : "";
                break;
            default: entry.type = ENTRY_OTHER; break;
            }
        }
        m_Entries.push_back(entry);
        if (!ReadData(a.get(), nullptr))
            break;
    }
    if (!ok)
        Log().warn("%s: damaged archive (%s)", m_Path.c_str(), archive_error_string(a.get()));
    m_Ok = ok;
    return m_Ok;
}

bool CTarBall::Find(const std::string& member, std::string& content) const
{
    content.clear();
    if (m_Path.empty())
        return false;
    ArchivePtr a = OpenArchive(m_Path);
    if (!a)
        return false;
    const std::string wanted = WithoutDotSlash(member);
    archive_entry* e = nullptr;
    bool ok = false;
    while (NextHeader(a.get(), e, ok)) {
        const char* name = archive_entry_pathname(e);
        if (name && archive_entry_filetype(e) == AE_IFREG && !archive_entry_hardlink(e) &&
            WithoutDotSlash(name) == wanted) {
            if (ReadData(a.get(), &content))
                return true;
            content.clear();
            return false;
        }
    }
    return false;
}

bool CTarBall::IsSafeName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace ZQ
