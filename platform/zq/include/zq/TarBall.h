#pragma once
// Read access to a tar archive (uncompressed or gzip, bzip2, xz or zstd)
// through libarchive; other archive formats are not archives here.
// The archive path is a board path, resolved under the system root.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZQ {

class CTarBall {
public:
    enum EntryType_e { ENTRY_FILE, ENTRY_DIRECTORY, ENTRY_SYMLINK, ENTRY_HARDLINK, ENTRY_OTHER };

    struct Entry_t {
        std::string name;     // as stored in the archive
        EntryType_e type;
        uint64_t size;          // the size it unpacks to (holes of a sparse member included)
        std::string linkTarget; // for links
        bool sparse = false;    // stored with holes
    };

    // Bounds on what an archive unpacks to. The total counts every member's
    // size plus 512 bytes per member (its header).
    struct Limits_t {
        uint64_t member = UINT64_MAX;
        uint64_t total = UINT64_MAX;
        uint64_t members = UINT64_MAX; // how many members
    };

    CTarBall() = default;
    explicit CTarBall(const std::string& path) { Open(path, Limits_t{}); }
    CTarBall(const std::string& path, const Limits_t& limits) { Open(path, limits); }

    // Reads the archive's table of contents; false when it cannot be read or
    // a member's declared size passes the limits (the listing stops there,
    // before that member's data is decompressed).
    bool Open(const std::string& path, const Limits_t& limits);
    bool Open(const std::string& path) { return Open(path, Limits_t{}); }
    // The archive was read to its end without error.
    bool IsFileOk() const { return m_Ok; }
    const std::vector<Entry_t>& Entries() const { return m_Entries; }

    // The content of the first regular-file member of that name (a leading
    // "./" is ignored when matching); false when there is no such member, or
    // it is sparse or larger than maxSize (nothing more than maxSize bytes is
    // ever read).
    bool Find(const std::string& member, std::string& content, size_t maxSize) const;

    // Two members have the same name (as MemberName gives it).
    bool HasDuplicateNames() const;
    // A member name without leading "./" and trailing '/'.
    static std::string MemberName(const std::string& raw);

    // What an extraction does with one member.
    enum ExtractChoice_e { EXTRACT_MEMBER, SKIP_MEMBER, REFUSE_ARCHIVE };
    // Decides on a member by its name (without a leading "./" or a trailing
    // '/') and type (ENTRY_FILE or ENTRY_DIRECTORY).
    using MemberFilter = std::function<ExtractChoice_e(const std::string& name, EntryType_e type)>;

    // Writes the archive's members below dir (a board path: an existing
    // directory), the filter choosing which ones (all when empty). Only
    // regular files and directories with safe names (IsSafeName) are taken:
    // any link, device or other member, any unsafe name and any member the
    // filter refuses fails the whole extraction, and so do a sparse member,
    // two members of one name and a member or a total (of the members
    // extracted) beyond the limits. Owners are not restored and set-id bits
    // are dropped. False on any failure (what was written so far stays:
    // extract into a fresh directory and remove it on failure).
    bool ExtractTo(const std::string& dir, const MemberFilter& filter, const Limits_t& limits) const;
    bool ExtractTo(const std::string& dir, const MemberFilter& filter = MemberFilter()) const
    {
        return ExtractTo(dir, filter, Limits_t{});
    }

    // True when a member name is relative and never leaves the archive's own
    // tree (no absolute path, no ".." component).
    static bool IsSafeName(const std::string& name);

private:
    std::string m_Path;
    bool m_Ok = false;
    std::vector<Entry_t> m_Entries;
};

} // namespace ZQ
