#pragma once
// Every absolute path the server reads or writes is a path on the board.
// On any other machine the board's file system lives below a directory of
// its own: the system root. Resolve() maps a board path to the path used here.

#include <string>

namespace Sys {

class Root {
public:
    // Sets the system root; "" and "/" mean the machine's own root (the board).
    // Set it before any thread uses the resolver.
    static void Set(const std::string& dir);
    static const std::string& Get();

    // Absolute paths are placed below the system root; relative paths are
    // returned unchanged. Resolving twice is harmless: a path already below
    // the root is returned as it is.
    static std::string Resolve(const std::string& path);
};

// Shorthand for Root::Resolve.
inline std::string Path(const std::string& path) { return Root::Resolve(path); }

} // namespace Sys
