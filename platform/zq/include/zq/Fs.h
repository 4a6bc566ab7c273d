#pragma once
// File-system helpers. Paths are board paths, resolved under the system root.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ZQ {

class CFs {
public:
    // Removes a file or a symbolic link (not its target). False when nothing
    // was removed.
    static bool DelFile(const std::string& path);
    // Anything exists at the path (a dangling link counts).
    static bool FsNodeExists(const std::string& path);
    // Creates the directory and missing parents; true when it exists afterwards.
    static bool MkDir(const std::string& path, unsigned mode = 0777);
    // Moves a file or a directory (across file systems too).
    static bool MoveFile(const std::string& from, const std::string& to);
    // Removes a file, a link (never what it points to) or a whole directory
    // tree. True when nothing is left at the path. The root directory itself
    // ("/", "" or "/.") is never removed.
    static bool RemoveTree(const std::string& path);
    // Copies the content of the directory from into the directory to (made
    // with its parents when missing), replacing files of the same name;
    // links are copied as links. False when from is no directory or a file
    // cannot be copied.
    static bool CopyTree(const std::string& from, const std::string& to);
    // Makes link a symbolic link holding target, in one step: a new link is
    // made beside it under a name of its own and renamed over the old one,
    // so that the link never goes missing. False (old link untouched) when a
    // step fails.
    static bool ReplaceLink(const std::string& target, const std::string& link);
    // The bytes that may still be written to the file system holding path;
    // 0 when it cannot be told.
    static uint64_t FreeSpace(const std::string& path);
    // Keeps letters, digits, '.', '-' and '_' and puts replacement in place of
    // every other character (so the result never holds a '/').
    static std::string NormalizeFilename(const std::string& name, const std::string& replacement = "_");
    // The name without its last extension ("a.tar.gz" gives "a.tar"; a leading
    // dot alone is not an extension).
    static std::string RemoveExtension(const std::string& name);
    // Writes the content to a new file beside path, brings it to the disk and
    // renames it over path (mode 0644), so that a reader, or the next start
    // after a crash, sees the old or the new content whole, and a link at
    // path is replaced, never followed. False (path untouched) when a step
    // fails.
    static bool ReplaceFile(const std::string& path, const std::string& content);
    // The same for a path of this machine, not resolved under the system
    // root (files named on the command line for the tests).
    static bool ReplaceHostFile(const std::string& hostPath, const std::string& content);
    // Replaces several files (path, content) together: every content is
    // written beside its path first; only when all are on the disk are they
    // renamed over their paths, and when a rename fails the files replaced
    // before it get their old content back. True when all were replaced;
    // false when none was, or, should putting an old one back fail too,
    // with replaced naming those that stay replaced (in order).
    static bool ReplaceFiles(const std::vector<std::pair<std::string, std::string>>& files,
                             std::vector<std::string>* replaced = nullptr);
    static bool ReplaceHostFiles(const std::vector<std::pair<std::string, std::string>>& hostFiles,
                                 std::vector<std::string>* replaced = nullptr);
};

} // namespace ZQ
