#pragma once
// Read access to a tar archive (optionally compressed) through libarchive.
// The archive path is a board path, resolved under the system root.

#include <cstdint>
#include <string>
#include <vector>

namespace ZQ {

class CTarBall {
public:
    enum EntryType_e { ENTRY_FILE, ENTRY_DIRECTORY, ENTRY_SYMLINK, ENTRY_HARDLINK, ENTRY_OTHER };

    struct Entry_t {
        std::string name;     // as stored in the archive
        EntryType_e type;
        uint64_t size;
        std::string linkTarget; // for links
    };

    CTarBall() = default;
    explicit CTarBall(const std::string& path) { Open(path); }

    // Reads the archive's table of contents; false when it cannot be read.
    bool Open(const std::string& path);
    // The archive was read to its end without error.
    bool IsFileOk() const { return m_Ok; }
    const std::vector<Entry_t>& Entries() const { return m_Entries; }

    // The content of a regular-file member (a leading "./" is ignored when
    // matching); false when there is no such member.
    bool Find(const std::string& member, std::string& content) const;

    // True when a member name is relative and never leaves the archive's own
    // tree (no absolute path, no ".." component).
    static bool IsSafeName(const std::string& name);

private:
    std::string m_Path;
    bool m_Ok = false;
    std::vector<Entry_t> m_Entries;
};

} // namespace ZQ
