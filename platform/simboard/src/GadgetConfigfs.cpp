/*
 * Imitates, on ordinary files below the system root, what the kernel does in the USB gadget
 * configfs. The static Sysfs calls and Notify pass each directory made or removed and each text
 * written to the one installed helper, which adds default attributes and, on a write to UDC, binds
 * or unbinds the gadget. Binding creates FIFOs for the HID functions, video outputs for UVC and
 * sound cards for UAC1. A thread drains the FIFOs into report lists and files, and a pipe wakes it
 * when the nodes change or it has to stop.
 */
#include "simboard/GadgetConfigfs.h"

#include "simboard/SoundCards.h"
#include "simboard/V4l2Dev.h"
#include "sys/Root.h"

#include <log4cpp/Category.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace SimBoard {

namespace {

const std::string GADGETS_DIR = GadgetConfigfs::GADGETS;
const std::string UDC_DIR = "/sys/class/udc";
const std::string REPORTS_DIR = "/sim/usb";

// The slot for the helper in use. Its lock is held during the whole callback, so the destructor
// cannot take the helper away in the middle of one. Callbacks then take m_Lock, so the order is
// this lock first and m_Lock second.
struct Installed {
    std::mutex lock;
    GadgetConfigfs* helper = nullptr;
};

Installed& Current()
{
    static Installed i;
    return i;
}

void WriteFile(const std::string& boardPath, const std::string& text)
{
    std::ofstream out(Sys::Path(boardPath), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadFile(const std::string& boardPath)
{
    std::ifstream in(Sys::Path(boardPath), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Text written by a shell usually ends in a newline, which would spoil the comparison with the
// controller's name.
std::string Trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// The parts of a path below the gadgets' directory ("g1/functions/hid.x" ->
// {"g1", "functions", "hid.x"}); empty when the path lies elsewhere.
std::vector<std::string> Parts(const std::string& boardPath)
{
    std::vector<std::string> parts;
    // The slash is part of the comparison, so the gadgets' directory itself and a sibling whose
    // name merely starts the same give no parts.
    if (boardPath.compare(0, GADGETS_DIR.size() + 1, GADGETS_DIR + "/") != 0)
        return parts;
    std::istringstream s(boardPath.substr(GADGETS_DIR.size() + 1));
    std::string part;
    while (std::getline(s, part, '/'))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// Writes the files first and then makes the directories in the order given. Only one level is made
// at a time, so a parent such as "class" must be listed before "class/fs". The directory itself
// must exist already, as WriteFile makes none.
void MakeDefaults(const std::string& dir, const std::vector<std::pair<const char*, const char*>>& files,
                  const std::vector<const char*>& dirs)
{
    for (const auto& f : files)
        WriteFile(dir + "/" + f.first, f.second);
    std::error_code ec;
    for (const char* d : dirs)
        fs::create_directory(Sys::Path(dir + "/" + d), ec);
}

// What rmdir(2) takes away with a configfs directory: its attribute files
// and its default groups.
void RemoveDefaults(const std::string& dir)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Sys::Path(dir), ec)) {
        // Checked first because is_directory follows links. Links and subdirectories with other
        // names stay, and rmdir fails on a directory that still holds them.
        if (entry.is_symlink(ec))
            continue;
        if (entry.is_directory(ec)) {
            const std::string name = entry.path().filename().string();
            if (name == "configs" || name == "functions" || name == "strings" || name == "control" ||
                name == "streaming")
                fs::remove_all(entry.path(), ec);
            continue;
        }
        fs::remove(entry.path(), ec);
    }
}

// Formats bytes as they appear in the reports: 01, 00 and ff become "01 00 ff". The buffer of four
// holds a space, two digits and the final zero.
std::string Hex(const unsigned char* data, size_t n)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
        text += byte;
    }
    return text;
}

// Counts real directories only, leaving out links; a path that cannot be listed counts as 0.
int Subdirectories(const std::string& boardPath)
{
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Sys::Path(boardPath), ec))
        count += entry.is_directory(ec) && !entry.is_symlink(ec);
    return count;
}

std::string NodePath(int minor)
{
    return "/dev/hidg" + std::to_string(minor);
}

// Reads a decimal number. A missing, empty or unreadable attribute makes stoi throw and gives the
// fallback, while a text such as "0x80" would stop at the x and give 0.
int Attribute(const std::string& function, const char* name, int fallback)
{
    try {
        return std::stoi(ReadFile(function + "/" + name));
    } catch (...) {
        return fallback;
    }
}

} // namespace

// Gives the error set by FailMaking for this path, or 0 when there is none or no helper is
// installed.
int Sysfs::Making(const std::string& boardPath)
{
    std::lock_guard<std::mutex> g(Current().lock);
    return Current().helper ? Current().helper->OnMaking(boardPath) : 0;
}

void Sysfs::Made(const std::string& boardPath)
{
    std::lock_guard<std::mutex> g(Current().lock);
    if (Current().helper)
        Current().helper->OnMade(boardPath);
}

void Sysfs::Removing(const std::string& boardPath)
{
    std::lock_guard<std::mutex> g(Current().lock);
    if (Current().helper)
        Current().helper->OnRemoving(boardPath);
}

void GadgetConfigfs::Notify(const std::string& boardPath, const std::string& text)
{
    std::lock_guard<std::mutex> g(Current().lock);
    if (Current().helper)
        Current().helper->OnWritten(boardPath, text);
}

GadgetConfigfs::GadgetConfigfs()
{
    // Never the machine's own configfs: without a system root the helper stays out.
    if (Sys::Root::Get().empty()) {
        log4cpp::Category::getInstance("qrl.simboard").error("no system root: simulated gadget configfs not installed");
        return;
    }
    std::error_code ec;
    fs::create_directories(Sys::Path(GADGETS_DIR), ec);
    fs::create_directories(Sys::Path(UDC_DIR + "/" + UDC_NAME), ec);
    fs::create_directories(Sys::Path(REPORTS_DIR), ec);
    fs::create_directories(Sys::Path("/dev"), ec);
    // Non-blocking on both ends: the drain thread can read until the pipe is empty, and a writer
    // never stalls. A full pipe already holds a wake-up, so the writers ignore the result. If the
    // pipe cannot be made, the helper is not installed.
    if (::pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_Drain = std::thread([this] { Drain(); });
    // Installed last, when the directories, the pipe and the thread are ready, since callbacks can
    // arrive from here on.
    std::lock_guard<std::mutex> g(Current().lock);
    Current().helper = this;
}

GadgetConfigfs::~GadgetConfigfs()
{
    {
        // Taking the lock waits for a callback under way; afterwards no new one can reach this
        // object.
        std::lock_guard<std::mutex> g(Current().lock);
        if (Current().helper == this)
            Current().helper = nullptr;
    }
    if (m_Drain.joinable()) {
        {
            // The flag is set before the wake byte is written, so the thread finds it when poll
            // returns. The thread must be joined before the descriptors it reads are closed below.
            std::lock_guard<std::mutex> g(m_Lock);
            m_Stop = true;
        }
        (void)!::write(m_Wake[1], "x", 1);
        m_Drain.join();
    }
    for (const auto& g : m_SoundCards)
        for (int card : g.second)
            SoundCards::Instance().Remove(card);
    for (Node& n : m_Nodes) {
        ::close(n.fd);
        // Unbind has already removed the path of a node that is gone; only its descriptor is left
        // to close.
        if (!n.gone)
            ::unlink(Sys::Path(NodePath(n.minor)).c_str());
    }
    for (int fd : m_Wake)
        if (fd >= 0)
            ::close(fd);
}

void GadgetConfigfs::FailMaking(const std::string& boardPath, int error, int times)
{
    // Sets how often making exactly this path fails: 0 clears the entry, a positive number counts
    // down and a negative one fails until cleared. With times 2, the first two attempts fail and
    // the third succeeds.
    std::lock_guard<std::mutex> g(m_Lock);
    if (times == 0)
        m_FailMaking.erase(boardPath);
    else
        m_FailMaking[boardPath] = {error, times};
}

int GadgetConfigfs::FailedMakes() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_FailedMakes;
}

int GadgetConfigfs::OnMaking(const std::string& boardPath)
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_FailMaking.find(boardPath);
    if (it == m_FailMaking.end())
        return 0;
    // Copied before the entry may be erased, which would make the iterator invalid.
    const int error = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0)
        m_FailMaking.erase(it);
    ++m_FailedMakes;
    return error;
}

void GadgetConfigfs::OnMade(const std::string& boardPath)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // The depth tells what was made: 1 part is a gadget, 3 a function, configuration or strings
    // language, 5 a configuration's strings, 6 a streaming format or a header, and 7 a frame.
    // Other paths get no defaults.
    const std::vector<std::string> p = Parts(boardPath);
    if (p.size() == 1) {
        MakeDefaults(boardPath,
                     {{"bcdUSB", "0x0200"}, {"bDeviceClass", "0x00"}, {"bDeviceSubClass", "0x00"},
                      {"bDeviceProtocol", "0x00"}, {"bMaxPacketSize0", "0x40"}, {"idVendor", "0x0000"},
                      {"idProduct", "0x0000"}, {"bcdDevice", "0x0000"}, {"UDC", ""}},
                     {"configs", "functions", "strings"});
    } else if (p.size() == 3 && p[1] == "strings") {
        MakeDefaults(boardPath, {{"manufacturer", ""}, {"product", ""}, {"serialnumber", ""}}, {});
    } else if (p.size() == 3 && p[1] == "configs") {
        MakeDefaults(boardPath, {{"bmAttributes", "0x80"}, {"MaxPower", "2"}}, {"strings"});
    } else if (p.size() == 5 && p[1] == "configs" && p[3] == "strings") {
        MakeDefaults(boardPath, {{"configuration", ""}}, {});
    } else if (p.size() == 3 && p[1] == "functions") {
        // The part before the first dot, "hid" for "hid.x"; a name without a dot is taken whole.
        const std::string kind = p[2].substr(0, p[2].find('.'));
        if (kind == "hid") {
            // Finds the lowest free minor. A number raised in one pass may belong to an entry
            // already passed, so the scan repeats until a pass finds no clash: with entries
            // holding 1 and then 0, it goes from 0 to 1, then to 2.
            int minor = 0;
            for (bool taken = true; taken; ) {
                taken = false;
                for (const auto& m : m_HidMinors)
                    if (m.second == minor) {
                        taken = true;
                        ++minor;
                    }
            }
            m_HidMinors[boardPath] = minor;
            // The temporary string behind c_str() lives until the whole call ends, so the pointer
            // is valid while the files are written.
            MakeDefaults(boardPath,
                         {{"dev", ("240:" + std::to_string(minor)).c_str()}, {"protocol", "0"}, {"subclass", "0"},
                          {"report_length", "0"}, {"report_desc", ""}},
                         {});
        } else if (kind == "uac1") {
            MakeDefaults(boardPath,
                         {{"c_chmask", "3"}, {"c_srate", "48000"}, {"c_ssize", "2"}, {"p_chmask", "3"},
                          {"p_srate", "48000"}, {"p_ssize", "2"}, {"req_number", "2"}},
                         {});
        } else if (kind == "uvc") {
            MakeDefaults(boardPath,
                         {{"streaming_maxpacket", "1024"}, {"streaming_maxburst", "0"}, {"streaming_interval", "1"}},
                         {"control", "streaming"});
            // Must follow the call above, which makes the "control" and "streaming" directories
            // these files go into.
            MakeDefaults(boardPath + "/control", {{"bInterfaceNumber", "0"}}, {"header", "class", "class/fs", "class/ss"});
            MakeDefaults(boardPath + "/streaming", {{"bInterfaceNumber", "1"}},
                         {"header", "uncompressed", "mjpeg", "class", "class/fs", "class/hs", "class/ss"});
        }
        // Kept in the order of making, which Bind uses to number the interfaces. Functions of
        // other kinds are left out and take no number.
        if (kind == "hid" || kind == "uvc" || kind == "uac1")
            m_Functions.push_back(boardPath);
    } else if (p.size() == 6 && p[1] == "functions" && p[3] == "streaming" &&
               (p[4] == "uncompressed" || p[4] == "mjpeg")) {
        // The kernel numbers the formats in the order they come.
        const std::string function = GADGETS_DIR + "/" + p[0] + "/functions/" + p[2] + "/streaming/";
        // Both kinds share one numbering, and the new directory is already among those counted, so
        // the first format gets 1. An mjpeg format made after one uncompressed format gets 2.
        const std::string index = std::to_string(Subdirectories(function + "uncompressed") +
                                                 Subdirectories(function + "mjpeg"));
        if (p[4] == "uncompressed") {
            // guidFormat: YUY2 until written.
            static const unsigned char yuy2[16] = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            MakeDefaults(boardPath,
                         {{"bFormatIndex", index.c_str()}, {"bBitsPerPixel", "16"}, {"bDefaultFrameIndex", "1"},
                          {"bAspectRatioX", "0"}, {"bAspectRatioY", "0"}, {"bmInterlaceFlags", "0"},
                          {"bmaControls", "0"}},
                         {});
            // Written separately because the value contains zero bytes: passed as a C string it
            // would end after "YUY2".
            WriteFile(boardPath + "/guidFormat", std::string(reinterpret_cast<const char*>(yuy2), sizeof yuy2));
        } else {
            MakeDefaults(boardPath,
                         {{"bFormatIndex", index.c_str()}, {"bmFlags", "0"}, {"bDefaultFrameIndex", "1"},
                          {"bAspectRatioX", "0"}, {"bAspectRatioY", "0"}, {"bmInterlaceFlags", "0"},
                          {"bmaControls", "0"}},
                         {});
        }
    } else if (p.size() == 7 && p[1] == "functions" && p[3] == "streaming" &&
               (p[4] == "uncompressed" || p[4] == "mjpeg")) {
        // Frames are counted within their own format, so each format starts again at 1.
        const std::string index = std::to_string(Subdirectories(fs::path(boardPath).parent_path().string()));
        MakeDefaults(boardPath,
                     {{"bFrameIndex", index.c_str()}, {"bmCapabilities", "0"}, {"wWidth", "0"}, {"wHeight", "0"},
                      {"dwMinBitRate", "0"}, {"dwMaxBitRate", "0"}, {"dwMaxVideoFrameBufferSize", "0"},
                      {"dwDefaultFrameInterval", "0"}, {"dwFrameInterval", ""}},
                     {});
    } else if (p.size() == 6 && p[1] == "functions" && p[4] == "header") {
        // A header below "streaming" matches the branch too but gets no attributes.
        if (p[3] == "control")
            MakeDefaults(boardPath, {{"bcdUVC", "0x0100"}, {"dwClockFrequency", "48000000"}}, {});
    }
}

void GadgetConfigfs::OnRemoving(const std::string& boardPath)
{
    const std::vector<std::string> p = Parts(boardPath);
    if (p.empty())
        return;
    // Unbind takes m_Lock itself, so it has to run before the lock below. It also lists the
    // functions directory, which RemoveDefaults takes away at the end.
    if (p.size() == 1)
        Unbind(p[0]);
    if (p.size() == 3 && p[1] == "functions" && p[2].compare(0, 4, "uvc.") == 0)
        V4l2Dev::Instance().RemoveGadgetOutput(p[2]);
    std::lock_guard<std::mutex> g(m_Lock);
    if (p.size() == 3 && p[1] == "functions") {
        // Frees the minor, so the next HID function made can get it again.
        m_HidMinors.erase(boardPath);
        m_Functions.erase(std::remove(m_Functions.begin(), m_Functions.end(), boardPath), m_Functions.end());
    }
    RemoveDefaults(boardPath);
}

// Only a gadget's own UDC file has an effect. Empty text, or nothing but white space, unbinds;
// UDC_NAME binds; any other controller name is ignored.
void GadgetConfigfs::OnWritten(const std::string& boardPath, const std::string& text)
{
    const std::vector<std::string> p = Parts(boardPath);
    if (p.size() != 2 || p[1] != "UDC")
        return;
    const std::string udc = Trimmed(text);
    if (udc.empty())
        Unbind(p[0]);
    else if (udc == UDC_NAME)
        Bind(p[0]);
}

void GadgetConfigfs::Bind(const std::string& gadget)
{
    std::lock_guard<std::mutex> g(m_Lock);
    // A live node shows that the gadget is bound, and a second bind would replace FIFOs that are
    // in use.
    for (const Node& n : m_Nodes)
        if (n.gadget == gadget && !n.gone)
            return;
    const std::string prefix = GADGETS_DIR + "/" + gadget + "/functions/";
    // Interfaces are numbered in the order the functions were added; each UVC
    // function learns its two and gets its output video node.
    int interface = 0;
    for (const std::string& function : m_Functions) {
        // The prefix ends in "/functions/", so gadget "g1" does not pick up the functions of
        // "g10".
        if (function.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string name = function.substr(prefix.size());
        if (name.compare(0, 4, "uvc.") == 0) {
            WriteFile(function + "/control/bInterfaceNumber", std::to_string(interface) + "\n");
            WriteFile(function + "/streaming/bInterfaceNumber", std::to_string(interface + 1) + "\n");
            // An output left from before is used again, so there is one for each function name.
            if (V4l2Dev::Instance().OutputNode(name).empty())
                V4l2Dev::Instance().AddGadgetOutput(name);
        }
        // UVC takes two numbers, UAC1 three and the others one. For uvc, hid and uac1 made in that
        // order, uvc gets 0 and 1, hid gets 2 and uac1 starts at 3.
        interface += name.compare(0, 4, "uvc.") == 0 ? 2 : name.compare(0, 5, "uac1.") == 0 ? 3 : 1;
    }
    for (const auto& m : m_HidMinors) {
        if (m.first.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A FIFO plays the HID device node. Whatever is left at the path is removed first, because
        // mkfifo fails when the name exists.
        const std::string node = Sys::Path(NodePath(m.second));
        ::unlink(node.c_str());
        if (::mkfifo(node.c_str(), 0666) != 0)
            continue;
        // Read and write: the model's end never sees the writers hang up.
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        size_t length = 0;
        try {
            length = std::stoul(ReadFile(m.first + "/report_length"));
        } catch (...) {
        }
        // A length that is missing, unreadable or 0 becomes 64. It must not stay 0: the drain
        // thread sizes its buffer by it, and a read into an empty buffer would fetch nothing.
        m_Nodes.push_back({gadget, m.second, fd, length ? length : 64, false});
        // Each bind starts with no reports, both in memory and in the file, even when the minor
        // was used before.
        m_Reports[m.second].clear();
        WriteFile(REPORTS_DIR + "/hidg" + std::to_string(m.second) + ".reports", "");
    }
    // Each UAC1 function brings its sound card, "UAC1_Gadget".
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Sys::Path(prefix), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 5, "uac1.") != 0)
            continue;
        // The attributes are read now, so values written between making the function and binding
        // it shape the card.
        const std::string f = prefix + name;
        const int card = SoundCards::Instance().Add(SoundCards::GadgetCard(
            Attribute(f, "p_chmask", 3), Attribute(f, "p_srate", 48000), Attribute(f, "p_ssize", 2),
            Attribute(f, "c_chmask", 3), Attribute(f, "c_srate", 48000), Attribute(f, "c_ssize", 2),
            std::string("/sys/devices/platform/") + UDC_NAME + "/gadget"));
        // Only cards that were really added are remembered, for Unbind and the destructor to
        // remove.
        if (card >= 0)
            m_SoundCards[gadget].push_back(card);
    }
    (void)!::write(m_Wake[1], "x", 1);
}

// Takes m_Lock itself, so callers must not hold it. For a gadget that is not bound it finds no
// live nodes or cards and does no harm.
void GadgetConfigfs::Unbind(const std::string& gadget)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Sys::Path(GADGETS_DIR + "/" + gadget + "/functions"), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 4, "uvc.") == 0)
            V4l2Dev::Instance().RemoveGadgetOutput(name);
    }
    std::lock_guard<std::mutex> g(m_Lock);
    for (Node& n : m_Nodes)
        if (n.gadget == gadget && !n.gone) {
            // Closing it here could let the system reuse the number while the drain thread still
            // polls or reads it.
            n.gone = true; // the drain thread closes it
            ::unlink(Sys::Path(NodePath(n.minor)).c_str());
        }
    for (int card : m_SoundCards[gadget])
        SoundCards::Instance().Remove(card);
    // The lookup above makes an empty entry for a gadget without cards, and this removes it as
    // well.
    m_SoundCards.erase(gadget);
    (void)!::write(m_Wake[1], "x", 1);
}

// Each round collects the nodes under the lock, then waits without it, so that binding and
// unbinding can go on meanwhile.
void GadgetConfigfs::Drain()
{
    std::vector<unsigned char> buffer;
    for (;;) {
        // Entry 0 is the wake pipe, so node i belongs to entry i + 1; the two lists must grow
        // together.
        std::vector<pollfd> fds{{m_Wake[0], POLLIN, 0}};
        std::vector<Node> nodes;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            if (m_Stop)
                return;
            for (auto it = m_Nodes.begin(); it != m_Nodes.end();) {
                // While the thread runs, node descriptors are closed only here, between two polls,
                // so it never waits on a closed one.
                if (it->gone) {
                    ::close(it->fd);
                    it = m_Nodes.erase(it);
                } else {
                    fds.push_back({it->fd, POLLIN, 0});
                    // A copy, because Bind may add to m_Nodes and move its elements during the
                    // poll.
                    nodes.push_back(*it);
                    ++it;
                }
            }
        }
        // Every change of the nodes and the stop come through the wake pipe.
        if (::poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        // Empties the pipe, so several wake-ups become one round; a byte left behind would make
        // the next poll return at once.
        if (fds[0].revents) {
            char drop[64];
            while (::read(m_Wake[0], drop, sizeof drop) > 0) {
            }
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (!(fds[i + 1].revents & POLLIN))
                continue;
            buffer.resize(nodes[i].reportLength);
            // The kernel sends one write per report of at most the report length.
            for (;;) {
                // Each read takes at most one report length: with a length of 8, 16 waiting bytes
                // give two lines. An empty FIFO returns an error instead of blocking, which ends
                // the loop.
                const ssize_t n = ::read(nodes[i].fd, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                const std::string line = Hex(buffer.data(), static_cast<size_t>(n));
                // Taken for each report, so the list and the file grow together and Reports() can
                // get in between.
                std::lock_guard<std::mutex> g(m_Lock);
                m_Reports[nodes[i].minor].push_back(line);
                std::ofstream out(Sys::Path(REPORTS_DIR + "/hidg" + std::to_string(nodes[i].minor) + ".reports"),
                                  std::ios::app);
                out << line << '\n';
            }
        }
    }
}

std::vector<std::string> GadgetConfigfs::Nodes() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<std::string> nodes;
    for (const Node& n : m_Nodes)
        if (!n.gone)
            nodes.push_back(NodePath(n.minor));
    return nodes;
}

// Reports stay readable after an unbind, until the next bind of the same minor clears them. An
// unknown minor gives an empty list.
std::vector<std::string> GadgetConfigfs::Reports(int minor) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    auto it = m_Reports.find(minor);
    return it == m_Reports.end() ? std::vector<std::string>() : it->second;
}

} // namespace SimBoard
