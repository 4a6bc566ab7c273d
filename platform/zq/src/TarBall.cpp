/*
 * Lists, reads and unpacks tar archives through libarchive. Open walks the whole archive once,
 * fills the member list and remembers the path; Find and ExtractTo do not use that list but open
 * the path again and walk the members themselves. The walks share NextHeader and ReadData, whose
 * sink callback decides what happens to each block and can stop the read. Listing and unpacking
 * each keep their own running totals against the limits passed to them.
 */
#include "zq/TarBall.h"

#include "sys/Root.h"

#include <archive.h>
#include <archive_entry.h>
#include <log4cpp/Category.hh>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace ZQ {

namespace {

log4cpp::Category& Log()
{
    return log4cpp::Category::getInstance("zq.tarball");
}

// Frees the reader on the early returns too; archive_read_free also closes it.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr OpenArchive(const std::string& hostPath)
{
    // libarchive reads standard input for an empty name.
    if (hostPath.empty())
        return nullptr;
    ArchivePtr a(archive_read_new());
    if (!a)
        return nullptr;
    // Tar only, and only compressions libarchive decodes itself: some of
    // its other filters would start an outside program for the archive.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), hostPath.c_str(), 10240) != ARCHIVE_OK) {
        // The error text belongs to the reader, so it is logged before the return frees it.
        Log().warn("%s: cannot open (%s)", hostPath.c_str(), archive_error_string(a.get()));
        return nullptr;
    }
    return a;
}

// Next member; false at the end or on an error (ok tells which).
bool NextHeader(archive* a, archive_entry*& entry, bool& ok)
{
    const int rc = archive_read_next_header(a, &entry);
    // Stays false while members are being returned, so a loop left early on a read error also
    // counts as not having reached the end.
    ok = rc == ARCHIVE_EOF;
    return rc == ARCHIVE_OK || rc == ARCHIVE_WARN;
}

// Reads the current member's data blocks, all of them (so that a truncated
// archive shows), giving each with its offset to the sink; false on a read
// error or when the sink refuses a block.
using BlockSink = std::function<bool(const void* block, size_t size, uint64_t offset)>;
bool ReadData(archive* a, const BlockSink& sink)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return true;
        // A warning still delivers usable data; other results end the read.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return false;
        // A negative offset would turn into a huge unsigned one in the cast.
        if (offset < 0 || !sink(block, size, static_cast<uint64_t>(offset)))
            return false;
    }
}

// A member stored with holes: a sparse map in its header, or (in whatever
// form the holes come) data blocks that do not follow each other.
bool HasSparseMap(archive_entry* e)
{
    return archive_entry_sparse_count(e) > 0;
}

std::string WithoutDotSlash(const std::string& name)
{
    std::string n = name;
    // Repeated prefixes go too: "././a" becomes "a".
    while (n.compare(0, 2, "./") == 0)
        n.erase(0, 2);
    return n;
}

struct WriterCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};
using WriterPtr = std::unique_ptr<archive, WriterCloser>;

// Copies the current member's data from the reader to the disk writer:
// contiguous blocks only, never more than the declared size.
bool CopyData(archive* in, archive* out, uint64_t declared)
{
    uint64_t written = 0;
    return ReadData(in, [&](const void* block, size_t size, uint64_t offset) {
        // written never passes declared, so the subtraction cannot wrap. With 1000 declared and
        // 600 written, a block of 500 is refused because only 400 are left.
        if (offset != written || size > declared - written)
            return false;
        written += size;
        return archive_write_data_block(out, block, size, static_cast<la_int64_t>(offset)) >= ARCHIVE_OK;
    });
}

// What the members so far unpack to.
struct Totals {
    uint64_t bytes = 0;
    uint64_t members = 0;
};

// Adds a member to the running totals; false when the member or the totals
// pass the limits.
bool WithinLimits(const CTarBall::Limits_t& limits, uint64_t size, Totals& totals)
{
    // Each member is charged 512 bytes on top of its data, so empty members use up the total as
    // well.
    const uint64_t header = 512;
    // The UINT64_MAX test keeps size + header from wrapping, and bytes never passes the total, so
    // that subtraction holds too. With a total of 2048 and 1024 used, a member of 600 needs 1112
    // and is refused; the totals then stay as they were.
    if (size > limits.member || size > UINT64_MAX - header || size + header > limits.total - totals.bytes ||
        totals.members >= limits.members)
        return false;
    totals.bytes += size + header;
    ++totals.members;
    return true;
}

} // namespace

bool CTarBall::Open(const std::string& path, const Limits_t& limits)
{
    // The path is set before the archive is opened and stays set after a failure, while m_Ok turns
    // true only at the very end.
    m_Path = Sys::Path(path);
    m_Ok = false;
    m_Entries.clear();
    ArchivePtr a = OpenArchive(m_Path);
    if (!a)
        return false;
    archive_entry* e = nullptr;
    bool ok = false;
    Totals totals;
    while (NextHeader(a.get(), e, ok)) {
        Entry_t entry;
        const char* name = archive_entry_pathname(e);
        entry.name = name ? name : "";
        entry.size = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        entry.sparse = HasSparseMap(e);
        const char* hardlink = archive_entry_hardlink(e);
        const char* symlink = archive_entry_symlink(e);
        // A hard link is known by its link name, not by its file type, so this test comes before
        // the switch.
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
        if (!WithinLimits(limits, entry.size, totals)) {
            Log().warn("%s: member %s (%llu bytes) passes the size limits", m_Path.c_str(), entry.name.c_str(),
                       static_cast<unsigned long long>(entry.size));
            // The member that passed the limits is still listed, as the last entry.
            m_Entries.push_back(entry);
            return false;
        }
        uint64_t next = 0;
        // The data is read but not kept. A block at 1024 after one that ended at 512 shows a hole;
        // the sink accepts it and only marks the entry, so that listing goes on.
        const bool read = ReadData(a.get(), [&](const void*, size_t size, uint64_t offset) {
            if (offset != next)
                entry.sparse = true;
            next = offset + size;
            return true;
        });
        // A file of 4096 bytes whose last block ends at 1024 has no block to reveal the missing
        // rest.
        if (next < entry.size && entry.type == ENTRY_FILE)
            entry.sparse = true; // a hole at the end
        m_Entries.push_back(entry);
        // The damaged member is already in the list; ok is still false from its header, so Open
        // reports failure.
        if (!read)
            break;
    }
    if (!ok)
        Log().warn("%s: damaged archive (%s)", m_Path.c_str(), archive_error_string(a.get()));
    m_Ok = ok;
    return m_Ok;
}

// Returns the first regular file of that name. The archive is read from the start on each call,
// and content is left empty when the result is false.
bool CTarBall::Find(const std::string& member, std::string& content, size_t maxSize) const
{
    content.clear();
    if (m_Path.empty())
        return false;
    ArchivePtr a = OpenArchive(m_Path);
    if (!a)
        return false;
    // The prefix is removed on both sides, so "./etc/x" and "etc/x" match each other.
    const std::string wanted = WithoutDotSlash(member);
    archive_entry* e = nullptr;
    bool ok = false;
    while (NextHeader(a.get(), e, ok)) {
        const char* name = archive_entry_pathname(e);
        // Links and directories of the wanted name are passed over and the search goes on.
        if (!name || archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) ||
            WithoutDotSlash(name) != wanted)
            continue;
        const la_int64_t declared = archive_entry_size(e);
        // A matching file that is refused ends the search; a later member of the same name is not
        // tried.
        if (HasSparseMap(e) || declared < 0 || static_cast<uint64_t>(declared) > maxSize) {
            Log().warn("%s: member %s is sparse or larger than %zu bytes", m_Path.c_str(), name, maxSize);
            return false;
        }
        const bool read = ReadData(a.get(), [&](const void* block, size_t size, uint64_t offset) {
            // Blocks must follow each other without gaps. content never grows past maxSize, so the
            // subtraction cannot wrap.
            if (offset != content.size() || size > maxSize - content.size())
                return false;
            content.append(static_cast<const char*>(block), size);
            return true;
        });
        // Data that ends before the declared size counts as a failure, and the part already read
        // is discarded.
        if (read && content.size() == static_cast<uint64_t>(declared))
            return true;
        content.clear();
        return false;
    }
    return false;
}

bool CTarBall::HasDuplicateNames() const
{
    std::set<std::string> names;
    // Names are compared in their reduced form, so "./a/" and "a" are duplicates. Only the entries
    // listed by Open are looked at.
    for (const auto& entry : m_Entries)
        if (!names.insert(MemberName(entry.name)).second)
            return true;
    return false;
}

std::string CTarBall::MemberName(const std::string& raw)
{
    std::string name = WithoutDotSlash(raw);
    // "./dir//" becomes "dir", while "./" and "/" become empty.
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// Members are checked and written one at a time in archive order, so a false result can leave
// earlier members in the directory.
bool CTarBall::ExtractTo(const std::string& dir, const MemberFilter& filter, const Limits_t& limits) const
{
    if (m_Path.empty())
        return false;
    std::string hostDir = Sys::Path(dir);
    // The slashes must go before lstat, which would follow a symbolic link written with a slash at
    // its end. A lone "/" is kept.
    while (hostDir.size() > 1 && hostDir.back() == '/')
        hostDir.pop_back();
    struct stat st {};
    if (::lstat(hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Log().warn("%s: cannot extract into %s: no directory", m_Path.c_str(), hostDir.c_str());
        return false;
    }
    ArchivePtr in = OpenArchive(m_Path);
    WriterPtr out(archive_write_disk_new());
    if (!in || !out)
        return false;
    // No owners, no set-id bits, and libarchive's own guards against
    // writing through links or leaving the directory.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    bool ok = false;
    Totals totals;
    std::set<std::string> seen;
    while (NextHeader(in.get(), e, ok)) {
        const char* raw = archive_entry_pathname(e);
        const std::string name = MemberName(raw ? raw : "");
        const mode_t type = archive_entry_filetype(e);
        const bool isDir = type == AE_IFDIR;
        if (archive_entry_hardlink(e) || (type != AE_IFREG && !isDir)) {
            Log().warn("%s: member %s is no regular file or directory; not extracted", m_Path.c_str(),
                       raw ? raw : "");
            return false;
        }
        // "./" has been reduced to an empty name by now, while "." comes through unchanged.
        if (isDir && (name.empty() || name == "."))
            continue; // the archive's own top directory
        if (!IsSafeName(name)) {
            Log().warn("%s: member %s leaves the archive's tree; not extracted", m_Path.c_str(), raw ? raw : "");
            return false;
        }
        // Names are recorded before the filter is asked, so a second copy of a skipped member also
        // stops the extraction.
        if (!seen.insert(name).second) {
            Log().warn("%s: member %s appears twice; not extracted", m_Path.c_str(), name.c_str());
            return false;
        }
        // Without a filter, each member that reaches this point is taken.
        const ExtractChoice_e choice = filter ? filter(name, isDir ? ENTRY_DIRECTORY : ENTRY_FILE) : EXTRACT_MEMBER;
        if (choice == SKIP_MEMBER)
            continue;
        if (choice == REFUSE_ARCHIVE) {
            Log().warn("%s: unexpected member %s; not extracted", m_Path.c_str(), name.c_str());
            return false;
        }
        const la_int64_t declared = std::max<la_int64_t>(archive_entry_size(e), 0);
        // Counted only after the filter's choice, so skipped members use up none of the limits.
        if (HasSparseMap(e) || !WithinLimits(limits, static_cast<uint64_t>(declared), totals)) {
            Log().warn("%s: member %s is sparse or passes the size limits; not extracted", m_Path.c_str(),
                       name.c_str());
            return false;
        }
        // The target directory is put in front only now, because the checks above work on the name
        // relative to the archive.
        archive_entry_set_pathname(e, (hostDir + "/" + name).c_str());
        // The order matters: the header creates the file or directory, the data follows, and
        // finishing completes the entry. Directories have no data to copy.
        if (archive_write_header(out.get(), e) < ARCHIVE_OK ||
            (!isDir && !CopyData(in.get(), out.get(), static_cast<uint64_t>(declared))) ||
            archive_write_finish_entry(out.get()) < ARCHIVE_OK) {
            // Either side may have failed, so the reader's message is used when the writer has
            // none.
            Log().warn("%s: cannot extract %s (%s)", m_Path.c_str(), name.c_str(),
                       archive_error_string(out.get()) ? archive_error_string(out.get())
                                                       : archive_error_string(in.get()));
            return false;
        }
    }
    if (!ok) {
        Log().warn("%s: damaged archive (%s)", m_Path.c_str(), archive_error_string(in.get()));
        return false;
    }
    // libarchive puts off some work until the close, such as directory times, so its result
    // decides as well.
    return archive_write_close(out.get()) == ARCHIVE_OK;
}

bool CTarBall::IsSafeName(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // Looks at each part between slashes. "a/b/.." yields "a", "b" and "..", and is refused;
    // "a..b" passes, since only a whole part equal to ".." counts.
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
