#pragma once
// The USB host port of a running simulated board, controlled from outside
// through a directory below the system root ("/sim/usb/"): a file
// "<busid>.json" plugs a device at that bus id ("1-1.2"), removing the file
// unplugs it (the directory's changes are followed as they come). The file
// names a sample device of the catalogue,
//     {"device": "keyboard"}
// or gives its descriptor bytes in hexadecimal (spaces allowed), with its
// strings by index:
//     {"descriptors": {"device": "12 01 00 02 ...", "configurations": ["09 02 ..."],
//                      "strings": {"1": "Maker", "2": "Thing"}}}
// and "stuck": true plugs it for the kernel only (libusb never reports it).
// A file "<busid>.input" scripts what the device at that bus id sends: each
// line appended to it is one input report in hexadecimal ("00 00 04 00 00
// 00 00 00"), queued on the device's first interrupt IN endpoint or on the
// one the line names before a colon ("82: 01 05 fb"). A line is taken once
// its newline is written; one for a bus id without a device, or that is no
// such report, is logged and dropped; a file replaced, or cut shorter than
// what was taken, is read from its start.
// A file that cannot be read as such, or whose name is no bus id, is logged
// and looked at again when it changes. Devices plugged through the
// directory are unplugged when the object goes. Nothing is watched without
// a system root.
// The host computer at the unit's USB device port streams from each UVC
// function of the bound gadget while a file "uvc.stream" is there: its
// cable goes into the port (the board's USB-C hot-plug line, through the
// function given), and HOST_SETTLE_MS later it switches the function's
// stream on (the UVC gadget's stream-on event) once the function follows
// its events; a stream that brought no frame for HOST_RETRY_MS it switches
// off and on again. When the file goes it switches the streams off and
// takes its cable out. While the cable is in, or a refused file is young,
// the directory is also looked at five times a second. Each frame a function sends it is a line
// "<sequence> <bytes>" of "uvc.<instance>.frames" (the frame's first four
// bytes, little endian), which a new stream begins afresh.

#include "simboard/DirWatch.h"
#include "zq/Thread.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace log4cpp { class Category; }

namespace SimBoard {

class UsbControlDir {
public:
    static constexpr char DIR[] = "/sim/usb";
    static constexpr unsigned HOST_SETTLE_MS = 3000;
    static constexpr unsigned HOST_RETRY_MS = 5000;
    // The host computer's cable goes into the device port (true) or out.
    using HostCable = std::function<void(bool in)>;

    // Plugs what the directory holds and follows its changes.
    explicit UsbControlDir(const std::string& boardDir = DIR, HostCable cable = nullptr);
    ~UsbControlDir();
    UsbControlDir(const UsbControlDir&) = delete;
    UsbControlDir& operator=(const UsbControlDir&) = delete;

    // Brings the port in line with the directory now.
    void Scan();
    // Bus ids plugged through the directory.
    std::set<std::string> Plugged() const;

private:
    bool Watch();
    // tell: log why a file is refused.
    bool PlugFile(const std::string& busId, const std::string& hostPath, bool tell);
    // Queues the reports of the lines completed since the last look.
    struct InputRead {
        uintmax_t file = 0;  // its inode
        uintmax_t bytes = 0; // taken so far
    };
    void ReadInput(const std::string& busId, const std::string& hostPath, InputRead& read);
    void QueueLine(const std::string& busId, const std::string& line);
    // The host computer's streams: started, followed or stopped.
    void HostStreams(bool wanted);

    std::string m_Dir; // host path
    log4cpp::Category& m_Log;
    mutable std::mutex m_Lock;
    std::set<std::string> m_Plugged;
    struct FileState {
        std::filesystem::file_time_type time;
        uintmax_t size = 0;
        bool operator==(const FileState& other) const { return time == other.time && size == other.size; }
    };
    std::map<std::string, FileState> m_Refused; // file name -> its state when refused
    std::map<std::string, InputRead> m_InputRead; // bus id -> its input file
    struct HostStream {
        size_t written = 0; // frames written to its file
        size_t asked = 0;   // frames sent when the stream was last switched on
        std::chrono::steady_clock::time_point when;
    };
    std::map<std::string, HostStream> m_HostStreams; // output node -> its stream
    HostCable m_HostCable;
    bool m_CableIn = false;
    std::chrono::steady_clock::time_point m_CableSince;
    // Something to look at again without a change: the cable is in, or a
    // refused file is young.
    bool m_Busy = false;
    std::unique_ptr<DirWatch> m_Watch;
    ZQ::CThread m_Thread;
};

} // namespace SimBoard
