#pragma once
// The kernel's side of the USB gadget configfs on the simulated board, whose
// configfs is plain files below the system root. The gadget library reports
// each directory it makes or is about to remove and each attribute it writes
// (the real kernel acts inside mkdir(2), rmdir(2) and write(2)); while a
// GadgetConfigfs helper is installed it acts as the kernel would:
//   a new gadget, configuration, strings or function directory gets its
//   attribute files (and a gadget its "configs", "functions" and "strings");
//   "/sys/class/udc/" lists one controller, UDC_NAME;
//   writing UDC_NAME to a gadget's "UDC" binds it: each HID function gets its
//   node "/dev/hidgN" (a FIFO; N numbers the HID functions in the order they
//   were made, the lowest free number first), whose far end the model drains
//   as the kernel sends reports to the host: into "/sim/usb/hidgN.reports",
//   one report per line in hexadecimal ("05 00 ff");
//   binding also gives each UAC1 function its sound card "UAC1_Gadget"
//   (SimBoard::SoundCards) with the function's channels, rates and sizes;
//   a UVC function gets its control and streaming groups, a format written
//   below "streaming" its attributes with bFormatIndex (formats numbered in
//   the order made; guidFormat YUY2) and a frame its attributes with
//   bFrameIndex; binding numbers the functions' interfaces in the order the
//   functions were made (HID 1, UVC 2, UAC1 3), writes each UVC function's
//   control and streaming bInterfaceNumber and publishes its output video
//   node (SimBoard::V4l2Dev, "function_name" = "uvc.<instance>");
//   writing an empty line to "UDC", or removing the gadget, unbinds it and
//   removes the nodes and cards; a removed directory loses its attribute files.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SimBoard {

namespace Sysfs {
// Called before a directory is made at a board path in configfs: 0, or the
// errno the kernel refuses it with (a failure set by FailMaking).
int Making(const std::string& boardPath);
// Called after the directory at a board path was made in configfs.
void Made(const std::string& boardPath);
// Called before the directory at a board path is removed from configfs.
void Removing(const std::string& boardPath);
} // namespace Sysfs

class GadgetConfigfs {
public:
    static constexpr const char* UDC_NAME = "sim-udc.0";
    static constexpr const char* GADGETS = "/sys/kernel/config/usb_gadget";

    // Creates "/sys/kernel/config/usb_gadget" and the controller in
    // "/sys/class/udc" below the system root and installs itself (one helper
    // at a time; the latest wins). Without a system root it does nothing.
    GadgetConfigfs();
    ~GadgetConfigfs();
    GadgetConfigfs(const GadgetConfigfs&) = delete;
    GadgetConfigfs& operator=(const GadgetConfigfs&) = delete;

    // The board paths of the HID nodes of bound gadgets ("/dev/hidg0", ...).
    std::vector<std::string> Nodes() const;
    // The reports drained from "/dev/hidgN" since it was made, in hexadecimal.
    std::vector<std::string> Reports(int minor) const;

    // The next `times` attempts to make a directory at the board path fail
    // with the errno (times < 0: every attempt until cleared with 0).
    void FailMaking(const std::string& boardPath, int error, int times);
    // Attempts refused so far by FailMaking.
    int FailedMakes() const;

    int OnMaking(const std::string& boardPath);
    void OnMade(const std::string& boardPath);
    void OnRemoving(const std::string& boardPath);
    void OnWritten(const std::string& boardPath, const std::string& text);
    // Forwards to the installed helper, if any.
    static void Notify(const std::string& boardPath, const std::string& text);

private:
    struct Node {
        std::string gadget;
        int minor;
        int fd;
        size_t reportLength;
        bool gone;
    };

    void Bind(const std::string& gadget);
    void Unbind(const std::string& gadget);
    void Drain();

    mutable std::mutex m_Lock;
    std::map<std::string, int> m_HidMinors; // function board path -> minor
    std::vector<std::string> m_Functions;   // function board paths in the order made
    std::vector<Node> m_Nodes;
    std::map<int, std::vector<std::string>> m_Reports;
    std::map<std::string, std::pair<int, int>> m_FailMaking; // board path -> errno, attempts left
    int m_FailedMakes = 0;
    std::map<std::string, std::vector<int>> m_SoundCards; // gadget -> its UAC1 cards
    int m_Wake[2] = {-1, -1};
    bool m_Stop = false;
    std::thread m_Drain;
};

} // namespace SimBoard
