/*
 * Moves camera frames to the gadget by passing buffers round between two V4L2 queues.
 * StartStreaming sets up the buffers and switches on the capture side; ProcessSrcVideo then hands
 * filled buffers to the output node, and ProcessSinkVideo returns sent ones to the camera.
 * m_CaptureQueued and m_OutputQueued track where the buffers are and decide whether a step may
 * take one. Repeated failures in the source step set m_StreamFailure, and stopping the stream is
 * then left to the caller.
 */
#include "usb/UvcStream.h"

#include "zq/Thread.h"

#include <log4cpp/Category.hh>

std::atomic<int> UvcStream::s_DequeFailures{0};
std::atomic<int> UvcStream::s_EnqueFailures{0};

namespace {
constexpr unsigned IDLE_SLEEP_MS = 10;
} // namespace

UvcStream::UvcStream() : m_Logger(log4cpp::Category::getInstance("qrl.usbuvcstream")) {}

void UvcStream::Initialize(int captureFd, int outputFd)
{
    m_CaptureFd = captureFd;
    m_OutputFd = outputFd;
    m_CaptureStreaming = false;
    m_OutputStreaming = false;
}

void UvcStream::InitBuffers()
{
    UvcV4l2Ops::InitCaptureVideoBuffers(m_CaptureFd, m_Buffers, NUM_BUFFERS);
    UvcV4l2Ops::InitOutputVideoBuffers(m_OutputFd, NUM_BUFFERS);
    m_OutputQueued = 0;
    m_BuffersReady = true;
    m_CaptureQueued = static_cast<int>(m_Buffers.size());
}

int UvcStream::UninitBuffers()
{
    // Lets StopStreaming be called again, or before any start, without releasing buffers twice.
    if (!m_BuffersReady)
        return 0;
    UvcV4l2Ops::UninitCaptureVideoBuffers(m_CaptureFd, m_Buffers);
    const int r = UvcV4l2Ops::UninitOutputVideoBuffers(m_OutputFd);
    m_CaptureQueued = 0;
    m_OutputQueued = 0;
    m_BuffersReady = false;
    return r;
}

int UvcStream::StartSrcStreaming()
{
    const int r = UvcV4l2Ops::EnableCaptureStreaming(m_CaptureFd, true);
    if (r < 0)
        return r;
    m_CaptureStreaming = true;
    m_Logger.debug("Start capture streaming successful");
    return 0;
}

int UvcStream::StartSinkStreaming()
{
    const int r = UvcV4l2Ops::EnableOutputStreaming(m_OutputFd, true);
    if (r < 0)
        return r;
    m_OutputStreaming = true;
    m_Logger.debug("Start output streaming successful");
    return 0;
}

int UvcStream::StartStreaming()
{
    m_StreamFailure = false;
    InitBuffers();
    return StartSrcStreaming();
}

void UvcStream::StopStreaming()
{
    // Both queues are switched off before their buffers are released, since the devices may use
    // the memory until then.
    if (m_CaptureStreaming) {
        UvcV4l2Ops::EnableCaptureStreaming(m_CaptureFd, false);
        m_CaptureStreaming = false;
    }
    if (m_OutputStreaming) {
        UvcV4l2Ops::EnableOutputStreaming(m_OutputFd, false);
        m_OutputStreaming = false;
    }
    UninitBuffers();
}

void UvcStream::Uninitialize()
{
    if (IsStreamRunning())
        StopStreaming();
}

void UvcStream::ProcessSrcVideo()
{
    // With 10 buffers the camera side can give away 9 and then waits for ProcessSinkVideo to
    // return one. The sleep keeps the polling thread from spinning on a node that stays ready.
    if (!m_CaptureStreaming || m_CaptureQueued < 2) {
        ZQ::CThread::Sleep(IDLE_SLEEP_MS);
        return;
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (UvcV4l2Ops::DequeBuffer(m_CaptureFd, buf) < 0) {
        m_Logger.warn("Deque buffer from capture device failure, i %d, ic %d, oc %d", buf.index, m_CaptureQueued,
                      m_OutputQueued);
        // The eleventh failure in a row (above the limit of 10) marks the stream as failed. The
        // count restarts so that the next stream does not begin at the limit.
        if (++s_DequeFailures > FAILURE_CNT_LIMIT) {
            m_Logger.error("Capture stream failure for deque buffer");
            s_DequeFailures = 0;
            m_StreamFailure = true;
        }
        return;
    }
    --m_CaptureQueued;
    s_DequeFailures = 0;
    if (buf.index >= m_Buffers.size())
        return;
    const UvcFrameBuf_t& frame = *m_Buffers[buf.index];
    v4l2_buffer out{};
    // The same index is used on both queues, so the one that ProcessSinkVideo dequeues names the
    // capture buffer to give back.
    out.index = buf.index;
    out.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    out.memory = V4L2_MEMORY_USERPTR;
    out.m.userptr = reinterpret_cast<unsigned long>(frame.start);
    out.length = static_cast<uint32_t>(frame.length);
    out.bytesused = buf.bytesused;
    if (UvcV4l2Ops::EnqueBuffer(m_OutputFd, out) < 0) {
        m_Logger.error("Enque buffer to output device error, i %d, ic %d, oc %d", buf.index, m_CaptureQueued,
                       m_OutputQueued);
        if (++s_EnqueFailures > FAILURE_CNT_LIMIT) {
            m_Logger.error("Capture stream failure for enque buffer");
            s_EnqueFailures = 0;
            m_StreamFailure = true;
        }
        return;
    }
    s_EnqueFailures = 0;
    ++m_OutputQueued;
    // The output is switched on only once a frame is queued there, so it starts with something to
    // send.
    if (!m_OutputStreaming)
        StartSinkStreaming();
}

void UvcStream::ProcessSinkVideo()
{
    if (!m_OutputStreaming || !m_CaptureStreaming || m_OutputQueued < 2) {
        ZQ::CThread::Sleep(IDLE_SLEEP_MS);
        return;
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buf.memory = V4L2_MEMORY_USERPTR;
    if (UvcV4l2Ops::DequeBuffer(m_OutputFd, buf) < 0) {
        m_Logger.warn("Deque buffer from output device failure, i %d, ic %d, oc %d", buf.index, m_CaptureQueued,
                      m_OutputQueued);
        return;
    }
    // A failed transfer is only logged; the buffer still goes back to the camera, or the pump
    // would run short of buffers.
    if (buf.flags & V4L2_BUF_FLAG_ERROR)
        m_Logger.warn("Deque buffer from output device error, i %d, ic %d, oc %d", buf.index, m_CaptureQueued,
                      m_OutputQueued);
    --m_OutputQueued;
    v4l2_buffer back{};
    back.index = buf.index;
    back.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    back.memory = V4L2_MEMORY_MMAP;
    if (UvcV4l2Ops::EnqueBuffer(m_CaptureFd, back) < 0) {
        m_Logger.warn("Enque buffer to output capture failure, i %d, ic %d, oc %d", buf.index, m_CaptureQueued,
                      m_OutputQueued);
        return;
    }
    ++m_CaptureQueued;
}
