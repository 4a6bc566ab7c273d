#pragma once
// The kernel's side of sysfs GPIO on the simulated board, whose sysfs is plain
// files below the system root. Code that writes a sysfs attribute reports the
// write to Sysfs::Written (the real kernel acts inside write(2)); while a
// SysfsGpio helper is installed it acts as the kernel would:
//   "/sys/class/gpio/export" with N: creates "gpioN" with "direction" = "in"
//   and "value" = "0" (nothing when already exported);
//   "gpioN/direction" with "out": the line is driven low ("value" = "0").
// It journals every export, direction and value write.

#include <mutex>
#include <string>
#include <vector>

namespace SimBoard {

namespace Sysfs {
// Called after a successful write of text to the sysfs file at a board path.
void Written(const std::string& boardPath, const std::string& text);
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

    void OnWritten(const std::string& boardPath, const std::string& text);

private:
    void Export(unsigned gpio);
    void MakeLine(unsigned gpio);

    mutable std::mutex m_Lock;
    std::vector<unsigned> m_Exports;
    std::vector<Write> m_Journal;
};

} // namespace SimBoard
