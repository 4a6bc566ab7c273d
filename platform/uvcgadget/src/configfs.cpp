/*
 * Builds a tree of formats, frames and intervals from a gadget function's configfs directories.
 * configfs_parse_uvc_function finds the function, reads its two interface numbers and calls
 * ReadFormat for each format directory, which in turn calls ReadFrame for each directory below it.
 * A failure at any level is passed up and drops the whole result, so a caller gets a complete
 * description or null. Nothing is cached: each call reads the files anew and returns a tree of its
 * own.
 */
#include "uvcgadget/configfs.h"

#include "sys/Root.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

const std::string GADGETS = "/sys/kernel/config/usb_gadget";

// Names in a directory (board path) that are directories themselves, sorted.
std::vector<std::string> Directories(const std::string& boardPath)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, so a function without, say, an
    // "mjpeg" directory simply has no formats of that kind.
    DIR* d = ::opendir(Sys::Path(boardPath).c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        struct stat st;
        // lstat does not follow links, so links to directories are left out, and configfs uses
        // such links to tie items together.
        if (n != "." && n != ".." && ::lstat(Sys::Path(boardPath + "/" + n).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadText(const std::string& boardPath, std::string& text)
{
    std::ifstream in(Sys::Path(boardPath), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// One unsigned number (decimal or 0x hexadecimal), the whole text.
bool ReadNumber(const std::string& boardPath, unsigned int& value)
{
    std::string text;
    if (!ReadText(boardPath, text))
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: "0x1e" and "30" both give 30. The range check
    // matters where unsigned long is wider than 32 bits. On failure the caller's value is left
    // untouched.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end || v > 0xffffffffUL)
        return false;
    value = static_cast<unsigned int>(v);
    return true;
}

// The first character goes into the lowest byte, as V4L2 packs its codes: "MJPG" gives 0x47504a4d.
// A shorter text leaves the upper bytes zero.
unsigned int FourCC(const std::string& code)
{
    unsigned int fcc = 0;
    for (size_t i = 0; i < 4 && i < code.size(); ++i)
        fcc |= static_cast<unsigned int>(static_cast<unsigned char>(code[i])) << (8 * i);
    return fcc;
}

bool ReadFrame(const std::string& dir, uvc_function_config_frame& frame)
{
    std::string text;
    if (!ReadNumber(dir + "/bFrameIndex", frame.index) || !ReadNumber(dir + "/wWidth", frame.width) ||
        !ReadNumber(dir + "/wHeight", frame.height) || !ReadText(dir + "/dwFrameInterval", text))
        return false;
    std::istringstream lines(text);
    std::string line;
    // One interval to a line: "333333" is 33.3 ms, about 30 frames a second. Empty lines are
    // skipped, but a zero or trailing characters fail the frame. A file with no lines gives a
    // frame without intervals.
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        char* end = nullptr;
        const unsigned long v = std::strtoul(line.c_str(), &end, 10);
        if (*end || v == 0 || v > 0xffffffffUL)
            return false;
        frame.intervals.push_back(static_cast<unsigned int>(v));
    }
    return true;
}

bool ReadFormat(const std::string& dir, bool mjpeg, uvc_function_config_format& format)
{
    if (!ReadNumber(dir + "/bFormatIndex", format.index))
        return false;
    if (mjpeg) {
        format.fcc = FourCC("MJPG");
    } else {
        std::string guid;
        if (!ReadText(dir + "/guidFormat", guid) || guid.size() < 4)
            return false;
        // Only the first four bytes of the GUID are used; they hold the format's code as
        // characters.
        format.fcc = FourCC(guid.substr(0, 4));
        // The UVC names of the packed 4:2:2 formats differ from V4L2's.
        if (format.fcc == FourCC("YUY2"))
            format.fcc = FourCC("YUYV");
    }
    // Each real directory in here is taken for a frame, so one without the frame attributes makes
    // the whole format fail.
    for (const std::string& name : Directories(dir)) {
        uvc_function_config_frame frame;
        if (!ReadFrame(dir + "/" + name, frame))
            return false;
        format.frames.push_back(frame);
    }
    // Directory order is by name, which puts "1080p" before "720p"; the index decides instead.
    std::sort(format.frames.begin(), format.frames.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    return true;
}

} // namespace

uvc_function_config* configfs_parse_uvc_function(const char* function)
{
    if (!function)
        return nullptr;
    const std::string name = function;
    // The name becomes part of a path, so a slash or ".." is refused to keep the lookup inside the
    // functions directory. "uvc." alone names no instance.
    if (name.compare(0, 4, "uvc.") != 0 || name.find('/') != std::string::npos || name == "uvc." ||
        name.find("..") != std::string::npos)
        return nullptr;
    std::string path;
    // Gadgets come sorted by name, so when several have the function, the same one is picked each
    // time.
    for (const std::string& gadget : Directories(GADGETS)) {
        struct stat st;
        const std::string candidate = GADGETS + "/" + gadget + "/functions/" + name;
        if (::stat(Sys::Path(candidate).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        return nullptr;
    // Holds the tree while it is being filled, so the early returns below free it; release at the
    // end passes ownership to the caller.
    std::unique_ptr<uvc_function_config> fc(new uvc_function_config);
    fc->name = name;
    if (!ReadNumber(path + "/control/bInterfaceNumber", fc->control_interface) ||
        !ReadNumber(path + "/streaming/bInterfaceNumber", fc->streaming_interface))
        return nullptr;
    for (const char* kind : {"uncompressed", "mjpeg"})
        for (const std::string& group : Directories(path + "/streaming/" + kind)) {
            uvc_function_config_format format;
            if (!ReadFormat(path + "/streaming/" + kind + "/" + group, std::string(kind) == "mjpeg", format))
                return nullptr;
            fc->formats.push_back(format);
        }
    // The formats were gathered by kind, uncompressed ones first; sorting merges both kinds into
    // one index order.
    std::sort(fc->formats.begin(), fc->formats.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return fc.release();
}

void configfs_free_uvc_function(uvc_function_config* fc)
{
    delete fc;
}
