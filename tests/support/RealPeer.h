#pragma once
// Runs a real peer program (ffprobe, ffmpeg, ...) that only reads and
// writes the test's own files, through the one command runner with the
// board back end for that one call. -1 when the program cannot start
// (missing), else its exit status; its standard output is collected.

#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <algorithm>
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

// As RunPeer; the output holds what the program wrote to standard output
// and to standard error.
inline int RunPeerWithErrors(const Sys::Argv& argv, std::string& output)
{
    const Sys::Backend previous = Sys::GetBackend();
    Sys::SetBackend(Sys::Backend::Board);
    const int rc = Sys::CommandRunner::RunWithErrors(argv, output);
    Sys::SetBackend(previous);
    return rc;
}

// True when the program starts (its -version answers).
inline bool HasPeer(const std::string& program)
{
    std::string out;
    return RunPeer({program, "-version"}, out) == 0;
}

// Writes an Annex B stream (raw .h264/.hevc) of frames pictures of ffmpeg's
// moving test pattern at 60 frames/s, one key frame a second, encoded with
// the encoder arguments given (e.g. {"-c:v", "libx264", "-bf", "0"}).
// Parameter sets are repeated at every key frame. The exit status of ffmpeg.
inline int MakeTestStream(const std::string& path, const std::string& size, int frames, const Sys::Argv& encoder)
{
    Sys::Argv argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=60", "-frames:v",
        std::to_string(frames), "-g", "60"};
    argv.insert(argv.end(), encoder.begin(), encoder.end());
    const bool hevc = std::find(encoder.begin(), encoder.end(), "libx265") != encoder.end();
    if (hevc)
        argv.insert(argv.end(), {"-x265-params", "repeat-headers=1:log-level=error"});
    argv.insert(argv.end(), {"-f", hevc ? "hevc" : "h264", path});
    std::string out;
    return RunPeer(argv, out);
}

} // namespace TestSupport
