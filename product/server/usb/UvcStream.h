#pragma once
// The frame pump of one UVC function: the camera's capture buffers are
// mapped into the process and the same memory is queued as user-pointer
// buffers at the gadget's output node, so that the gadget sends each frame
// straight from the camera's buffer; a buffer the gadget has sent goes back
// to the camera. One buffer always stays on each side. Runs on the owning
// function's thread ("QRL-UvcFunction").

#include "usb/UvcV4l2Ops.h"

#include <atomic>

namespace log4cpp { class Category; }

class UvcStream {
public:
    static constexpr unsigned NUM_BUFFERS = 10;
    static constexpr int FAILURE_CNT_LIMIT = 10;

    UvcStream();
    UvcStream(const UvcStream&) = delete;
    UvcStream& operator=(const UvcStream&) = delete;

    void Initialize(int captureFd, int outputFd);
    // Buffers on both nodes, all capture buffers queued, the capture stream
    // on; 0 or the negative result of switching it on.
    int StartStreaming();
    void StopStreaming();
    void Uninitialize();
    bool IsStreamRunning() const { return m_CaptureStreaming || m_OutputStreaming; }
    bool IsStreamFailure() const { return m_StreamFailure; }

    // Source step (capture node readable) and sink step (output node writable).
    void ProcessSrcVideo();
    void ProcessSinkVideo();

    void InitBuffers();
    int UninitBuffers();
    int StartSrcStreaming();
    int StartSinkStreaming();

    int CaptureQueued() const { return m_CaptureQueued; }
    int OutputQueued() const { return m_OutputQueued; }
    const UvcFrameBufs_t& Buffers() const { return m_Buffers; }

private:
    int m_CaptureFd = -1;
    bool m_CaptureStreaming = false;
    int m_CaptureQueued = 0;
    int m_OutputFd = -1;
    bool m_OutputStreaming = false;
    int m_OutputQueued = 0;
    UvcFrameBufs_t m_Buffers;
    bool m_StreamFailure = false;
    bool m_BuffersReady = false;
    log4cpp::Category& m_Logger;

    // Shared by every stream of the process.
    static std::atomic<int> s_DequeFailures;
    static std::atomic<int> s_EnqueFailures;
};
