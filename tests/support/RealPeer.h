#pragma once
// Runs a real peer program (ffprobe, ffmpeg, ...) that only reads and
// writes the test's own files, through the one command runner with the
// board back end for that one call. -1 when the program cannot start
// (missing), else its exit status; its standard output is collected.

#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <string>

namespace TestSupport {

inline int RunPeer(const Sys::Argv& argv, std::string& output)
{
    const Sys::Backend previous = Sys::GetBackend();
    Sys::SetBackend(Sys::Backend::Board);
    const int rc = Sys::CommandRunner::Run(argv, output);
    Sys::SetBackend(previous);
    return rc;
}

// True when the program starts (its -version answers).
inline bool HasPeer(const std::string& program)
{
    std::string out;
    return RunPeer({program, "-version"}, out) == 0;
}

} // namespace TestSupport
