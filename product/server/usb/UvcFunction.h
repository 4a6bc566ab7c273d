#pragma once
// One running UVC gadget function: the camera's capture node and the
// gadget's output node, the function's description read from configfs, the
// host's requests (UvcEvents) and the frame pump (UvcStream), driven by the
// thread "QRL-UvcFunction", which waits on both nodes.

#include "usb/UsbFunctionPath.h"
#include "usb/UvcEvents.h"
#include "usb/UvcStream.h"
#include "zq/Thread.h"

#include <atomic>
#include <string>

namespace log4cpp { class Category; }

class UvcFunction {
public:
    static constexpr int WAIT_MS = 2000;
    static constexpr int WAIT_FAILURE_LIMIT = 3;

    // Opens the capture node (device path) and the output node (function path).
    explicit UvcFunction(const UsbFunctionPath_t& path);
    // Ends the thread, closes both nodes.
    ~UvcFunction();
    UvcFunction(const UvcFunction&) = delete;
    UvcFunction& operator=(const UvcFunction&) = delete;

    bool Initialize(const std::string& functionId);
    bool ParseFunction(const std::string& functionId, UvcFunctionParam_t& param);
    bool EnableStream();
    // Ends the thread's passes, then stops the stream.
    bool DisableStream();
    bool Uninitialize();
    // One pass of the thread; always true.
    bool UvcStreamProcess();

    bool IsValid() const { return !m_Invalid; }
    UvcStream& Stream() { return m_Stream; }
    UvcEvents& Events() { return m_Events; }

private:
    // On the thread: a pause or the end was asked for.
    bool PassEnding();

    int m_CaptureFd = -1;
    int m_OutputFd = -1;
    bool m_Invalid = false;
    UvcStream m_Stream;
    UvcEvents m_Events;
    ZQ::CThread m_Thread;
    log4cpp::Category& m_Logger;

    // Consecutive failed waits, shared by every UVC function.
    static std::atomic<int> s_WaitFailures;
};
