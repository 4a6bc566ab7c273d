#pragma once
// The USB host port of a running simulated board, controlled from outside
// through a directory below the system root ("/sim/usb/"): a file
// "<busid>.json" plugs a device at that bus id ("1-1.2"), removing the file
// unplugs it (the directory is looked at five times a second). The file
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

#include "zq/Thread.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace log4cpp { class Category; }

namespace SimBoard {

class UsbControlDir {
public:
    static constexpr char DIR[] = "/sim/usb";

    // Plugs what the directory holds and follows its changes.
    explicit UsbControlDir(const std::string& boardDir = DIR);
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
    ZQ::CThread m_Thread;
};

} // namespace SimBoard
