#pragma once
// Runs a real peer program (ffprobe, ffmpeg, ...) that only reads and
// writes the test's own files, through the one command runner with the
// board back end for that one call on the calling thread (the server's
// threads in the same process stay on the simulated board). -1 when the program cannot start
// (missing), else its exit status; its standard output is collected.

#include "Python.h"
#include "sys/Backend.h"
#include "sys/CommandRunner.h"

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// withErrors: the output also holds what the program wrote to standard
// error.
inline int RunPeer(const Sys::Argv& argv, std::string& output, bool withErrors = false)
{
    const Sys::ThreadBackend board(Sys::Backend::Board);
    return withErrors ? Sys::CommandRunner::RunWithErrors(argv, output) : Sys::CommandRunner::Run(argv, output);
}

// The non-empty lines of a peer's output.
inline std::vector<std::string> PeerLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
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

// The MD5 of each frame as ffmpeg decodes the file, in display order
// (`ffmpeg -f framemd5`: planar samples without padding); empty when ffmpeg
// fails.
inline std::vector<std::string> FrameMd5s(const std::string& path)
{
    std::string output;
    if (RunPeer({"ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"}, output) != 0)
        return {};
    std::vector<std::string> md5s;
    for (const std::string& line : PeerLines(output)) {
        if (line[0] == '#')
            continue;
        md5s.push_back(line.substr(line.rfind(',') + 1));
        md5s.back().erase(0, md5s.back().find_first_not_of(' '));
    }
    return md5s;
}

// The first of the programs that does not start; "" when all do.
inline std::string MissingPeer(std::initializer_list<const char*> programs)
{
    for (const char* p : programs)
        if (!HasPeer(p))
            return p;
    return "";
}

#ifdef QRL_SDP_CHECK
// Runs the strict SDP line checker (sdp_check.py) on files of this machine;
// "" when every one passes, else its complaint.
inline std::string SdpCheck(const Sys::Argv& hostPaths)
{
    Sys::Argv argv{TestSupport::Python(), QRL_SDP_CHECK};
    argv.insert(argv.end(), hostPaths.begin(), hostPaths.end());
    std::string out;
    const int rc = RunPeer(argv, out, true);
    return rc == 0 ? "" : "rc " + std::to_string(rc) + ": " + out;
}
#endif

} // namespace TestSupport
