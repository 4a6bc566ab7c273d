#pragma once
// One HID bridge: its thread reads the input reports of an imported HID
// interface through hidapi and writes each, unchanged, to the gadget's HID
// node ("/dev/hidgN"), from where the kernel sends it to the host. Only the
// device-to-host direction is bridged. A report the host does not take in
// time is dropped, so that the bridge can always be stopped.

#include "zq/Thread.h"

#include <hidapi/hidapi.h>

#include <atomic>
#include <string>

namespace log4cpp { class Category; }

class HidFunction {
public:
    static constexpr size_t REPORT_BUFFER_SIZE = 256;
    static constexpr int READ_TIMEOUT_MS = 1000;
    static constexpr unsigned NODE_WAIT_MS = 50;
    // How long a report may wait for the node to take it before it is dropped.
    static constexpr int WRITE_TIMEOUT_MS = 250;

    HidFunction(const std::string& functionPath, const std::string& devicePath);
    ~HidFunction();
    HidFunction(const HidFunction&) = delete;
    HidFunction& operator=(const HidFunction&) = delete;

    // Opens the imported interface and starts the thread; the node is opened
    // by the thread once it exists.
    bool Enable();
    // Stops the thread, then closes node and interface.
    void Disable();
    bool CheckEnable() const { return m_Enabled; }
    // 0 when the node is open (opening it when it exists), else -1.
    int CheckFuncDevice();
    // One pass of the thread.
    bool HidFuncEventProcess();

private:
    // Writes one report within WRITE_TIMEOUT_MS, or drops it (logged).
    void WriteReport(const unsigned char* report, size_t length);

    ZQ::CThread m_Thread;
    std::string m_FunctionPath;
    std::string m_DevicePath;
    log4cpp::Category& m_Logger;
    std::atomic<bool> m_Enabled{false};
    int m_Fd = -1;
    hid_device* m_Handle = nullptr;
};
