#pragma once
// A UIO device node whose interrupt a thread waits for: the interrupt is
// re-enabled by writing the 4-byte value 1, then the thread waits for it
// with a time limit and reads the 4-byte interrupt count.

#include <cstdint>
#include <string>

class UioDevice {
public:
    // Opens the node (a board path) for reading and writing; IsOpen() tells
    // whether that worked.
    explicit UioDevice(const std::string& path);
    ~UioDevice();
    UioDevice(const UioDevice&) = delete;
    UioDevice& operator=(const UioDevice&) = delete;

    bool IsOpen() const { return m_Fd >= 0; }
    int GetFd() const { return m_Fd; }
    const std::string& GetPath() const { return m_Path; }

    // Re-enables the interrupt and waits up to timeoutMs for it. 0 when none
    // came in time; otherwise the result of the count's read (4 with the
    // count, anything else a failed read), or -1 when the node is not open
    // or the enable or the wait failed.
    long WaitInterrupt(unsigned timeoutMs, uint32_t& count);

private:
    const std::string m_Path;
    int m_Fd = -1;
};
