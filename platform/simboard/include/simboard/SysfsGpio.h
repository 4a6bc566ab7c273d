#pragma once
// The kernel's side of sysfs GPIO on the simulated board, whose sysfs is plain
// files below the system root. Code that writes a sysfs attribute reports the
// write to Sysfs::Written (the real kernel acts inside write(2)); while a
// SysfsGpio helper is installed it acts as the kernel would:
//   "/sys/class/gpio/export" with N: creates "gpioN" with "direction" = "in"
//   and "value" = "0" (nothing when already exported);
//   "gpioN/direction" with "out": the line is driven low ("value" = "0").
// It journals every export, direction and value write (sys/Journal.h), and tells the
// devices wired to a line (Watch) the level an output line is driven to.

#include "sys/Journal.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace SimBoard {

namespace Sysfs {
// Called after a successful write of text to the sysfs file at a board path:
// 0, or the errno value the kernel's write fails with (SimBoard::UsbipKernel).
int Written(const std::string& boardPath, const std::string& text);
} // namespace Sysfs

class SysfsGpio {
public:
    struct Write {
        unsigned gpio;
        std::string attribute; // "export", "direction" or "value"
        std::string text;
    };

    // Creates "/sys/class/gpio/export" below the system root and installs
    // itself (one helper at a time; the latest wins). Without a system root
    // (the machine's own file system) it does nothing.
    SysfsGpio();
    ~SysfsGpio();
    SysfsGpio(const SysfsGpio&) = delete;
    SysfsGpio& operator=(const SysfsGpio&) = delete;

    std::vector<unsigned> Exports() const;
    std::vector<Write> Journal() const;
    void ClearJournal();

    // The contents of a line's files ("" when the line is not exported).
    std::string Direction(unsigned gpio) const;
    std::string Value(unsigned gpio) const;
    // The level an input line reads (exports the line when needed).
    void SetInput(unsigned gpio, bool level);

    // Wires a device input to a line: called with the level each time the
    // line is driven as an output ("direction" = "out" drives it low, a
    // "value" write of an output drives the level written). Called with the
    // helper's lock held: the callback must not call back into the helper.
    using LevelSink = std::function<void(bool high)>;
    void Watch(unsigned gpio, LevelSink sink);

    void OnWritten(const std::string& boardPath, const std::string& text);

private:
    void Export(unsigned gpio);
    void MakeLine(unsigned gpio);
    void Drive(unsigned gpio, bool high);

    mutable std::mutex m_Lock;
    std::vector<unsigned> m_Exports;
    Sys::Journal<Write> m_Journal;
    std::map<unsigned, std::vector<LevelSink>> m_Watchers;
};

} // namespace SimBoard
