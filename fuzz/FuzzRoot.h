#pragma once
// The set-up every fuzz target shares: a private system root for the files
// an input is written to, quiet logs and no printed output.

#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Fuzz {

// Makes the system root (a fresh temporary directory, removed at exit) once.
inline void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static std::string root = "/tmp/qrl-fuzz-XXXXXX";
    if (!mkdtemp(root.data()))
        std::abort();
    Sys::Root::Set(root);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::FATAL);
    (void)!std::freopen("/dev/null", "w", stdout);
}

// Writes the input as the file at a board path (below the root).
inline std::string WriteInput(const std::string& boardPath, const uint8_t* data, size_t size)
{
    std::ofstream(Sys::Path(boardPath), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return boardPath;
}

} // namespace Fuzz
