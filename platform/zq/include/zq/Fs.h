#pragma once
// File-system helpers. Paths are board paths, resolved under the system root.

#include <string>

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
    // Keeps letters, digits, '.', '-' and '_' and puts replacement in place of
    // every other character (so the result never holds a '/').
    static std::string NormalizeFilename(const std::string& name, const std::string& replacement = "_");
    // The name without its last extension ("a.tar.gz" gives "a.tar"; a leading
    // dot alone is not an extension).
    static std::string RemoveExtension(const std::string& name);
    // Writes the content to a new file beside path and renames it over path
    // (mode 0644), so that a reader sees the old or the new content whole and
    // a link at path is replaced, never followed. False (path untouched) when
    // a step fails.
    static bool ReplaceFile(const std::string& path, const std::string& content);
};

} // namespace ZQ
